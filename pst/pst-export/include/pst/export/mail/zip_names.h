// The names inside an export's archive: a folder path, then a number and
// the subject, each part cleaned so that every common file system takes it,
// at most `kMaxNameBytes` bytes a part, unique without regard to case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace pst::mail {

inline constexpr std::size_t kMaxNameBytes = 120;

// One path part: characters that Windows refuses (\ / : * ? " < > |) and
// control characters become "_", trailing dots and spaces go, a reserved
// device name (CON, NUL, COM1, ...) gets a "_" in front, and the result is
// cut at a character boundary to `max_bytes`; "_" when nothing is left.
[[nodiscard]] std::string clean_name_part(std::string_view text, std::size_t max_bytes = kMaxNameBytes);

// Unique names under one archive.
class EntryNames {
 public:
  // A folder's path under its parent's ("" at the top), unique among the
  // parent's folders.
  [[nodiscard]] std::string folder(const std::string& parent, std::string_view name);
  // "{parent}/{number} {subject}{extension}", unique in that folder as long
  // as its numbers never fall (one may repeat); the number is written with
  // at least five digits. Names of different numbers cannot meet, so only
  // those of a folder's latest number are kept: memory does not grow with
  // the messages.
  [[nodiscard]] std::string message(const std::string& folder, std::uint64_t number, std::string_view subject,
                                    std::string_view extension);

 private:
  std::string unique(const std::string& parent, const std::string& stem, std::string_view extension,
                     std::set<std::string>& taken);
  std::set<std::string> taken_;  // lower-cased full paths of the folders
  struct Latest {
    std::uint64_t number = 0;
    std::set<std::string> names;  // lower-cased, of that number's messages
  };
  std::map<std::string, Latest> latest_;  // by folder
};

}  // namespace pst::mail
