// What the message frame shows next: its HTML and whether it may load
// remote content. Empty and off at start.
#pragma once

#include <string>

#include "commands/guarded.h"

namespace quellbox::viewer {

struct FrameContent {
  std::string html;
  bool remote = false;
};

struct Frame : commands::Guarded<FrameContent> {};

}  // namespace quellbox::viewer
