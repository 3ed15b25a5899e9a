// The hop to the main thread, where the window, the web views and the native
// dialogs live. On GTK this is an idle source on the default main context.
#pragma once

#include "quellbox/unique_function.h"

namespace quellbox {

class MainThread {
 public:
  virtual ~MainThread() = default;

  // Runs `work` on the main thread, later, in the order of posting; safe
  // from any thread. Work that can no longer run (the loop has ended) is
  // destroyed unrun, so whatever it owns must answer from its destructor.
  virtual void post(Task work) = 0;

  [[nodiscard]] virtual bool is_main_thread() const = 0;
};

}  // namespace quellbox
