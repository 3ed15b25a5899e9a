// The text rules of message conversion over arbitrary bytes: decoding,
// trimming, lower-casing, the query test and address cleaning. Every output
// must be well-formed UTF-8, and the rules must agree with one another.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pst/export/message/address.h"
#include "pst/format/utf.h"
#include "pst/view/listing.h"
#include "support/unicode.h"

namespace {

bool well_formed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  const std::string wide = pst::decode_utf16le_lossy(input);
  const std::string text = pst::decode_utf8_lossy(input);
  check(well_formed(wide) && well_formed(text));
  check(pst::decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) == text);

  // The raw bytes too: trimming and lower-casing must not trip on bad UTF-8.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed_raw = support::trim_white_space(raw);
  check(raw.find(trimmed_raw) != std::string_view::npos);
  (void)support::lower_case(raw);
  (void)pst::strip_subject_prefix(raw);

  for (const std::string& s : {wide, text}) {
    const std::string lowered = support::lower_case(s);
    check(well_formed(lowered) && well_formed(pst::strip_subject_prefix(s)));
    const std::string needle = pst::normalize_query(s);
    pst::MessageRow row;
    row.subject = s;
    check(needle.empty() || pst::row_matches_query(row, needle));

    std::vector<pst::ExportNote> notes;
    const auto kept = pst::export_address(s, "sender", notes);
    check(!kept || pst::is_plain_address(*kept));
    check(notes.size() == (kept && *kept == support::trim_white_space(s) ? 0u : 1u));
  }
  return 0;
}
