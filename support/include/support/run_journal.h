// What a run created, kept on disk while it lasts, so that whoever cleans up
// after a run that was stopped or killed removes exactly that and nothing
// else. A file is known by its device, inode and birth time as recorded when
// the run created it, never by its name alone: a name can be taken by
// anyone, and a rename keeps all three, so a file the run renamed is still
// found. The birth time tells a new file from a removed one whose inode the
// file system gave it again.
//
// The journal is a file of JSON lines: the first names its kind and what the
// run's caller adds, each further one a file the run created. Lines are
// appended and flushed to disk one by one, so a run killed while writing one
// leaves every earlier line whole. While the run lasts it holds the journal
// locked (flock), which tells a live run from a dead one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t born_ns = 0;  // 0 where the file system keeps no birth time
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file at `path` itself (a link is not followed); none when nothing is there.
[[nodiscard]] std::optional<FileIdentity> identity_at(const std::string& path);

class RunJournal {
 public:
  // Creates `path` new (O_EXCL, never through a link), locks it and writes
  // its first line: `header` with "journal": `kind`. None, with `errno`
  // set, when that fails; nothing is left then.
  [[nodiscard]] static std::optional<RunJournal> create(const std::string& path, std::string_view kind,
                                                        nlohmann::json header);

  RunJournal(RunJournal&& other) noexcept;
  RunJournal& operator=(RunJournal&&) = delete;
  RunJournal(const RunJournal&) = delete;
  ~RunJournal();  // closes; the journal stays, as a killed run's would

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Records that the run is about to create `file` new (O_EXCL), at once
  // before it does: a stop between the file's making and `created` then
  // still finds it as the run's, as the file of that name born after this
  // line and claimed by no other. False when the line could not be written.
  bool creating(const std::string& file);

  // Records that the run created `file` as `id`, and that it may rename it
  // to `renamed_to` (empty: never). False when the line could not be written.
  bool created(const std::string& file, FileIdentity id, const std::string& renamed_to = {});

  // Removes the journal, while it still is the one created, once the run
  // has cleaned up after itself or kept what it made.
  void finish() noexcept;

 private:
  RunJournal(int fd, std::string path, FileIdentity id);
  bool append(const nlohmann::json& line);

  int fd_ = -1;
  std::string path_;
  FileIdentity id_;
};

enum class JournalState {
  absent,   // nothing at the path
  undone,   // a dead run's journal: what it records is gone, and so is it
  live,     // a run holds it now
  foreign,  // not a journal of this kind (a link, a folder, a file with more names, other content)
};

struct Undone {
  JournalState state = JournalState::absent;
  std::vector<std::string> removed;  // the files removed, the journal not counted
};

// After a run that ended without finishing its journal: removes every file
// the journal at `path` records that still is the file the run created
// (same device and inode), under its own name or the one it may have been
// renamed to; a file the run was creating when it stopped, where it is a
// plain file of one name born after the journal said so; then the journal.
// What is `live` or `foreign` stays as it is.
[[nodiscard]] Undone undo_journal(const std::string& path, std::string_view kind);

}  // namespace support
