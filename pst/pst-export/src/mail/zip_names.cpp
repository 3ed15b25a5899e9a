// Entry names: file-name-safe parts, unique within their folder.
#include "pst/export/mail/zip_names.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "support/ascii.h"
#include "support/cut_utf8.h"

namespace pst::mail {

namespace {

using support::ascii_lower;

// Windows reserves these names in any case and with any extension, so only the part before the
// first dot is compared: "Con.txt" and "COM1.log" are reserved, "com10" is not.
bool reserved_device(std::string_view name) {
  const std::string stem = ascii_lower(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

// Replaces what a file name cannot hold with underscores, and never returns an empty string.
std::string clean_name_part(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8. The pair becomes one underscore, and the
    // second byte is skipped with it.
    const bool c1_control = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1_control) {
      out.push_back('_');
      ++i;
    } else if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", static_cast<char>(c)) != nullptr) {
      out.push_back('_');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // Put in before the cut, so that the extra byte counts towards max_bytes.
  if (reserved_device(out)) out.insert(out.begin(), '_');
  out = std::string(support::cut_utf8(out, max_bytes));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out.empty() ? "_" : out;
}

// Tries the plain stem, then "stem (2)", "stem (3)" and so on until the path is new. Keys are
// compared in ASCII lower case, for file systems that ignore case, while the returned path keeps
// its own.
std::string EntryNames::unique(const std::string& parent, const std::string& stem, std::string_view extension,
                               std::set<std::string>& taken) {
  const std::string prefix = parent.empty() ? std::string() : parent + "/";
  for (std::uint64_t n = 1;; ++n) {
    std::string suffix = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
    // The stem is cut, not the suffix or the extension: a cut number would make the tries alike.
    std::string part = std::string(support::cut_utf8(stem, kMaxNameBytes - suffix.size() - extension.size()));
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    part += suffix;
    part += extension;
    const std::string path = prefix + part;
    std::string key = ascii_lower(path);
    // A message's name is also kept from its folder's subfolders.
    if (&taken != &taken_ && taken_.contains(key)) continue;
    if (taken.insert(std::move(key)).second) return path;
  }
}

std::string EntryNames::folder(const std::string& parent, std::string_view name) {
  return unique(parent, clean_name_part(name), {}, taken_);
}

// Number 42 with the subject "Hi" and the extension ".msg" gives "00042 Hi.msg".
std::string EntryNames::message(const std::string& folder, std::uint64_t number, std::string_view subject,
                                std::string_view extension) {
  std::string digits = std::to_string(number);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  const std::string cleaned = subject.empty() ? std::string() : " " + clean_name_part(subject);
  // Different numbers already differ in their digits, so a folder remembers only the names of its
  // latest number. Calls for one number must therefore follow each other within a folder.
  Latest& latest = latest_[folder];
  if (number != latest.number) {
    latest.number = number;
    latest.names.clear();
  }
  // A subject of which only "_" is left adds nothing to the digits.
  return unique(folder, digits + (cleaned == " _" ? std::string() : cleaned), extension, latest.names);
}

}  // namespace pst::mail
