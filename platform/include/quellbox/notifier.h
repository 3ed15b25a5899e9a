// Desktop notifications and what they depend on: whether the main window is
// there and has the focus.
#pragma once

#include <string>

#include "quellbox/outcome.h"

namespace quellbox {

enum class MainWindow { absent, focused, unfocused };

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Safe from any thread.
  virtual Outcome<> notify(const std::string& title, const std::string& body) = 0;

  // The state of the window "main"; safe from any thread.
  [[nodiscard]] virtual MainWindow main_window() const = 0;
};

}  // namespace quellbox
