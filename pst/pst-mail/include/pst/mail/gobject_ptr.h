// A GObject owned by a pointer that drops its reference: GMime's and
// libgsf's objects alike.
#pragma once

#include <glib-object.h>

#include <memory>

namespace pst::mail {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace pst::mail
