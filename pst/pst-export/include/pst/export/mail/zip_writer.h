// The archive of an export: a ZIP written front to back, one entry at a
// time, so the archive is never in memory whole; the entries' bytes may be
// compressed beforehand on other threads. Read back through our own scan
// of it (whose memory does not grow with the count) or through libzip.
//
// And the names inside it: a folder path, then a number and the subject,
// each part cleaned so that every common file system takes it, at most
// `kMaxNameBytes` bytes a part, unique without regard to case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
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

// An entry's bytes as raw deflate data, with the length and CRC-32 of what
// they hold. Made on any thread; the archive only copies them.
struct Deflated {
  std::vector<std::uint8_t> data;
  std::uint64_t size = 0;  // of the bytes before compression
  std::uint32_t crc = 0;
};

// The whole of an entry, compressed at a fast level.
[[nodiscard]] Deflated deflate_entry(std::span<const std::uint8_t> bytes);
// One piece of an entry written in pieces: compressed on its own, ending on
// a byte boundary without the stream's last block, so that pieces made on
// different threads join into one stream.
[[nodiscard]] Deflated deflate_piece(std::span<const std::uint8_t> bytes);

// Writes the archive itself, front to back, straight into the file it was
// created as: each entry's header and bytes as they come, the directory at
// the close. ZIP64 records where sizes, offsets or the count need them.
// Nothing but the named file is ever made; an archive not closed is removed.
class ZipWriter {
 public:
  // Refuses a path that exists: an export never writes over a file.
  [[nodiscard]] static tl::expected<ZipWriter, std::string> create(const std::filesystem::path& path);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // removes an archive not closed

  // An entry of these bytes.
  [[nodiscard]] tl::expected<void, std::string> add(const std::string& name, std::span<const std::uint8_t> bytes);
  // An entry whose bytes are already compressed (deflate_entry).
  [[nodiscard]] tl::expected<void, std::string> add_deflated(const std::string& name, const Deflated& entry);
  // An entry written piece by piece (deflate_piece); its header is completed
  // at `end_entry`. No other entry may be added in between.
  [[nodiscard]] tl::expected<void, std::string> begin_entry(const std::string& name);
  [[nodiscard]] tl::expected<void, std::string> add_piece(const Deflated& piece);
  [[nodiscard]] tl::expected<void, std::string> end_entry();
  // A folder entry ("name/"), so that an empty folder is kept too.
  [[nodiscard]] tl::expected<void, std::string> add_folder(const std::string& name);
  // Writes the directory and flushes the file to disk.
  [[nodiscard]] tl::expected<void, std::string> close();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// An entry as it is stored: its method (0 stored, 8 deflated), the length
// and CRC-32 the directory gives for its bytes, and the stored bytes.
struct RawEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::vector<std::uint8_t> stored;
};

// An archive's entries one after another in the order of its directory,
// which is read as it goes and never held whole, so memory stays the same
// whatever the count. Each entry's local header is set against its record
// in the directory, and its stored bytes are read but not expanded, so the
// expanding can be done elsewhere (inflate_entry). Whatever does not agree
// is an error naming the entry.
class ZipScan {
 public:
  [[nodiscard]] static tl::expected<ZipScan, std::string> open(const std::filesystem::path& path);
  ZipScan(ZipScan&&) noexcept;
  ZipScan& operator=(ZipScan&&) noexcept;
  ~ZipScan();

  // As the end records give it.
  [[nodiscard]] std::uint64_t count() const;
  // The next entry; none after the last, where the directory must end.
  [[nodiscard]] tl::expected<std::optional<RawEntry>, std::string> next();

 private:
  struct State;
  explicit ZipScan(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Every entry of an archive in order, as ZipScan reads them.
[[nodiscard]] tl::expected<void, std::string> read_zip_raw(const std::filesystem::path& path,
                                                           const std::function<void(RawEntry entry)>& entry);
// The bytes of a raw entry; an error when they do not expand to the length
// and CRC-32 the directory gives.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> inflate_entry(const RawEntry& entry);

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
