// Handing files and addresses to the desktop: the default application of a
// file, the browser for an address, the file manager for a reveal. Each call
// names no program and never goes through a shell; a failure carries the
// system's text, which the page shows as it stands. Calls are made on the
// main thread and return when the desktop has taken (or refused) the request.
#pragma once

#include <filesystem>
#include <string>

#include "quellbox/outcome.h"

namespace quellbox {

class Opener {
 public:
  virtual ~Opener() = default;

  // `file_uri` is a file:// URI (see file_uri.h), so it can never be read
  // as another scheme or as an option of a program.
  virtual Outcome<> open_file(const std::string& file_uri) = 0;

  // An https address, opened in the default browser.
  virtual Outcome<> open_address(const std::string& address) = 0;

  // Shows `absolute_path` selected in the file manager (FileManager1 on
  // D-Bus), or else opens the folder that holds it.
  virtual Outcome<> reveal(const std::filesystem::path& absolute_path) = 0;
};

}  // namespace quellbox
