// Reading the run's inputs: the passwords given for them, and each PST or
// OST opened read-only with its message store, tried with every password in
// the order given. Passwords stay in this process's memory only: they are
// never put in a report, a message or a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "engine/run/run_report.h"
#include "pst/format/messaging/store.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/ndb/pst_file.h"

namespace pst::engine {

// A password file is read to its end; more than this is refused.
inline constexpr std::size_t kMaxPasswordFile = 1 << 20;

// The passwords of `path` ("-": standard input), one a line, UTF-8, LF or
// CR LF; a last line without its line end counts too.
[[nodiscard]] tl::expected<std::vector<std::string>, Issue> read_passwords(const std::string& path);

// Which file a path names, links followed.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
[[nodiscard]] std::optional<FileIdentity> identity_of(const std::string& path);

struct OpenedInput {
  std::string path;
  std::uint64_t size_bytes = 0;
  FileIdentity identity;
  OpenOptions options;  // the limits and the password candidates that opened it
  PstFile file;
  MessageStore store;
};

// A warning (PST-W002, naming the input) for each folder of `input` whose
// name holds an unpaired UTF-16 surrogate: it reads with U+FFFD, and the
// copies keep its stored bytes.
void note_mended_names(RunReport& report, const OpenedInput& input);

// What opens an input again after it was let go: its path and the options
// (password candidates) that opened it.
struct InputSource {
  std::string path;
  OpenOptions options;
};

// Opens `path` as a PST or OST and reads its message store. The errors, in
// the report's form: the reader's own coded error first, then the engine's
// (cannot read, not a PST, damaged, password needed).
[[nodiscard]] tl::expected<OpenedInput, std::vector<Issue>> open_input(const std::string& path,
                                                                       const std::vector<std::string>& passwords);

// `open_input`, its errors moved into the report, and its folders' mended
// names noted there.
[[nodiscard]] std::optional<OpenedInput> open_into(RunReport& report, const std::string& path,
                                                   const std::vector<std::string>& passwords);

}  // namespace pst::engine
