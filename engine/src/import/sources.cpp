#include "engine/import/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>

#include "pst/format/le.h"
#include "pst/mail/mbox_reader.h"
#include "pst/writer/spool.h"
#include "support/ascii.h"

namespace pst::engine {
namespace {

using support::ascii_lower;

// Folders nest no deeper than the PST reader follows a folder tree.
constexpr std::size_t kMaxDepth = 60;
constexpr std::size_t kSniffBytes = 64 * 1024;
constexpr std::size_t kFilesAtOnce = 8192;

std::string base_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string parent_name(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string full = real ? real : path;
  std::free(real);
  const auto slash = full.rfind('/');
  const std::string parent = slash == std::string::npos || slash == 0 ? std::string() : full.substr(0, slash);
  const std::string name = base_name(parent);
  return name.empty() || name == "/" ? "Imported mail" : name;
}

// An MBOX file's folder: its name without ".mbox" or ".mbx".
std::string mbox_folder_name(const std::string& file) {
  const std::string l = ascii_lower(file);
  for (std::string_view ext : {".mbox", ".mbx"}) {
    if (l.size() > ext.size() && l.ends_with(ext)) return file.substr(0, file.size() - ext.size());
  }
  return file;
}

// Whether `head` starts with a header block that names a message: header
// fields up to the first empty line (or the end of what was read), and
// among them one that every message has one of.
bool looks_like_message(std::string_view head) {
  static constexpr std::string_view kMessageFields[] = {
      "from", "date", "subject", "message-id", "received", "mime-version", "return-path", "to", "sender"};
  std::size_t at = 0, fields = 0;
  bool named = false;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (fields == 0) return false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : line.substr(0, colon)) {
      if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
    }
    ++fields;
    const std::string name = ascii_lower(std::string(line.substr(0, colon)));
    named |= std::find(std::begin(kMessageFields), std::end(kMessageFields), name) != std::end(kMessageFields);
  }
  return fields > 0 && named;
}

class Walker {
 public:
  Walker(ImportSources& out, const std::vector<std::string>& leave_out) : out_(out) {
    for (const std::string& path : leave_out) {
      if (struct stat st{}; ::stat(path.c_str(), &st) == 0) left_out_.insert({st.st_dev, st.st_ino});
      left_out_paths_.insert(path);
    }
  }

  void input(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      skip(path, std::string("skipped: cannot be read: ") + std::strerror(errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (enter(path)) directory(path, folder(SIZE_MAX, base_name(path)), 0);
    } else {
      std::vector<Candidate> one(1);
      one.front().path = path;
      one.front().st = st;
      sniff_all(one);
      file(one.front(), SIZE_MAX, true);
    }
  }

 private:
  void skip(const std::string& path, std::string reason) { out_.skipped.push_back({path, std::move(reason)}); }

  // The folder `name` under `parent`, made when it is new.
  std::size_t folder(std::size_t parent, const std::string& name) {
    const std::string key = std::to_string(parent) + "/" + ascii_lower(name);
    if (auto at = by_key_.find(key); at != by_key_.end()) return at->second;
    const std::string path = parent == SIZE_MAX ? name : out_.folders[parent].path + "/" + name;
    out_.folders.push_back({name, path, parent});
    by_key_.emplace(key, out_.folders.size() - 1);
    return out_.folders.size() - 1;
  }

  void directory(const std::string& path, std::size_t into, std::size_t depth) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      skip(path, std::string("skipped: cannot be read: ") + std::strerror(errno));
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::string>> subfolders;  // (path, folder name)
    // The files are looked at a share at a time, so that a folder of any
    // number of them holds no more than its names.
    std::vector<Candidate> files;
    for (std::size_t first = 0; first < names.size(); first += kFilesAtOnce) {
      files.clear();
      for (std::size_t i = first; i < std::min(names.size(), first + kFilesAtOnce); ++i) {
        files.push_back(
            Candidate{.path = path + "/" + names[i], .st = {}, .error = std::nullopt, .sniffed = std::nullopt});
      }
      sniff_all(files, true);
      for (std::size_t i = 0; i < files.size(); ++i) {
        const Candidate& c = files[i];
        if (c.error) {
          skip(c.path, *c.error);
        } else if (S_ISDIR(c.st.st_mode)) {
          const std::string& name = names[first + i];
          const bool sbd = name.size() > 4 && ascii_lower(name).ends_with(".sbd");
          subfolders.emplace_back(c.path, sbd ? name.substr(0, name.size() - 4) : name);
        } else {
          file(c, into, false);
        }
      }
    }
    for (const auto& [child, name] : subfolders) {
      if (depth + 1 > kMaxDepth) {
        skip(child, "skipped: folders nested deeper than " + std::to_string(kMaxDepth));
      } else if (enter(child)) {
        directory(child, folder(into, name), depth + 1);
      }
    }
  }

  // Whether a folder is new to the walk; one met again (a link that loops)
  // is skipped before it makes a folder.
  bool enter(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !seen_.insert({st.st_dev, st.st_ino}).second) {
      skip(path, "skipped: a folder met twice (given again, or a link that loops), taken once");
      return false;
    }
    return true;
  }

  // A file met in the walk: its stat and, when its bytes tell its kind, what they tell.
  struct Candidate {
    std::string path;
    struct stat st {};
    std::optional<std::string> error;  // the stat failed
    std::optional<Sniffed> sniffed;
  };

  // Whether the kind of a file that is there is told by its bytes: a regular
  // file, not left out, and not an empty MBOX.
  bool needs_sniff(const Candidate& c) const {
    if (c.error || left_out_.contains({c.st.st_dev, c.st.st_ino}) || left_out_paths_.contains(c.path)) return false;
    if (!S_ISREG(c.st.st_mode)) return false;
    const std::string name = base_name(c.path);
    return !(c.st.st_size == 0 && mbox_folder_name(name) != name);
  }

  // The files of a folder read on a few threads: looking each up, opening
  // and reading the head of many small files is most of a walk's time.
  // With `look_up`, each file's stat is taken here too.
  void sniff_all(std::vector<Candidate>& files, bool look_up = false) const {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        Candidate& c = files[i];
        if (look_up && ::stat(c.path.c_str(), &c.st) != 0) {
          c.error = std::string("skipped: cannot be read: ") + std::strerror(errno);
        } else if (needs_sniff(c)) {
          c.sniffed = sniff_mail_file(c.path);
        }
      }
    };
    const std::size_t threads =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size() / 16);
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
  }

  // `parent` is the folder a loose file goes into; SIZE_MAX for a file
  // given on its own, which goes into a folder named after where it lies.
  void file(const Candidate& c, std::size_t parent, bool given) {
    const std::string& path = c.path;
    if (left_out_.contains({c.st.st_dev, c.st.st_ino}) || left_out_paths_.contains(path)) return;
    if (!S_ISREG(c.st.st_mode)) {
      skip(path, "skipped: not a regular file");
      return;
    }
    // An empty MBOX is an empty folder (an export writes one for a folder
    // without messages); any other empty file is not mail.
    const std::string name = base_name(path);
    if (!c.sniffed) {
      (void)folder(parent, mbox_folder_name(name));
      return;
    }
    const Sniffed& sniffed = *c.sniffed;
    if (!sniffed.mail) {
      skip(path, sniffed.reason);
      return;
    }
    // A file given twice, given and also in a folder given, or reached again
    // through a link is one file: it is taken once, where it was met first.
    const std::pair<dev_t, ino_t> identity{c.st.st_dev, c.st.st_ino};
    if (!taken_.insert(identity).second) {
      const auto first = given_.find(identity);
      skip(path, first != given_.end()
                     ? "skipped: the same file as " + first->second + ", taken once"
                     : std::string("skipped: a file met already (given again, or a link to it), taken once"));
      return;
    }
    if (given) given_.emplace(identity, path);
    out_.bytes += static_cast<std::uint64_t>(c.st.st_size);
    std::size_t into = parent;
    if (sniffed.kind == MailKind::mbox) {
      into = folder(parent, mbox_folder_name(name));
    } else if (given) {
      into = folder(SIZE_MAX, parent_name(path));
    }
    out_.files.add({path, sniffed.kind, into, static_cast<std::uint64_t>(c.st.st_size)});
  }

  struct IdentityHash {
    std::size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.second) * 0x9E3779B97F4A7C15ull ^ id.first);
    }
  };

  ImportSources& out_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  // Every mail file taken, for the walk's length only; the paths of those
  // given on their own, to name them.
  std::unordered_set<std::pair<dev_t, ino_t>, IdentityHash> taken_;
  std::map<std::pair<dev_t, ino_t>, std::string> given_;
  std::set<std::pair<dev_t, ino_t>> left_out_;
  std::set<std::string> left_out_paths_;
  std::map<std::string, std::size_t> by_key_;
};

}  // namespace

// A file's record: its folder, kind and size, then its path after its length.
constexpr std::size_t kRecordHead = 4 + 1 + 8 + 4;
constexpr std::size_t kReadChunk = 256 * 1024;

struct SourceFiles::Room {
  explicit Room(writer::Spool s) : spool(std::move(s)) {}
  writer::Spool spool;
  std::mutex lock;
  std::optional<std::string> failure;
};

SourceFiles::SourceFiles() = default;
SourceFiles::SourceFiles(SourceFiles&&) noexcept = default;
SourceFiles& SourceFiles::operator=(SourceFiles&&) noexcept = default;
SourceFiles::~SourceFiles() = default;

bool SourceFiles::spool_beside(const std::string& path) {
  auto spool = writer::Spool::create(path, "the list of mail files");
  if (!spool) {
    room_.reset();
    return false;
  }
  room_ = std::make_unique<Room>(std::move(*spool));
  if (auto put = room_->spool.append(memory_); !put) room_->failure = put.error().to_string();
  std::vector<std::uint8_t>().swap(memory_);
  return !room_->failure;
}

void SourceFiles::add(const MailSource& file) {
  std::uint8_t head[kRecordHead];
  const auto put = [&](std::size_t at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) head[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, file.folder, 4);
  put(4, static_cast<std::uint8_t>(file.kind), 1);
  put(5, file.size, 8);
  put(13, file.path.size(), 4);
  const std::span<const std::uint8_t> path(reinterpret_cast<const std::uint8_t*>(file.path.data()), file.path.size());
  if (room_) {
    std::lock_guard lock(room_->lock);
    if (room_->failure) return;
    auto a = room_->spool.append(head);
    auto b = a ? room_->spool.append(path) : a;
    if (!b) {
      room_->failure = b.error().to_string();
      return;
    }
  } else {
    memory_.insert(memory_.end(), head, head + kRecordHead);
    memory_.insert(memory_.end(), path.begin(), path.end());
  }
  bytes_ += kRecordHead + path.size();
  ++count_;
}

std::optional<std::string> SourceFiles::failure() const {
  if (!room_) return std::nullopt;
  std::lock_guard lock(room_->lock);
  return room_->failure;
}

bool SourceFiles::Reader::fill(std::size_t bytes) {
  if (used_ + bytes <= buffer_.size()) return true;
  at_ += used_;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
  used_ = 0;
  const std::uint64_t held = at_ + buffer_.size();
  const std::uint64_t want = std::min<std::uint64_t>(files_.bytes_ - held, std::max(bytes, kReadChunk));
  if (buffer_.size() + want < bytes) return false;
  const std::size_t from = buffer_.size();
  buffer_.resize(from + static_cast<std::size_t>(want));
  const std::span<std::uint8_t> into(buffer_.data() + from, static_cast<std::size_t>(want));
  if (!files_.room_) {
    std::copy_n(files_.memory_.begin() + static_cast<std::ptrdiff_t>(held), into.size(), into.begin());
    return true;
  }
  std::lock_guard lock(files_.room_->lock);
  if (auto r = files_.room_->spool.read(held, into); !r) {
    if (!files_.room_->failure) files_.room_->failure = r.error().to_string();
    return false;
  }
  return true;
}

std::optional<MailSource> SourceFiles::Reader::next() {
  if (at_ + used_ >= files_.bytes_ || !fill(kRecordHead)) return std::nullopt;
  const std::span<const std::uint8_t> head(buffer_.data() + used_, kRecordHead);
  MailSource file;
  file.folder = read_u32_le(head, 0);
  file.kind = static_cast<MailKind>(head[4]);
  file.size = read_u64_le(head, 5);
  const std::size_t length = read_u32_le(head, 13);
  if (!fill(kRecordHead + length)) return std::nullopt;
  file.path.assign(reinterpret_cast<const char*>(buffer_.data() + used_ + kRecordHead), length);
  used_ += kRecordHead + length;
  return file;
}

std::size_t read_up_to(int fd, void* data, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, static_cast<char*>(data) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Sniffed sniff_mail_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, MailKind::eml, std::string("skipped: cannot be read: ") + std::strerror(errno)};
  std::string head(kSniffBytes, '\0');
  const std::size_t got = read_up_to(fd, head.data(), head.size());
  ::close(fd);
  head.resize(got);
  if (head.empty()) return {false, MailKind::eml, "skipped: an empty file"};
  static constexpr unsigned char kCompoundFile[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (head.size() >= 8 && std::memcmp(head.data(), kCompoundFile, 8) == 0) return {true, MailKind::msg, {}};
  std::istringstream text(head);
  if (mail::MboxReader(text).is_mbox()) return {true, MailKind::mbox, {}};
  // Where the file goes on past what was read, its last line may be cut
  // anywhere, even inside a field's name: only whole lines are judged.
  std::string_view judged = head;
  if (const std::size_t last = judged.rfind('\n'); got == kSniffBytes && last != std::string_view::npos) {
    judged = judged.substr(0, last + 1);
  }
  if (looks_like_message(judged)) return {true, MailKind::eml, {}};
  return {false, MailKind::eml, "skipped: not a mail file (EML, MSG or MBOX)"};
}

ImportSources find_import_sources(const std::vector<std::string>& inputs, const std::vector<std::string>& leave_out,
                                  const std::string& spool_beside) {
  ImportSources out;
  // Without room beside the output the list stays in memory: the writer
  // will say soon enough why nothing can be written there.
  if (!spool_beside.empty()) (void)out.files.spool_beside(spool_beside);
  Walker walker(out, leave_out);
  for (const std::string& input : inputs) walker.input(input);
  return out;
}

}  // namespace pst::engine
