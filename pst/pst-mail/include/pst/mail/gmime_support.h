// GMime for the mail readers and writers: started once, and its objects
// owned by a pointer that drops its reference. Only for libraries that link
// GMime themselves.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>

#include "pst/mail/gobject_ptr.h"

namespace pst::mail::gm {

// g_mime_init, once per process; safe from any thread.
void ensure_started();

template <class T>
using Ptr = GObjectPtr<T>;

struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
// A string GMime allocated, as text; empty for null.
inline std::string take_string(char* text) {
  std::unique_ptr<char, GFree> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

}  // namespace pst::mail::gm
