// The output file: appended to in order, with the allocation map pages laid
// at their fixed places as the end passes them, and the header, the maps and
// the density list written in place when the file is finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "pst/format/header.h"
#include "ndb/bytes.h"
#include "pst/reader/logical.h"

namespace pst::writer {

class Output {
 public:
  // Creates `path`, which must not exist.
  [[nodiscard]] static tl::expected<Output, WriterError> create(const std::filesystem::path& path);

  Output(Output&& other) noexcept;
  Output& operator=(Output&&) = delete;
  Output(const Output&) = delete;
  ~Output();

  // Where the next `size` bytes go, aligned to `align`: past any map page
  // in the way, which is laid there first. The bytes skipped are free.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> place(std::uint64_t size, std::uint64_t align);
  // Appends at the offset `place` answered.
  [[nodiscard]] tl::expected<void, WriterError> append(std::span<const std::uint8_t> bytes);

  // Fills in every map page and the density list, writes `header` (built
  // by the caller from `end` and the maps' figures) and flushes to disk.
  struct Maps {
    std::uint64_t end = 0;        // the file's end
    std::uint64_t last_amap = 0;  // offset of the last allocation map
    std::uint64_t amap_free = 0;  // bytes the allocation maps mark free
  };
  [[nodiscard]] tl::expected<Maps, WriterError> finish_maps();
  [[nodiscard]] tl::expected<void, WriterError> finish(std::span<const std::uint8_t> header);

  [[nodiscard]] const PageLayout& layout() const noexcept { return layout_; }

 private:
  Output(int fd, std::filesystem::path path);
  [[nodiscard]] tl::expected<void, WriterError> lay_maps();
  [[nodiscard]] tl::expected<void, WriterError> flush();
  [[nodiscard]] tl::expected<void, WriterError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  [[nodiscard]] WriterError failed(const char* what) const;

  int fd_ = -1;
  std::filesystem::path path_;
  PageLayout layout_ = kSmallPageLayout;
  std::uint64_t end_ = 0;       // bytes placed so far, buffered or written
  std::uint64_t written_ = 0;   // bytes handed to the system
  std::uint64_t maps_laid_ = 0; // allocation maps whose place has been passed
  Bytes buffer_;
  struct Range { std::uint64_t begin, end; };
  std::vector<Range> free_;     // ascending; few: one per map page passed at most
};

}  // namespace pst::writer
