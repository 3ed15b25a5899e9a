// Runs the real engine executable as a child process, as the application
// does: arguments as given, standard input from a text or the null device,
// standard output and standard error captured apart, the exit code kept.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pstb/store.h"

extern char** environ;

namespace pst::engine::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Result {
  int exit = -1;  // the exit code, or 128 + the signal that ended it
  std::string out;
  std::string err;
  Json report;  // the parsed standard output when it is one JSON value, else null
  [[nodiscard]] std::vector<std::string> err_lines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < err.size()) {
      std::size_t end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      lines.push_back(err.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

// A child that has been started; `finish` reads its output to the end.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::optional<std::string>& input,
        const std::string& engine = QUELLBOX_ENGINE) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> full{engine};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, full[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (input) {
      std::size_t done = 0;
      while (done < input->size()) {
        const ssize_t n = ::write(in[1], input->data() + done, input->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (out_ >= 0) finish();
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  Result finish() {
    Result r;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    out_ = err_ = -1;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.report = Json::parse(r.out, nullptr, false);
    if (r.report.is_discarded()) r.report = nullptr;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

inline Result run_pst(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
                      const std::string& engine = QUELLBOX_ENGINE) {
  Child child(args, input, engine);
  return child.finish();
}

// A fresh folder, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pst-engine-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string save(const pstb::BuiltFile& built, const std::string& path) {
  built.save(path);
  return path;
}

inline std::string sha256_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < n; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return text;
}

// The codes of a report's errors, in order.
inline std::vector<std::string> error_codes(const Json& report) {
  std::vector<std::string> codes;
  if (report.is_object()) {
    for (const Json& e : report["errors"]) codes.push_back(e["code"].get<std::string>());
  }
  return codes;
}

// Attachment bytes that differ from block to block, so that a block copied
// to the wrong place or left out shows.
inline pstb::Bytes pattern(std::size_t size, std::uint8_t seed) {
  pstb::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 11));
  return b;
}

// A plain message from Ann to Bob, its text named after its subject.
inline pstb::Message mail(const std::string& subject) {
  pstb::Message m;
  m.subject = subject;
  m.body = "text of " + subject;
  m.sender = {.name = "Ann Archer", .address = "ann@example.com"};
  m.recipients.push_back({.address = {.name = "Bob", .address = "bob@example.com"}});
  m.delivery_time = pstb::filetime_from_unix(1714521600);
  return m;
}

}  // namespace pst::engine::testing
