/*
 * Starts a program with its output on pipes, polls for its end, kills its process group and writes
 * to a pipe. Everything spawn needs is prepared before the single posix_spawn call, so an error
 * return leaves no child behind and the Fd owners close what was opened. The pid stays reserved
 * until waitpid collects the child; try_wait records that moment in reaped_, after which no method
 * uses the pid for a wait or a kill.
 */
#include "quellbox/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

extern char** environ;

namespace quellbox {
namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

struct Pipe {
  Fd read, write;
};

tl::expected<Pipe, int> make_pipe() {
  int fds[2];
  // Close-on-exec is set in the same call that creates the pipe, so a program started by another
  // thread at that moment does not inherit either end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's helpers own nothing; these make sure they are destroyed.
struct Actions {
  posix_spawn_file_actions_t value;
  Actions() { posix_spawn_file_actions_init(&value); }
  ~Actions() { posix_spawn_file_actions_destroy(&value); }
};
struct Attributes {
  posix_spawnattr_t value;
  Attributes() { posix_spawnattr_init(&value); }
  ~Attributes() { posix_spawnattr_destroy(&value); }
};

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The source is left with pid -1, so its destructor starts no reaper for a child that now belongs
// to the new object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

tl::expected<ChildProcess, std::string> ChildProcess::spawn(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args, Input input) {
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos)
      return tl::unexpected(std::string("an argument holds the character U+0000"));
  }
  if (program.native().find('\0') != std::string::npos) {
    return tl::unexpected(std::string("the program's path holds the character U+0000"));
  }

  std::optional<Pipe> in;
  if (input == Input::pipe) {
    auto p = make_pipe();
    if (!p) return tl::unexpected(system_text(p.error()));
    in = std::move(*p);
  }
  auto out = make_pipe();
  if (!out) return tl::unexpected(system_text(out.error()));
  auto err = make_pipe();
  if (!err) return tl::unexpected(system_text(err.error()));

  Actions actions;
  int failed = 0;
  if (in) {
    failed |= posix_spawn_file_actions_adddup2(&actions.value, in->read.get(), 0);
  } else {
    failed |= posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  }
  // Actions run in the child in the order they were added: the pipe ends must be copied to 0, 1
  // and 2 before the last action closes everything from 3 up.
  failed |= posix_spawn_file_actions_adddup2(&actions.value, out->write.get(), 1);
  failed |= posix_spawn_file_actions_adddup2(&actions.value, err->write.get(), 2);
  // Descriptors opened elsewhere in the process without close-on-exec
  // (a library's, a dialog's) stay out of the engine.
  failed |= posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

  Attributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  failed |= posix_spawnattr_setsigmask(&attributes.value, &none);
  failed |= posix_spawnattr_setsigdefault(&attributes.value, &all);
  // Group 0 makes the child lead a new group numbered like its own pid, which is why kill_group
  // can address it as -pid_.
  failed |= posix_spawnattr_setpgroup(&attributes.value, 0);
  // An attribute whose flag is not set here is ignored by posix_spawn.
  failed |= posix_spawnattr_setflags(&attributes.value,
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The results were OR-ed together, so the number no longer names one error; ENOMEM stands for
  // them all.
  if (failed != 0) return tl::unexpected(system_text(ENOMEM));

  std::vector<char*> argv;
  // Two more than the arguments: the program in front and the null pointer that ends the list. The
  // pointers borrow from `program` and `args`, which outlive the call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), environ);
  if (error != 0) return tl::unexpected(system_text(error));

  ChildProcess child;
  child.pid_ = pid;
  // Only the parent's ends move into the object. The child's ends close when this function
  // returns; if the parent kept them, a reader of the output would never see end of file.
  if (in) child.stdin_ = std::move(in->write);
  child.stdout_ = std::move(out->read);
  child.stderr_ = std::move(err->read);
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || reaped_) return;
  try {
    std::thread([pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until the process ends.
  }
}

tl::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  if (reaped_) return tl::unexpected(system_text(ECHILD));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return tl::unexpected(system_text(errno));
  if (got == 0) return std::optional<int>();
  // The exit code is given out once: a later call answers ECHILD, so the caller has to keep it.
  reaped_ = true;
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  // SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return std::optional<int>(128 + WTERMSIG(status));
  return std::optional<int>(1);
}

Outcome<> ChildProcess::kill_group() {
  if (reaped_ || pid_ <= 0) return failure(system_text(ESRCH));
  if (::kill(-pid_, SIGKILL) != 0) return failure(system_text(errno));
  return {};
}

Outcome<> write_to_pipe(int fd, std::string_view bytes) {
  // SIGPIPE is held back on this thread while writing and a pending one is
  // taken away afterwards, so a reader that has gone costs only EPIPE.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  int error = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // A write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE) {
    struct timespec zero {};
    // This has to come before the old mask returns, or the pending SIGPIPE would be delivered as
    // soon as it is unblocked.
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) return failure(system_text(error));
  return {};
}

}  // namespace quellbox
