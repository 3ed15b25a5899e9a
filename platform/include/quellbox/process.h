// A child process with piped output, as the job runner starts the engine.
//
// POSIX: posix_spawn of the program with argv as given (no quoting: each
// element reaches the child unchanged), standard output and standard error
// as pipes, standard input a pipe or /dev/null, every other descriptor closed
// in the child, signal dispositions and mask reset, and the child leading a
// process group of its own, so that ending it ends whatever it started too.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quellbox/outcome.h"

namespace quellbox {

// A descriptor closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  enum class Input { null_device, pipe };

  // argv[0] is `program` as given. Fails with the system's text; an element
  // holding NUL is refused before anything starts, since a C argv would cut
  // it short.
  [[nodiscard]] static tl::expected<ChildProcess, std::string> spawn(const std::filesystem::path& program,
                                                                     const std::vector<std::string>& args, Input input);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was never seen to end is reaped by a thread of its own, so
  // it leaves no zombie; it is not ended.
  ~ChildProcess();

  // The pipes, each taken once; an empty Fd when there is none.
  [[nodiscard]] Fd take_stdin() noexcept { return std::move(stdin_); }
  [[nodiscard]] Fd take_stdout() noexcept { return std::move(stdout_); }
  [[nodiscard]] Fd take_stderr() noexcept { return std::move(stderr_); }

  // Without waiting: none while it runs, else its exit code (128 + the
  // signal's number when a signal ended it); the system's text when the
  // question fails.
  [[nodiscard]] tl::expected<std::optional<int>, std::string> try_wait();

  // SIGKILL to the child's process group. Only before the child was seen to
  // end, so the group cannot be another's.
  Outcome<> kill_group();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd stdin_, stdout_, stderr_;
};

// Writes all of `bytes` to a pipe. A reader that is gone gives EPIPE's text
// instead of a SIGPIPE for the process.
Outcome<> write_to_pipe(int fd, std::string_view bytes);

}  // namespace quellbox
