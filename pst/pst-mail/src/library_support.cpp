#include <mutex>

#include "pst/mail/gmime_support.h"

namespace pst::mail::gm {

void ensure_started() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace pst::mail::gm

#include "pst/mail/gsf_support.h"

namespace pst::mail::gsf {

void ensure_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    // A damaged compound file makes libgsf log its failed checks; the reader
    // reports the damage itself.
    g_log_set_handler(
        "libgsf:msole", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

}  // namespace pst::mail::gsf
