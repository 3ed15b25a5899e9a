#include "commands/classify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "commands/paths.h"
#include "support/ascii.h"

namespace quellbox::commands {
namespace {

using support::ascii_lower;

// None when the name has no extension (no dot, or only a leading one); an
// empty view when it ends in a dot.
std::optional<std::string_view> extension(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string_view kind_of_extension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kinds = {
      {{"pst", "pst"}, {"ost", "ost"}, {"eml", "eml"}, {"msg", "msg"}, {"mbox", "mbox"}, {"mbx", "mbox"}}};
  if (ext.size() > 4) return "other";
  char folded[4];
  for (std::size_t i = 0; i < ext.size(); ++i) folded[i] = ascii_lower(ext[i]);
  std::string_view key(folded, ext.size());
  for (const auto& [e, kind] : kinds) {
    if (key == e) return kind;
  }
  return "other";
}

// Only a regular file is opened, and without blocking, so a FIFO or a
// device that took its place in the meantime is not read either.
bool starts_with_from(const std::string& path) {
  struct stat st {};
  if (!stat_path(path, st) || !S_ISREG(st.st_mode)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[5];
  std::size_t have = 0;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (regular && have < sizeof head) {
    ssize_t n = ::read(fd, head + have, sizeof head - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return have == sizeof head && std::memcmp(head, "From ", sizeof head) == 0;
}

struct Folder {
  std::string path;
  unsigned depth;
};

}  // namespace

std::uint64_t folder_total(const std::string& folder, WalkLimits limits) {
  std::uint64_t total = 0;
  std::uint64_t seen = 0;
  if (!names_a_file(folder)) return 0;
  std::vector<Folder> stack{{folder, 0}};
  dev_t device = 0;
  bool first = true;
  while (!stack.empty()) {
    Folder f = std::move(stack.back());
    stack.pop_back();
    // The starting folder may be reached through a link; nothing below it.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (first ? 0 : O_NOFOLLOW);
    int fd = ::open(f.path.c_str(), flags);
    if (fd < 0) {
      first = false;
      continue;
    }
    struct stat self {};
    if (::fstat(fd, &self) != 0 || (!first && self.st_dev != device)) {
      ::close(fd);
      continue;
    }
    if (first) device = self.st_dev;
    first = false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    // A failing readdir ends this listing; what was counted stays.
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > limits.entries) {
        ::closedir(dir);
        return total;
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        // A mount point is left alone like a link: the walk stays on one
        // file system.
        if (f.depth <= limits.enter_depth && st.st_dev == device) {
          std::string child = f.path;
          if (child.empty() || child.back() != '/') child.push_back('/');
          child.append(name);
          stack.push_back({std::move(child), f.depth + 1});
        }
        continue;
      }
      total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(dir);
  }
  return total;
}

ClassifiedPath classify_path(const std::string& path) {
  ClassifiedPath out;
  out.path = path;
  auto name = file_name(path);
  out.name = path_text(name ? *name : std::string_view(path));

  struct stat st {};
  bool is_folder = stat_path(path, st) && S_ISDIR(st.st_mode);
  if (is_folder) {
    out.kind = "folder";
  } else if (auto ext = extension(name); ext && !ext->empty()) {
    out.kind = kind_of_extension(*ext);
    // A mail export saved under a PST's name: the check can only say it is
    // no PST, while the import reads it.
    if ((out.kind == "pst" || out.kind == "ost" || out.kind == "other") && starts_with_from(path)) out.content = "mbox";
  } else {
    out.kind = starts_with_from(path) ? "mbox" : "other";
  }

  if (!stat_path(path, st)) {
    out.size = 0;
  } else if (S_ISDIR(st.st_mode)) {
    out.size = folder_total(path);
  } else {
    out.size = static_cast<std::uint64_t>(st.st_size);
  }
  return out;
}

void classify(CommandCall& call) {
  ArgReader args(call);
  auto paths = args.strings("paths");
  if (args.reject_if_failed(call)) return;
  Answer answer = Answer::array();
  for (const auto& path : paths) {
    ClassifiedPath c = classify_path(path);
    Answer item = Answer::object();
    item["path"] = std::move(c.path);
    item["name"] = std::move(c.name);
    item["kind"] = c.kind;
    item["size"] = c.size;
    if (!c.content.empty()) item["content"] = c.content;
    answer.push_back(std::move(item));
  }
  call.resolve(std::move(answer));
}

}  // namespace quellbox::commands
