// libgsf for the MSG reader and writer: started once, objects owned by a
// pointer that drops its reference. Only for libraries that link libgsf.
#pragma once

#include <gsf/gsf.h>

#include <memory>

namespace pst::mail::gsf {

void ensure_started();

struct Unref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Ptr = std::unique_ptr<T, Unref>;

}  // namespace pst::mail::gsf
