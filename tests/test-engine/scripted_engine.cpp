// A stand-in for the engine `pst` that does what its script says, so the job
// runner's side of the protocol can be tried case by case.
//
// QUELLBOX_TEST_ENGINE_SCRIPT names a JSON file: an object whose members are
// keyed by the run's last argument (its last input), with "*" for any other
// run. Each member says, all optional, in the order they are carried out:
//   "record":   a folder that receives argv.json (the arguments after the
//               program), stdin (the bytes read from a piped standard input),
//               stdin_kind ("null", "pipe" or "other"), fds (the descriptors
//               open beyond 0, 1 and 2) and group ("own" when it leads its
//               process group), then pid
//   "write":    files to create ("partial" in each), or {"path", "text"} objects
//   "journal":  {"path", "files": [[partial, final], …], "renamed": n}: a run's
//               journal, as a split keeps it, held until the stand-in exits;
//               each partial created and recorded, the first n renamed
//   "child":    a file that receives the pid of a child left sleeping
//   "stderr":   lines for standard error, each ended by "\n"; "hex:…" gives
//               raw bytes
//   "stdout":   text for standard output; "stdout_hex" raw bytes;
//               "stdout_depth" that many nested arrays
//   "sleep_ms": how long to wait before exiting
//   "exit":     the exit code (0 when absent)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/run_journal.h"

namespace {

using Json = nlohmann::json;

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Whole or not at all, so a test that waits for a file reads all of it.
void write_file(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".writing";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::rename(temporary.c_str(), path.c_str());
}

void write_fd(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::string stdin_kind() {
  struct stat st {
  }, null{};
  if (::fstat(0, &st) != 0) return "closed";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev) return "null";
  return "other";
}

Json open_descriptors() {
  Json fds = Json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

void record(const std::string& folder, int argc, char** argv) {
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  write_file(folder + "/argv.json", args.dump());
  std::string kind = stdin_kind();
  write_file(folder + "/stdin_kind", kind);
  if (kind == "pipe") {
    std::string bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    write_file(folder + "/stdin", bytes);
  }
  write_file(folder + "/fds", open_descriptors().dump());
  write_file(folder + "/group", ::getpgrp() == ::getpid() ? "own" : "shared");
  write_file(folder + "/pid", std::to_string(::getpid()));
}

}  // namespace

int main(int argc, char** argv) {
  const char* script_path = std::getenv("QUELLBOX_TEST_ENGINE_SCRIPT");
  if (script_path == nullptr) {
    std::fputs("no script\n", stderr);
    return 70;
  }
  Json script;
  {
    std::ifstream in(script_path);
    script = Json::parse(in, nullptr, false);
  }
  if (!script.is_object()) {
    std::fputs("the script is not a JSON object\n", stderr);
    return 70;
  }
  std::string key = argc > 1 ? argv[argc - 1] : "";
  Json step = script.contains(key) ? script[key] : script.value("*", Json::object());

  if (step.contains("record")) record(step["record"].get<std::string>(), argc, argv);
  std::optional<support::RunJournal> journal;
  if (step.contains("journal")) {
    const Json& j = step["journal"];
    auto made = support::RunJournal::create(j["path"].get<std::string>(), "split", Json::object());
    if (!made) return 71;
    journal.emplace(std::move(*made));
    const Json files = j.value("files", Json::array());
    for (const Json& pair : files) {
      const std::string partial = pair[0].get<std::string>(), final_name = pair[1].get<std::string>();
      const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return 72;
      write_fd(fd, "partial");
      ::close(fd);
      (void)journal->created(partial, *support::identity_at(partial), final_name);
    }
    const std::size_t renamed = j.value("renamed", std::size_t{0});
    for (std::size_t i = 0; i < renamed && i < files.size(); ++i) {
      std::rename(files[i][0].get<std::string>().c_str(), files[i][1].get<std::string>().c_str());
    }
  }
  for (const auto& file : step.value("write", Json::array())) {
    if (file.is_object()) {
      write_file(file.value("path", ""), file.value("text", ""));
    } else {
      write_file(file.get<std::string>(), "partial");
    }
  }
  if (step.contains("child")) {
    pid_t child = ::fork();
    if (child == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    write_file(step["child"].get<std::string>(), std::to_string(child));
  }
  for (const auto& line : step.value("stderr", Json::array())) {
    std::string text = line.get<std::string>();
    if (text.rfind("hex:", 0) == 0) text = unhex(text.substr(4));
    write_fd(2, text + "\n");
  }
  std::string out = step.value("stdout", std::string());
  if (step.contains("stdout_hex")) out = unhex(step["stdout_hex"].get<std::string>());
  if (step.contains("stdout_depth")) {
    int depth = step["stdout_depth"].get<int>();
    out = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  }
  write_fd(1, out);
  if (step.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
  }
  return step.value("exit", 0);
}
