/*
 * Takes an output from its first refusal checks to its final name, or removes it again. start_run
 * records the inputs and prepares the output; the writer then brackets the making of the partial
 * file with creating() and created(), and commit() renames it. Until commit() the destructor
 * removes the partial file, and afterwards only withdraw() takes the output back. Both removals
 * depend on the identity learnt in created(), so without that call nothing is deleted.
 */
#include "engine/run/safe_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace pst::engine {
namespace {

namespace fs = std::filesystem;

Issue issue(std::string_view code, std::string message, const std::string& path) {
  return {std::string(code), std::move(message), path};
}

bool is_input(const std::string& path, std::span<const FileIdentity> inputs) {
  // A path that yields no identity counts as no input.
  const auto id = identity_of(path);
  return id && std::find(inputs.begin(), inputs.end(), *id) != inputs.end();
}

bool exists_even_dangling(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to nothing still counts as a name in use;
  // stat would report it as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string folder_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare "out.pst" has no parent path, and the system calls need a name, so it gives ".".
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

Issue write_failure(const std::string& path, const std::string& why) {
  return issue(code::kCannotWriteOutput, "cannot write the output: " + why, path);
}

PendingOutput::PendingOutput(std::string final_path, std::string partial_path)
    : final_(std::move(final_path)), partial_(std::move(partial_path)) {}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : final_(std::move(other.final_)),
      partial_(std::move(other.partial_)),
      mine_(other.mine_),
      journal_(other.journal_),
      done_(other.done_),
      committed_(other.committed_) {
  // Leaves the moved-from object with nothing to do: its destructor would otherwise remove the
  // partial file that the new object now owns.
  other.done_ = true;
  other.committed_ = false;
}

PendingOutput::~PendingOutput() { abandon(); }

tl::expected<PendingOutput, Issue> PendingOutput::prepare(const std::string& final_path,
                                                          std::span<const FileIdentity> inputs) {
  const std::string partial = final_path + ".partial";
  if (is_input(final_path, inputs)) {
    return tl::unexpected(issue(code::kOutputIsInput, "the output is one of the inputs", final_path));
  }
  if (is_input(partial, inputs)) {
    return tl::unexpected(issue(code::kOutputIsInput,
                                "the output's partial file " + partial + " would be one of the inputs", final_path));
  }
  // An output named like an input's partial file could be taken for one and
  // removed by whoever cleans up after that input.
  if (final_path.size() > 8 && final_path.ends_with(".partial")) {
    // ".partial" is 8 characters, so "in.pst.partial" gives "in.pst"; the size test above keeps
    // the base from being empty.
    const std::string base = final_path.substr(0, final_path.size() - 8);
    if (is_input(base, inputs)) {
      return tl::unexpected(
          issue(code::kOutputIsInput, "the output lies where an input's partial file would", final_path));
    }
  }
  if (exists_even_dangling(final_path)) {
    return tl::unexpected(issue(code::kOutputExists, "the output exists already; choose a new name", final_path));
  }
  const std::string folder = folder_of(final_path);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return tl::unexpected(write_failure(final_path, "folder " + folder + ": " + std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(write_failure(final_path, folder + " is not a folder"));
  }
  struct statvfs vfs {};
  // A failing statvfs refuses nothing by itself; the access test below still has its say.
  if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
    return tl::unexpected(write_failure(final_path, "folder " + folder + " is on a read-only file system"));
  }
  // Making a file in a folder takes both write and search permission on it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return tl::unexpected(write_failure(final_path, "folder " + folder + ": " + std::strerror(errno)));
  }
  // A file under the partial name may be a killed run's, or the live
  // partial file of a run writing the same output now: nothing tells them
  // apart by the name, so it stays, and the user decides.
  if (exists_even_dangling(partial)) {
    return tl::unexpected(issue(code::kOutputExists,
                                "the partial file " + partial +
                                    " is in the way (another run writing this output, or one that was stopped); "
                                    "it was left as it is",
                                final_path));
  }
  return PendingOutput(final_path, partial);
}

void PendingOutput::creating() const noexcept {
  if (journal_) (void)journal_->creating(partial_);
}

void PendingOutput::created() const noexcept {
  // If the identity cannot be read, mine_ stays empty: the journal gets no `created` entry, and
  // abandon() and withdraw() leave the file alone.
  mine_ = support::identity_at(partial_);
  if (mine_ && journal_) (void)journal_->created(partial_, *mine_, final_);
}

tl::expected<void, Issue> PendingOutput::commit() {
  // RENAME_NOREPLACE makes the test and the rename one step, so a file that appeared since
  // prepare() is refused with EEXIST, not overwritten.
  if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
    // Kept before abandon(), whose own system calls may change errno.
    const int saved = errno;
    abandon();
    if (saved == EEXIST) {
      return tl::unexpected(issue(code::kOutputExists, "a file appeared under the output's name meanwhile", final_));
    }
    return tl::unexpected(write_failure(final_, std::string("rename: ") + std::strerror(saved)));
  }
  done_ = true;
  committed_ = true;
  const std::string folder = folder_of(final_);
  // Syncing the folder makes the new name itself last through a crash. A folder that does not open
  // is passed over, as the file has its final name by now.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

void PendingOutput::abandon() noexcept {
  if (done_) return;
  // Set before the removal, so a later call, the destructor's included, does nothing.
  done_ = true;
  if (mine_ && support::identity_at(partial_) == mine_) ::unlink(partial_.c_str());
}

void PendingOutput::withdraw() noexcept {
  if (!committed_) return;
  committed_ = false;
  // The name alone is not enough: another file may have taken it since the commit, and its device
  // and inode would differ from mine_.
  if (mine_ && support::identity_at(final_) == mine_) ::unlink(final_.c_str());
}

std::optional<FileIdentity> record_input(RunReport& report, const std::string& path) {
  // Added before stat, so an input that cannot be read is still listed, with size 0.
  report.inputs.push_back({path, 0});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    report.error(code::kCannotReadInput, "cannot read the input: " + std::string(std::strerror(errno)), path);
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode)) report.inputs.back().size_bytes = static_cast<std::uint64_t>(st.st_size);
  return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<PendingOutput> prepare_into(RunReport& report, const std::string& out,
                                          std::span<const FileIdentity> inputs) {
  auto prepared = PendingOutput::prepare(out, inputs);
  if (!prepared) {
    report.errors.push_back(std::move(prepared.error()));
    return std::nullopt;
  }
  return std::move(*prepared);
}

std::optional<RunStart> start_run(RunContext& run, const std::string* out) {
  RunStart start;
  bool missing = false;
  for (const std::string& path : run.command.inputs) {
    if (auto id = record_input(run.report, path)) {
      start.inputs.push_back(*id);
    } else {
      // Goes on to the next path so that one run reports every missing input. The output is not
      // judged then, as the list of identities would have gaps.
      missing = true;
    }
  }
  if (missing) return std::nullopt;
  if (out) {
    auto prepared = prepare_into(run.report, *out, start.inputs);
    if (!prepared) return std::nullopt;
    start.output.emplace(std::move(*prepared));
  }
  return start;
}

}  // namespace pst::engine
