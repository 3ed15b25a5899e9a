// The messages an output was written with, in the order written: each one's
// planned folder, its NID in the output, the digest of its source and the
// source itself. They
// wait in an unnamed file beside the output, so that proving a store of any
// size keeps a few bytes a folder in memory instead of a record a message.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "engine/copy/copy_plan.h"
#include "engine/copy/tree_digest.h"
#include "pst/writer/spool.h"

namespace pst::engine {

class WrittenMessages {
 public:
  struct Entry {
    std::uint32_t folder = 0;  // index into the plan's folders
    std::uint32_t nid = 0;     // in the output
    TreeDigest digest{};       // of the source message
    PlannedMessage source{};   // where it came from, when the writer knows
  };

  WrittenMessages() = default;  // none, and room for none: `create` makes the room
  [[nodiscard]] static tl::expected<WrittenMessages, WriterError> create(const std::string& beside);

  [[nodiscard]] tl::expected<void, WriterError> add(const Entry& entry);
  [[nodiscard]] std::uint64_t size() const noexcept { return count_; }

  // The entries from `first` in the order added, as many as `batch` holds
  // (fewer past the last). Safe from several threads.
  [[nodiscard]] tl::expected<void, WriterError> read(std::uint64_t first, std::vector<Entry>& batch) const;

 private:
  struct Room {
    explicit Room(writer::Spool s) : spool(std::move(s)) {}
    writer::Spool spool;
    std::mutex lock;
  };
  std::unique_ptr<Room> room_;
  std::uint64_t count_ = 0;
};

}  // namespace pst::engine
