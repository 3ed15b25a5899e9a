/*
 * Keeps an on-disk record of the files a run makes, so that a later process can remove what a
 * killed run left behind. The journal is a file of JSON lines, its first a header naming the kind,
 * and its maker holds a lock on it while it is open. For each file the run calls `creating` before
 * making it and `created` once its identity is known, then `finish` at the end. `undo_journal`
 * takes the lock, reads the lines back and removes just those files that still match what was
 * recorded.
 */
#include "support/run_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <sstream>
#include <utility>

#include "support/json.h"
#include "support/path_json.h"

namespace support {
namespace {

// A journal names a run's files, a line or two each: anything far larger is
// not one, and is not read whole.
constexpr off_t kLargestJournal = 64 << 20;

// Device numbers are packed into one word, major in the high half. `born_ns` stays 0 where the
// file system reports no birth time, and the other functions read 0 as unknown.
FileIdentity identity_of(const struct statx& st) {
  FileIdentity id{(std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino, 0};
  if (st.stx_mask & STATX_BTIME) {
    id.born_ns = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000u + st.stx_btime.tv_nsec;
  }
  return id;
}

std::optional<FileIdentity> identity_of_fd(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  return identity_of(st);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal before any byte was written is no failure; a short write goes round again with the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Removes `path` when it still is `id`.
bool remove_if_same(const std::string& path, FileIdentity id) {
  const auto now = identity_at(path);
  return now && *now == id && ::unlink(path.c_str()) == 0;
}

// File times come from the kernel's coarse clock: a moment read from it
// is never later than the birth time of a file made after it.
std::uint64_t coarse_now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Removes `path` when it is a plain file of one name born at or after
// `after_ns`; a file system that keeps no birth time proves nothing.
bool remove_if_born_after(const std::string& path, std::uint64_t after_ns) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_NLINK | STATX_INO | STATX_BTIME, &st) !=
      0) {
    return false;
  }
  // With a second hard link the file may be someone else's too, so it is left alone.
  if (!S_ISREG(st.stx_mode) || st.stx_nlink != 1) return false;
  const FileIdentity id = identity_of(st);
  return id.born_ns != 0 && id.born_ns >= after_ns && remove_if_same(path, id);
}

}  // namespace

std::optional<FileIdentity> identity_at(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  return identity_of(st);
}

RunJournal::RunJournal(int fd, std::string path, FileIdentity id) : fd_(fd), path_(std::move(path)), id_(id) {}

// The source is left with -1, so just one object closes the descriptor and with it gives up the
// lock.
RunJournal::RunJournal(RunJournal&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), id_(other.id_) {}

// Closes but does not remove the file: a run that ends without `finish` leaves its journal for
// `undo_journal`.
RunJournal::~RunJournal() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<RunJournal> RunJournal::create(const std::string& path, std::string_view kind, nlohmann::json header) {
  // O_EXCL makes an existing journal a failure, so an earlier run's record is never overwritten
  // before it is undone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  const auto id = identity_of_fd(fd);
  // The lock lasts as long as the open file, and the kernel drops it when the process dies. That
  // is how `undo_journal` tells a live run from a dead one.
  if (!id || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Closing and unlinking may change errno, which the caller is to find as the failure left it.
    const int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = saved;
    return std::nullopt;
  }
  RunJournal journal(fd, path, *id);
  header["journal"] = std::string(kind);
  if (!journal.append(header)) {
    const int saved = errno;
    journal.finish();
    errno = saved;
    return std::nullopt;
  }
  return journal;
}

bool RunJournal::append(const nlohmann::json& line) {
  if (fd_ < 0) return false;
  // True only once the line is on disk, so a caller that waits for it before touching the file has
  // a record that outlives a crash.
  return write_all(fd_, json_text(line) + "\n") && ::fdatasync(fd_) == 0;
}

bool RunJournal::creating(const std::string& file) {
  nlohmann::json line = nlohmann::json::object();
  put_path(line, "creating", file);
  // Taken before the file exists, so its birth time cannot be earlier; calling this after making
  // the file would break the test in `remove_if_born_after`.
  line["after_ns"] = coarse_now_ns();
  return append(line);
}

bool RunJournal::created(const std::string& file, FileIdentity id, const std::string& renamed_to) {
  nlohmann::json line = nlohmann::json::object();
  put_path(line, "created", file);
  // Both names are kept, because a kill may fall on either side of the rename.
  if (!renamed_to.empty()) put_path(line, "renamed_to", renamed_to);
  line["device"] = id.device;
  line["inode"] = id.inode;
  line["born_ns"] = id.born_ns;
  return append(line);
}

void RunJournal::finish() noexcept {
  if (fd_ < 0) return;
  (void)remove_if_same(path_, id_);
  ::close(fd_);
  fd_ = -1;
}

Undone undo_journal(const std::string& path, std::string_view kind) {
  Undone out;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return out;
  // From here each early return reports `foreign`, save where the lock shows a live run.
  out.state = JournalState::foreign;
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1 || named.st_size > kLargestJournal) return out;
  // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since `lstat`.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  const auto opened = identity_of_fd(fd);
  // The name may have been given to another file between `lstat` and `open`; device and inode must
  // agree.
  if (::fstat(fd, &st) != 0 || st.st_ino != named.st_ino || st.st_dev != named.st_dev || !opened) {
    ::close(fd);
    return out;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    out.state = errno == EWOULDBLOCK ? JournalState::live : JournalState::foreign;
    return out;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A read that ended early leaves zero bytes at the end, which must not be parsed as a line.
  text.resize(got);
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  std::vector<std::pair<std::vector<std::string>, FileIdentity>> files;
  std::vector<std::pair<std::string, std::uint64_t>> intents;  // files being created, and since when
  while (std::getline(lines, line)) {
    // Parsing without exceptions: a broken line becomes a discarded value, which is not an object
    // and so fails the checks below.
    const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (first) {
      first = false;
      const auto k = value.is_object() ? value.find("journal") : value.end();
      if (!value.is_object() || k == value.end() || !k->is_string() || k->get<std::string>() != kind) {
        ::close(fd);
        return out;
      }
      continue;
    }
    // A line cut short by a kill reads as nothing, and names nothing.
    if (value.is_object() && value.contains("creating")) {
      const auto name = path_at(value, "creating");
      const auto after = value.find("after_ns");
      if (name && after != value.end() && after->is_number_unsigned())
        intents.emplace_back(*name, after->get<std::uint64_t>());
      continue;
    }
    if (!value.is_object() || !value.contains("device") || !value.contains("inode") ||
        !value["device"].is_number_unsigned() || !value["inode"].is_number_unsigned()) {
      continue;
    }
    // A missing birth time becomes 0, as `identity_of` gives it, so the two still compare equal
    // where none is kept.
    const FileIdentity id{
        value["device"].get<std::uint64_t>(), value["inode"].get<std::uint64_t>(),
        value.contains("born_ns") && value["born_ns"].is_number_unsigned() ? value["born_ns"].get<std::uint64_t>() : 0};
    std::vector<std::string> names;
    if (auto created = path_at(value, "created")) names.push_back(*created);
    if (auto renamed = path_at(value, "renamed_to")) names.push_back(*renamed);
    files.emplace_back(std::move(names), id);
  }
  if (first) {
    ::close(fd);
    return out;
  }
  // A name with a `created` record is judged by identity alone. Without this set, a different file
  // put there later could pass the looser birth-time test and be removed.
  std::set<std::string> claimed;
  // For a file renamed from a to b, a is gone and is passed over, while b still has the recorded
  // identity and is removed. The journal itself goes last, so an undo that is cut short can be run
  // again.
  for (const auto& [names, id] : files) {
    for (const std::string& name : names) {
      claimed.insert(name);
      if (remove_if_same(name, id)) out.removed.push_back(name);
    }
  }
  for (const auto& [name, after_ns] : intents) {
    if (!claimed.contains(name) && remove_if_born_after(name, after_ns)) out.removed.push_back(name);
  }
  (void)remove_if_same(path, *opened);
  ::close(fd);
  // Means the journal was worked through, not that every file went; `removed` lists those that
  // did.
  out.state = JournalState::undone;
  return out;
}

}  // namespace support
