/*
 * Runs the external exporter into an emptied work directory and turns what it leaves on disk into
 * a map of items by NID. The log is parsed first, since it alone ties an item's NID to its
 * directory. The files in each such directory then supply the headers, recipients, attachments and
 * bodies. Items nested in attachments get no entry of their own, but a failure logged while one is
 * being processed counts against the item that holds it.
 */
#include "pffexport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

namespace pst::testing {
namespace {

namespace fs = std::filesystem;

// An empty file gives an empty string and one that cannot be opened gives none, so callers can
// tell an empty body from an absent one.
std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a program by its argument vector (no shell), waiting for it.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which is taken by value and so stays alive and
  // writable until the spawn is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn there is no child, so there is nothing to wait for.
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A program ended by a signal counts as failed, just like a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "Key:<tabs>value" lines.
std::pair<std::string, std::string> key_value(const std::string& line) {
  // Only the first colon separates: "Subject:\t\tRe: x" gives "Subject" and "Re: x". Tabs before
  // the value are dropped, spaces are kept.
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return {line, ""};
  const std::size_t value = line.find_first_not_of('\t', colon + 1);
  return {line.substr(0, colon), value == std::string::npos ? "" : line.substr(value)};
}

// The "Message:" section of the item's description file (OutlookHeaders.txt,
// Appointment.txt, Contact.txt, ...).
std::map<std::string, std::string> read_headers(const fs::path& dir) {
  std::map<std::string, std::string> headers;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    std::string line;
    // The first line tells the description file from other .txt files in the directory, such as
    // the recipients. The section ends at the first empty line, and insert keeps the first value
    // of a repeated key.
    if (!std::getline(in, line) || line != "Message:") continue;
    while (std::getline(in, line) && !line.empty()) headers.insert(key_value(line));
    break;
  }
  return headers;
}

std::vector<PffRecipient> read_recipients(const fs::path& dir) {
  std::vector<PffRecipient> recipients;
  std::ifstream in(dir / "Recipients.txt");
  std::string line;
  PffRecipient current;
  // Set once the current block has a line, so that consecutive empty lines add no blank
  // recipients.
  bool any = false;
  const auto flush = [&] {
    if (any) recipients.push_back(current);
    current = {};
    any = false;
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    auto [key, value] = key_value(line);
    any = true;
    if (key == "Display name") current.name = value;
    if (key == "Email address") current.email = value;
    if (key == "Recipient type") current.type = value;
  }
  // The last block may end with the file instead of an empty line. When the file is absent nothing
  // was read, and the list stays empty.
  flush();
  return recipients;
}

// The Attachments folder: "{n}_{name}" for a named attachment, "Attachment{n}"
// for an unnamed one, a folder for an embedded message; in the order of n.
std::vector<PffAttachment> read_attachments(const fs::path& dir) {
  // The number is kept for sorting because directory order is unspecified, and sorting by name
  // would put 10 before 2.
  std::vector<std::pair<unsigned long, PffAttachment>> found;
  std::error_code ec;
  // With the error code, a missing Attachments folder yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(dir / "Attachments", ec)) {
    const std::string name = entry.path().filename().string();
    const bool is_file = entry.is_regular_file();
    const std::uint64_t size = is_file ? entry.file_size() : 0;
    // Index of the first character that is not a digit: for "3_a.txt" it is 1, giving number 3 and
    // name "a.txt". For "Attachment12" it is 0, so the other branch reads the 12 after the ten
    // letters.
    const std::size_t digits = name.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string::npos && name[digits] == '_') {
      found.push_back({std::stoul(name.substr(0, digits)), {name.substr(digits + 1), size, !is_file}});
    } else if (name.starts_with("Attachment") && name.size() > 10 &&
               name.find_first_not_of("0123456789", 10) == std::string::npos) {
      found.push_back({std::stoul(name.substr(10)), {"", size, !is_file}});
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PffAttachment> attachments;
  for (auto& [n, a] : found) attachments.push_back(std::move(a));
  return attachments;
}

// "Processing {kind}: {n} (identifier: {nid}) in path: {path}"
struct ItemLine {
  std::string kind;
  std::uint32_t nid = 0;
  std::string path;
};

// The identifier is read as decimal: "Processing email: 3 (identifier: 2097188) in path: /x" gives
// kind "email", NID 0x200024 and path "/x".
std::optional<ItemLine> item_line(const std::string& line) {
  constexpr std::string_view kProcessing = "Processing ";
  constexpr std::string_view kIdentifier = " (identifier: ";
  constexpr std::string_view kPath = ") in path: ";
  if (!line.starts_with(kProcessing)) return std::nullopt;
  const std::size_t colon = line.find(':', kProcessing.size());
  const std::size_t id = line.find(kIdentifier);
  const std::size_t path = line.find(kPath);
  // The path marker must come after the identifier, or the length of the digits below would wrap
  // around.
  if (colon == std::string::npos || id == std::string::npos || path == std::string::npos || path < id) {
    return std::nullopt;
  }
  const std::size_t digits = id + kIdentifier.size();
  return ItemLine{line.substr(kProcessing.size(), colon - kProcessing.size()),
                  static_cast<std::uint32_t>(std::stoul(line.substr(digits, path - digits))),
                  line.substr(path + kPath.size())};
}

}  // namespace

std::optional<std::map<std::uint32_t, PffItem>> run_pffexport(const fs::path& file, const fs::path& work,
                                                              const std::string& format) {
  // Everything under `work` is deleted, so that results of an earlier run cannot be taken for this
  // one's.
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path target = work / "out";
  const fs::path log = work / "log.txt";
  if (!run({"pffexport", "-q", "-f", format, "-l", log.string(), "-t", target.string(), file.string()})) {
    return std::nullopt;
  }
  const auto text = slurp(log);
  if (!text) return std::nullopt;

  constexpr std::string_view kCreated = "Created directory: ";
  std::map<std::uint32_t, PffItem> items;
  // Points into the map; std::map keeps its elements in place, so later insertions do not
  // invalidate it.
  PffItem* current = nullptr;  // the last top-level item
  bool want_dir = false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (const auto item = item_line(line)) {
      // For a nested item this is the only change: `current` stays on the enclosing item, but
      // directories created for the nested one are not taken as its own.
      want_dir = false;
      if (item->kind == "folder") {
        // Lines that follow a folder must not be credited to the item before it.
        current = nullptr;
      } else if (item->path.find("/Attachments/") == std::string::npos) {
        current = &items[item->nid];
        current->kind = item->kind;
        want_dir = true;
      }
    } else if (current && want_dir && line.starts_with(kCreated) && line.ends_with(".")) {
      current->dir = line.substr(kCreated.size(), line.size() - kCreated.size() - 1);
      // Only the first directory after the item's line is its own; later ones, such as for
      // attachments, are ignored.
      want_dir = false;
    } else if (current && line.starts_with("Unable to export ")) {
      current->complete = false;
    }
  }
  for (auto& [nid, item] : items) {
    // An item without a logged directory keeps its empty fields; read_headers would throw on an
    // empty path.
    if (item.dir.empty()) continue;
    item.headers = read_headers(item.dir);
    item.recipients = read_recipients(item.dir);
    item.attachments = read_attachments(item.dir);
    item.body = slurp(item.dir / "Message.txt");
    item.html = slurp(item.dir / "Message.html");
  }
  return items;
}

}  // namespace pst::testing
