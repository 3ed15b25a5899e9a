// Reading what a damaged PST or OST still holds.
//
// Opening for recovery: a header whose CRCs fail, or whose end of file lies
// past the real end, is used when its other fields are sane (a warning says
// so). When a B-tree cannot be walked, both indexes are rebuilt from the
// file itself: every page-aligned B-tree leaf page whose trailer, CRC and
// signature agree gives its entries, and every block whose trailer's
// signature and CRC agree with its bytes is a block. Where two leaf pages
// name one NID the page with the higher BID wins (BIDs only grow, so it is
// the newer page); where two blocks claim one BID the one a surviving block
// B-tree leaf names wins, else the first in the file. The rebuild keeps
// index entries only, never data, so its memory follows the number of
// blocks and nodes, not the file's size.
//
// Salvaging a store: every folder of the node index is read on its own, its
// place found through the node index's parent links rather than hierarchy
// tables; every message a readable contents table lists is read whole
// (property context, every subnode, table and attachment) and is then
// recoverable, or unrecoverable with the reader's coded error; a listed
// message absent from the node index is missing. Messages of the node index
// that no readable contents table lists are found too, and the contents
// tables of lost folders are read for the messages they name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pst/format/byte_source.h"
#include "pst/format/messaging/store.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/reader/logical.h"
#include "pst/reader/report.h"

namespace pst {

struct RecoveryOpen {
  PstFile file;
  std::vector<Note> warnings;  // what was mended to open it
  bool rebuilt = false;        // the indexes come from a scan of the file
  std::uint64_t pages_found = 0;
  std::uint64_t blocks_found = 0;
  std::vector<std::uint32_t> older;  // see ScannedIndexes::older
};

// Told how far a long read has come, `done` of `total` (bytes of a scan,
// messages of a salvage), from the calling thread.
using RecoveryProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Opens as PstFile::open does, and where that fails after a sane header,
// mends the header or rebuilds the indexes. Fails only when the file is not
// a PST or OST at all (or one this reader refuses: ANSI, a version or
// encoding it does not know).
[[nodiscard]] Result<RecoveryOpen> open_for_recovery(std::unique_ptr<ReadAt> source, const OpenOptions& options,
                                                     const RecoveryProgress& progress = {});

// The node and block entries a scan of the whole file finds (see above).
struct ScannedIndexes {
  NodeIndex nodes;
  BlockIndex blocks;
  std::vector<std::uint64_t> pages;  // the leaf pages used, ascending
  // The nodes taken from a page older than the newest that names them (whose
  // entry does not read whole): possibly an older version. Ascending NID.
  std::vector<std::uint32_t> older;
};
[[nodiscard]] Result<ScannedIndexes> scan_indexes(const ReadAt& source, const Header& header,
                                                  const OpenOptions& options, const RecoveryProgress& progress = {});

inline constexpr std::size_t kNoFolder = std::numeric_limits<std::size_t>::max();

enum class SalvageState : std::uint8_t { recoverable, unrecoverable, missing };

struct SalvagedMessage {
  std::uint32_t nid = 0;
  std::string subject;  // from the contents row, else the message's own, its prefix marker gone; may be empty
  SalvageState state = SalvageState::recoverable;
  std::optional<Note> problem;      // an unrecoverable message's reason
  std::uint32_t named_dropped = 0;  // properties and columns of named IDs `SalvageOptions::named_kept` refuses
  std::string lost_folder;  // a missing stray's: the name of the lost folder whose contents table lists it, if known
};

enum class FolderPlace : std::uint8_t {
  in_tree,  // below the IPM subtree through readable folders
  orphan,   // its parent is lost: the top of a lost branch
  beside,   // below the root folder beside the IPM subtree (free/busy data, views), the finder left out
};

struct SalvagedFolder {
  std::uint32_t nid = 0;
  std::size_t parent =
      kNoFolder;  // an earlier folder, or kNoFolder: the top (in_tree), lost (orphan), the root (beside)
  FolderPlace place = FolderPlace::in_tree;
  std::string name;
  bool contents_readable = false;
  std::vector<SalvagedMessage> messages;  // listed rows first, in row order
};

// A folder of the node index whose own properties cannot be read: its name
// as its parent's hierarchy table lists it (empty when no table does).
struct LostFolder {
  std::uint32_t nid = 0;
  std::string name;
  std::uint64_t messages = 0;  // of its messages found, gone to the strays
};

// What a salvage passes over, counted as a copy of the whole store counts
// what it leaves out, from the node index: every search folder with the
// folders below it (the finder's tree too, the finder itself not counted);
// the associated items (NID type 0x08) of the folders it recovers, the IPM
// subtree's and an OST's frame above it among them; and the folders beside
// the IPM subtree whose own properties cannot be read (each also one of
// `lost_folders`).
struct LeftBehind {
  std::uint64_t search_folders = 0;
  std::uint64_t associated_items = 0;
  std::uint64_t unreadable_beside = 0;
};

struct Salvage {
  MessageStore store;                   // the store node's; no folders
  bool store_made = false;              // the store node cannot be read: `store` names only the top found
  std::vector<SalvagedMessage> top;     // the IPM subtree's own messages
  std::vector<SalvagedFolder> folders;  // parents before children
  std::vector<SalvagedMessage> stray;   // messages whose folder is lost
  std::uint64_t folders_unreadable = 0;
  std::vector<LostFolder> lost_folders;  // ascending NID
  LeftBehind left_behind;

  [[nodiscard]] std::uint64_t count(SalvageState state) const noexcept;
};

struct SalvageOptions {
  // Named property IDs (0x8000 and up) the copy can keep; the others each
  // message holds are counted. None: every ID is kept.
  std::function<bool(std::uint16_t)> named_kept;
  // False: the messages found are not read. Each one the node index holds
  // stays recoverable until its caller reads it (a copy that reads every
  // message anyway, and marks the ones that do not read whole), and only a
  // message no contents row names gets its subject, from its own
  // properties. `read_salvaged` reads them later if need be.
  bool read_messages = true;
};

// Salvages the store of `file`. Fails only when the password is wrong, or
// when the store node cannot be read and no folder is the top of the store
// (found below the root by its name, or by the NID a PST gives it); with
// the top found, the salvage goes on and says so (`store_made`).
[[nodiscard]] Result<Salvage> salvage_store(const PstFile& file, const RecoveryProgress& progress = {},
                                            const SalvageOptions& options = {});

// Reads every message of `salvage` still counted recoverable whole, as
// `salvage_store` does, and marks those that do not read so.
void read_salvaged(const PstFile& file, Salvage& salvage, const RecoveryProgress& progress = {},
                   const SalvageOptions& options = {});

// Marks `message` unrecoverable for `error`, the error reading it whole
// gave, as a salvage that reads it marks it.
void mark_unrecoverable(SalvagedMessage& message, const CopyError& error);

}  // namespace pst
