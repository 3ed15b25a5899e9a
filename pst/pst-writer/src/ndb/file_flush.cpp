/*
 * Syncs a written file to disk and closes it, on a thread of its own where one can be had, keeping
 * the first failure for `wait` to answer.
 */
#include "pst/writer/file_flush.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace pst::writer {

struct FileFlush::State {
  int fd;
  std::string path;
  std::thread thread;
  std::once_flag joined;
  std::optional<WriterError> failure;  // set by the flushing thread, read after the join

  void run() {
    if (::fsync(fd) != 0) failure = writer_err::Failed{"cannot flush " + path, std::strerror(errno)};
    // The close is checked too: some file systems report a lost write there.
    if (::close(fd) != 0 && !failure) failure = writer_err::Failed{"cannot close " + path, std::strerror(errno)};
    fd = -1;
  }
};

FileFlush::FileFlush(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<FileFlush> FileFlush::start(int fd, std::string path) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->path = std::move(path);
  State* s = state.get();
  try {
    // The plain pointer stays good: moving the owner leaves the state where it is, and the
    // destructor joins before freeing it.
    s->thread = std::thread([s] { s->run(); });
  } catch (const std::system_error&) {
    // With no thread to be had, the flush is done before returning, and `wait` finds nothing to
    // join.
    s->run();
  }
  return std::shared_ptr<FileFlush>(new FileFlush(std::move(state)));
}

FileFlush::~FileFlush() { (void)wait(); }

tl::expected<void, WriterError> FileFlush::wait() {
  // Of several callers at once one joins and the others block until it has, so `failure` is
  // settled when read.
  std::call_once(state_->joined, [this] {
    if (state_->thread.joinable()) state_->thread.join();
  });
  if (state_->failure) return tl::unexpected(*state_->failure);
  return {};
}

}  // namespace pst::writer
