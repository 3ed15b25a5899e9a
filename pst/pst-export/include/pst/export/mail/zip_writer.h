// The archive of an export: a ZIP written front to back, one entry at a
// time, so the archive is never in memory whole; the entries' bytes may be
// compressed beforehand on other threads (zip_deflate.h).
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "pst/export/mail/zip_deflate.h"

namespace pst::mail {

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

}  // namespace pst::mail
