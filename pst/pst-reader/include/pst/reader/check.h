// The integrity check of one whole PST or OST file.
//
// The check hashes the file, opens it (header, node B-tree, block B-tree),
// reads every block of the block index in file order, walks every node's
// data tree and subnode tree in the file order of its data, checks the
// allocation map pages and reads the message store with its folder tree.
// It goes on past every damaged block or node: each one becomes a coded
// note. Only a file that cannot be read whole, or a header or B-tree that
// cannot be read, ends it early, since nothing after them can be found.
// There is no error result: the report's status and notes say how it went.
//
// What is read is dropped as soon as it has been checked, and the notes are
// kept in bounded memory (the first 100 errors, a count of all), so a check
// costs the same memory for a sound file and for a ruined one.
//
// Progress goes to the calling thread's sink (pst/progress.h): "hash" per
// MiB of the file, then "check blocks" and "check nodes" once per block and
// per node. A file of kHashAsideFrom bytes or more is hashed on the calling
// thread while a second thread runs the checks, and a large block index is
// shared out among a few more (every core but the hashing one for a file
// that may hold compressed blocks); the reports still arrive on the calling
// thread and in that order, and the report is the one a check on one thread
// gives. Blocks that passed are not read again for the node pass.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "pst/format/byte_source.h"
#include "pst/format/ndb/open_options.h"
#include "pst/reader/report.h"

namespace pst {

struct StoreFolder;
class PstFile;

// Below this a second thread costs more than running the checks after the hash.
inline constexpr std::uint64_t kHashAsideFrom = std::uint64_t{4} << 20;

// What the check keeps of what it read, to spare itself reading it again.
struct CheckMemory {
  // Internal blocks of the block pass, for the node pass; their index
  // included. A file just written lies in the page cache whole, where
  // reading it again costs little more, so its check may keep less.
  std::uint64_t kept_block_bytes = std::uint64_t{64} << 20;
  // Nodes checked in the file order of their data, which reads a file on
  // disk front to back, at four bytes a node for the order (eight while it
  // is made); else in NID order, which costs nothing to know and reads a
  // file in the page cache as fast. The findings are the same either way,
  // apart from which node a file that spends the whole budget of subnode
  // entries has its note under.
  bool nodes_in_file_order = true;
};

// Checks the file behind `source`, whose length is `size`, and fills
// `report` (everything it held before is replaced). `path` goes into the
// report as it is given. The source is released before the call returns.
void inspect_file(Report& report, std::string path, std::unique_ptr<ReadAt> source, std::uint64_t size,
                  const OpenOptions& options, const CheckMemory& memory = {});

// A file opened once for its check and for its caller's own reads: the
// caller may read `file()` on any thread while `inspect_open` checks it,
// and after. Its check reports what `inspect_file` reports of the same file.
class CheckOpen {
 public:
  // Opens the PST behind `source`, whose length is `size`, as the check
  // opens it; the error is the one opening it gives.
  [[nodiscard]] static Result<CheckOpen> open(std::unique_ptr<ReadAt> source, std::uint64_t size,
                                              const OpenOptions& options);
  CheckOpen(CheckOpen&&) noexcept;
  CheckOpen& operator=(CheckOpen&&) noexcept;
  ~CheckOpen();

  [[nodiscard]] const PstFile& file() const noexcept;

 private:
  struct Held;
  explicit CheckOpen(std::unique_ptr<Held> held);
  friend void inspect_open(Report& report, std::string path, CheckOpen& open, const CheckMemory& memory);

  std::unique_ptr<Held> held_;
};

// Checks the file `open` holds and fills `report`, as `inspect_file` does.
void inspect_open(Report& report, std::string path, CheckOpen& open, const CheckMemory& memory = {});

// Opens `path` read-only and checks it. A path that cannot be opened, or
// that names something other than a regular file (a folder, a FIFO, a
// device: refused at once, never waited on), gives the failure report: no
// input, format or store, no check run, and one PST-I001 note with the
// system's reason.
[[nodiscard]] Report inspect_path(const std::string& path, const OpenOptions& options, const CheckMemory& memory = {});

// Whether the check of `path` (`inspect_path`) would find no error, for a
// caller that wants the verdict alone. It makes no hash, which is most of a
// check's time on one core: the block pass reads the file itself, shared
// out among the cores. It ends at the first error it meets, so a damaged
// file is told as early as its damage is found.
[[nodiscard]] bool check_finds_no_error(const std::string& path, const OpenOptions& options,
                                        const CheckMemory& memory = {});

// The report's folder records of a folder tree, children in the walk's order.
[[nodiscard]] std::vector<Folder> build_report_folders(std::span<const StoreFolder> folders);

// Adds `folder` and every folder below it to the count of folders, and their
// content counts to the count of items.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> count_folders_and_items(std::uint64_t folders,
                                                                              std::uint64_t items,
                                                                              const StoreFolder& folder);

}  // namespace pst
