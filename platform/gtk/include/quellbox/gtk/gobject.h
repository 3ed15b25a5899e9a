// Ownership of GLib objects in C++: one reference, released on destruction.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace quellbox::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};

// Takes over a reference the caller already holds (a "transfer full" result).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// The message of an error, or `fallback` when there is none.
[[nodiscard]] inline std::string message_of(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

}  // namespace quellbox::gtk
