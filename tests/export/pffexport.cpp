#include "pffexport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace pst::testing {
namespace {

namespace fs = std::filesystem;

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
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "Key:<tabs>value" lines.
std::pair<std::string, std::string> key_value(const std::string& line) {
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
  flush();
  return recipients;
}

}  // namespace

std::optional<std::map<std::uint32_t, PffItem>> run_pffexport(const fs::path& file, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path target = work / "out";
  const fs::path log = work / "log.txt";
  if (!run({"pffexport", "-q", "-f", "all", "-l", log.string(), "-t", target.string(), file.string()})) {
    return std::nullopt;
  }
  const auto text = slurp(log);
  if (!text) return std::nullopt;

  static const std::regex kItem(R"(^Processing ([a-z ]+): \d+ \(identifier: (\d+)\) in path: (.*)$)");
  static const std::regex kCreated(R"(^Created directory: (.*)\.$)");
  static const std::regex kSaved(R"(^Saving attachment with filename: (.*) as: (.*)$)");
  static const std::regex kUnnamed(R"(^Missing attachment filename saving as: (.*)$)");

  std::map<std::uint32_t, PffItem> items;
  PffItem* current = nullptr;
  bool want_dir = false;
  std::istringstream lines(*text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, kItem)) {
      current = nullptr;
      if (m[1] == "folder" || m[3].str().find("/Attachments/") != std::string::npos) continue;
      current = &items[static_cast<std::uint32_t>(std::stoul(m[2]))];
      current->kind = m[1];
      want_dir = true;
    } else if (current && want_dir && std::regex_match(line, m, kCreated)) {
      current->dir = m[1].str();
      want_dir = false;
    } else if (current && std::regex_match(line, m, kSaved)) {
      const fs::path saved = current->dir / "Attachments" / m[2].str();
      current->attachments.push_back({m[1], fs::is_regular_file(saved) ? fs::file_size(saved) : 0, false});
    } else if (current && std::regex_match(line, m, kUnnamed)) {
      const fs::path saved = current->dir / "Attachments" / m[1].str();
      const bool is_file = fs::is_regular_file(saved);
      current->attachments.push_back({"", is_file ? fs::file_size(saved) : 0, !is_file});
    }
  }
  for (auto& [nid, item] : items) {
    if (item.dir.empty()) continue;
    item.headers = read_headers(item.dir);
    item.recipients = read_recipients(item.dir);
    item.body = slurp(item.dir / "Message.txt");
    item.html = slurp(item.dir / "Message.html");
  }
  return items;
}

}  // namespace pst::testing
