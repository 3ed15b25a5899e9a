// The archive of an export: a ZIP written through libzip, each entry's bytes
// made only when libzip writes that entry, so the archive is never in memory
// whole (libzip writes into a temporary file beside the target and renames
// it at the end; ZIP64 where sizes or counts need it).
//
// And the names inside it: a folder path, then a number and the subject,
// each part cleaned so that every common file system takes it, at most
// `kMaxNameBytes` bytes a part, unique without regard to case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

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
  // "{parent}/{number} {subject}{extension}", unique in that folder; the
  // number is written with at least five digits.
  [[nodiscard]] std::string message(const std::string& folder, std::uint64_t number, std::string_view subject,
                                    std::string_view extension);

 private:
  std::string unique(const std::string& parent, const std::string& stem, std::string_view extension);
  std::set<std::string> taken_;  // lower-cased full paths
};

class ZipWriter {
 public:
  using Producer = std::function<std::vector<std::uint8_t>()>;
  // Fills its argument with the next piece of an entry (replacing what it
  // held) and answers false at the end; an entry made of many messages
  // goes out one piece at a time.
  using Pieces = std::function<bool(std::vector<std::uint8_t>& piece)>;

  // Refuses a path that exists: an export never writes over a file.
  [[nodiscard]] static tl::expected<ZipWriter, std::string> create(const std::filesystem::path& path);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // discards an archive not closed

  // Adds an entry whose bytes `produce` makes when the archive is written.
  [[nodiscard]] tl::expected<void, std::string> add(const std::string& name, Producer produce);
  // The same for an entry made piece by piece; `start` makes its pieces
  // when the entry is written.
  [[nodiscard]] tl::expected<void, std::string> add_pieces(const std::string& name, std::function<Pieces()> start);
  // A folder entry ("name/"), so that an empty folder is kept too.
  [[nodiscard]] tl::expected<void, std::string> add_folder(const std::string& name);
  // Writes every entry and the directory; the archive exists only after this.
  [[nodiscard]] tl::expected<void, std::string> close();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Every entry of an archive in order, each read as a stream (its CRC
// checked at its end) and handed over before the next is read; a folder
// entry too. A stream that fails sets its badbit.
[[nodiscard]] tl::expected<void, std::string> read_zip_streams(
    const std::filesystem::path& path, const std::function<void(const std::string& name, std::istream& in)>& entry);

// Every entry of an archive in order, each read whole and handed over before
// the next is read.
[[nodiscard]] tl::expected<void, std::string> read_zip_entries(
    const std::filesystem::path& path,
    const std::function<void(const std::string& name, std::vector<std::uint8_t> bytes)>& entry);

}  // namespace pst::mail
