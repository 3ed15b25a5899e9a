// The PST writer: a new Unicode PST (version 23, 512-byte pages), written as
// Outlook lays one out, from folders and messages given as logical nodes.
//
// The file is streamed: block data goes to disk as it is made (a heap or a
// table as it fills), and so do the node index pages of the messages, each
// right after the messages it names; the block index entries and the
// folders' contents rows wait in unnamed files beside the output until the
// B-trees and the tables are written, so memory holds only the folders.
// `finish` writes the folders, the fixed nodes, the rest of the B-trees, the
// allocation maps and the header, and flushes the file to disk (or starts
// to, see Flush); a writer
// dropped without `finish` leaves a file that is not a PST (its header is
// written last), which the caller removes.
//
// The store made by `create`: the root folder (0x122) with "Top of Personal
// Folders" (the IPM subtree) and "Search Root" (the finder) below it, and
// "Deleted Items" (the wastebasket) in the IPM subtree; the name-to-ID map,
// the table templates and the search management nodes. The store's record
// key is new, and its entry IDs name these folders.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "pst/reader/logical.h"
#include "pst/writer/encoding.h"
#include "pst/writer/error.h"
#include "pst/writer/file_flush.h"

namespace pst::writer {

// A message as the reader gives it (pst/reader/node_tree.h): the node with
// every subnode it owns, as nodes or as bytes. The top NID is ignored; a
// subnode's NID is kept, since rows and values of its parent name it.
using NodeTree = LogicalTree;

struct StoreOptions {
  Encoding encoding = Encoding::permute;
  // The message store's properties to keep (display name, the password's
  // CRC, …). The writer sets the record key and the entry IDs of the root,
  // IPM subtree, wastebasket and finder folders itself.
  logical::Properties store;
  // The store's record key; a new random one when none is given. Two
  // writes of the same store under one key are the same bytes.
  std::optional<std::array<std::uint8_t, 16>> record_key;
};

struct Written {
  std::uint64_t size_bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t folders = 0;
  // The flush to disk still running after `finish(Flush::background)`; none
  // when the file was flushed before `finish` answered.
  std::shared_ptr<FileFlush> flush;
};

struct LaidOutMessage;

// A message made ready for a writer on any thread (StoreWriter::prepare):
// its blocks laid out as they will lie in the file, and what its contents
// row is built from. The writer then only places them.
class PreparedMessage {
 public:
  PreparedMessage(PreparedMessage&&) noexcept;
  PreparedMessage& operator=(PreparedMessage&&) noexcept;
  ~PreparedMessage();

  // The bytes it holds, for budgets of memory.
  [[nodiscard]] std::uint64_t bytes() const noexcept;

 private:
  friend class StoreWriter;
  PreparedMessage();

  std::shared_ptr<LaidOutMessage> laid_;
  std::uint64_t bid_data_ = 0;
  std::uint64_t bid_sub_ = 0;
  bool unread_ = false;
  std::optional<WriterError> refused_;  // why the writer refuses it
  bool not_properties_ = false;         // it is a table: refused before it takes a NID
};

// Whether `finish` flushes the file to disk before it answers, or leaves
// that running (Written::flush) while the caller reads the file back.
enum class Flush : std::uint8_t { now, background };

class StoreWriter {
 public:
  // Creates `path` (which must not exist) and lays out the mandatory nodes
  // and the minimum folder hierarchy.
  [[nodiscard]] static tl::expected<StoreWriter, WriterError> create(const std::filesystem::path& path,
                                                                     StoreOptions options);

  StoreWriter(StoreWriter&&) noexcept;
  StoreWriter& operator=(StoreWriter&&) noexcept;
  ~StoreWriter();

  [[nodiscard]] std::uint32_t root_folder() const noexcept;    // the store's root folder
  [[nodiscard]] std::uint32_t ipm_subtree() const noexcept;    // "Top of Personal Folders"
  [[nodiscard]] std::uint32_t deleted_items() const noexcept;  // the wastebasket
  [[nodiscard]] Encoding encoding() const noexcept;            // of the blocks' data

  // A folder under `parent` with the folder's own properties (display name,
  // container class, …); the writer keeps the counts, the subfolder flag and
  // the folder's hierarchy, contents and associated contents tables. Answers
  // the new folder's NID.
  [[nodiscard]] tl::expected<std::uint32_t, WriterError> add_folder(std::uint32_t parent,
                                                                    logical::Properties properties);
  // A message in `folder`, every property and subnode as given, but for the
  // NIDs of embedded messages, which get NIDs of their own in the file
  // (pst/writer/embedded.h). Its contents row is built from its properties.
  // A message refused (PST-X001..X004) leaves the writer usable. Answers the
  // new message's NID.
  [[nodiscard]] tl::expected<std::uint32_t, WriterError> add_message(std::uint32_t folder, NodeTree message);
  // The same, but `message` stays the caller's (its embedded messages
  // renumbered), to be freed where that costs the writer nothing.
  [[nodiscard]] tl::expected<std::uint32_t, WriterError> add_message_from(std::uint32_t folder, NodeTree& message);
  // Lays `message` out on the calling thread for `add_prepared`, in the
  // store's `encoding`; the tree stays the caller's. None for a message
  // only the writer can lay out: one with embedded messages, which take
  // NIDs of the file's count. Add those with `add_message`.
  [[nodiscard]] static std::optional<PreparedMessage> prepare(const NodeTree& message, Encoding encoding);
  // Adds a message `prepare` made, as `add_message` would have added it:
  // the same NIDs, blocks and bytes, and the same refusals.
  [[nodiscard]] tl::expected<std::uint32_t, WriterError> add_prepared(std::uint32_t folder, PreparedMessage message);
  // The name-to-ID map's properties, replacing the empty one.
  [[nodiscard]] tl::expected<void, WriterError> set_name_to_id_map(logical::Properties map);

  [[nodiscard]] tl::expected<Written, WriterError> finish(Flush flush = Flush::now);

 private:
  struct State;
  explicit StoreWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pst::writer
