// libgsf for the MSG reader and writer: started once, objects owned by a
// pointer that drops its reference. Only for libraries that link libgsf.
#pragma once

#include <gsf/gsf.h>

#include <memory>

#include "pst/mail/gobject_ptr.h"

namespace pst::mail::gsf {

void ensure_started();

template <class T>
using Ptr = GObjectPtr<T>;

}  // namespace pst::mail::gsf
