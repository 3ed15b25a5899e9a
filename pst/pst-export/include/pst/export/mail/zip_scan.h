// An archive read back by our own scanner, whose memory does not grow with
// the count of entries: each entry's stored bytes handed out raw, to be
// expanded elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace pst::mail {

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

}  // namespace pst::mail
