// The last flush of a finished output to disk, left running on a thread of
// its own so that the caller can read the file back meanwhile (the page
// cache already holds what was written). Whoever relies on the file being
// on disk (a rename to its final name) waits for it first: only then is its
// answer known.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "pst/writer/error.h"

namespace pst::writer {

class FileFlush {
 public:
  // Takes `fd`, which wrote `path`, flushes it to disk and closes it. When
  // no thread can be had, does so before answering.
  [[nodiscard]] static std::shared_ptr<FileFlush> start(int fd, std::string path);

  FileFlush(const FileFlush&) = delete;
  FileFlush& operator=(const FileFlush&) = delete;
  ~FileFlush();  // waits

  // Waits for the flush and the close; a failure of either is the output's
  // (PST-X007 with the system's reason). The same answer every time.
  [[nodiscard]] tl::expected<void, WriterError> wait();

 private:
  struct State;
  explicit FileFlush(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pst::writer
