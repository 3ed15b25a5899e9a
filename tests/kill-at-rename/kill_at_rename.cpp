// Preloaded into the engine by tests: stops it dead at a chosen rename of a
// partial file to its final name, as a power cut or a kill would, or puts a
// stranger's file under the final name just before that rename. Never
// installed, never linked into a product.
//   QUELLBOX_KILL_BEFORE_RENAME=k  SIGKILL just before the k-th such rename
//   QUELLBOX_KILL_AFTER_RENAME=k   SIGKILL just after it
//   QUELLBOX_TAKE_BEFORE_RENAME=k  write "stranger" under the k-th final name first
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

std::atomic<int> renames{0};

int wanted(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::atoi(value);
}

}  // namespace

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
  const bool part = std::string_view(oldpath).ends_with(".partial");
  const int k = part ? ++renames : 0;
  if (part && k == wanted("QUELLBOX_KILL_BEFORE_RENAME")) ::raise(SIGKILL);
  if (part && k == wanted("QUELLBOX_TAKE_BEFORE_RENAME")) {
    const int fd = ::open(newpath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, "stranger", 8);
      ::close(fd);
    }
  }
  const int result = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (part && k == wanted("QUELLBOX_KILL_AFTER_RENAME")) ::raise(SIGKILL);
  return result;
}
