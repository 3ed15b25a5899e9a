#include "engine/run/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pst/format/messaging/folder.h"
#include "pst/format/ndb/subnode_state.h"
#include "pst/format/text.h"
#include "pst/reader/file.h"
#include "pst/reader/near_reads.h"

namespace pst::engine {
namespace {

constexpr std::size_t kInputTreesGeneration = std::size_t{1} << 12;

bool password_error(const PstError& error) {
  const PstError& root = error.root();
  return root.is<err::PasswordRequired>() || root.is<err::WrongPassword>();
}

// Faults of the header itself: the file is no PST or OST we can read at all.
bool not_a_pst(const PstError& error) {
  const PstError& root = error.root();
  return root.is<err::NotPst>() || root.is<err::HeaderTooShort>() || root.is<err::BadClientSignature>() ||
         root.is<err::AnsiUnsupported>() || root.is<err::UnsupportedVersion>();
}

Issue reader_issue(const PstError& error, const std::string& path) {
  const Note note = note_from_error(error);
  return {note.code, note.message, path};
}

std::vector<Issue> open_failure(const PstError& error, const std::string& path) {
  std::vector<Issue> issues{reader_issue(error, path)};
  if (password_error(error)) {
    issues.push_back({std::string(code::kPasswordNeeded),
                      "the input is protected by a password, and no password given opens it", path});
  } else if (not_a_pst(error)) {
    // The reader's "signature missing" is true of an empty file too, but
    // does not tell a person that the file holds nothing at all.
    struct stat st {};
    const bool empty = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    issues.push_back({std::string(code::kNotPst),
                      empty ? "the input is an empty file (0 bytes), not a PST or OST file"
                            : "the input is not a PST or OST file this program reads",
                      path});
  } else {
    issues.push_back({std::string(code::kInputDamaged),
                      "the input is damaged and cannot be copied as it is; Repair recovers every complete message",
                      path});
  }
  return issues;
}

}  // namespace

tl::expected<std::vector<std::string>, Issue> read_passwords(const std::string& path) {
  const bool from_stdin = path == "-";
  const int fd = from_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto refuse = [&](std::string why) {
    return tl::unexpected(Issue{std::string(code::kBadOption), "--password-file: " + why, std::nullopt});
  };
  if (fd < 0) return refuse(std::strerror(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      if (!from_stdin) ::close(fd);
      return refuse(std::strerror(saved));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxPasswordFile) {
      if (!from_stdin) ::close(fd);
      explicit_bzero(text.data(), text.size());
      return refuse("more than 1 MiB");
    }
  }
  if (!from_stdin) ::close(fd);
  explicit_bzero(buffer, sizeof buffer);
  std::vector<std::string> passwords;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::size_t stop = end;
    if (!last && stop > start && text[stop - 1] == '\r') --stop;
    passwords.emplace_back(text, start, stop - start);
    start = end + 1;
  }
  explicit_bzero(text.data(), text.size());
  return passwords;
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

tl::expected<OpenedInput, std::vector<Issue>> open_input(const std::string& path,
                                                         const std::vector<std::string>& passwords) {
  // No password, or each password in turn: an open that fails for another
  // reason than the password fails at once.
  const std::size_t attempts = passwords.empty() ? 1 : passwords.size();
  std::optional<PstError> last_error;
  for (std::size_t i = 0; i < attempts; ++i) {
    auto source = FileSource::open(path);
    if (!source) {
      return tl::unexpected(std::vector<Issue>{
          {std::string(code::kCannotReadInput), "cannot read the input: " + source.error().message(), path}});
    }
    const std::uint64_t size = source->len();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return tl::unexpected(std::vector<Issue>{
          {std::string(code::kCannotReadInput), std::string("cannot read the input: ") + std::strerror(errno), path}});
    }
    OpenOptions options = passwords.empty() ? make_open_options() : make_open_options(passwords[i]);
    // An input may be any size, and a run holds it open beside its outputs.
    options.paged_indexes = true;
    // The readers ahead of the writer read through windows of their own.
    auto file = PstFile::open(std::make_unique<NearReads>(std::make_unique<FileSource>(std::move(*source))), options);
    if (!file) return tl::unexpected(open_failure(file.error(), path));
    // A run reads each message once, a few hundred at a time ahead of the
    // writer; a tree that messages share is met again among near
    // neighbours. A short record of validated trees costs hardly any second
    // validation, where the default one holds MBs across the readers' heaps.
    file->subnode_state().validated.set_generation(kInputTreesGeneration);
    auto store = read_message_store(*file);
    if (!store) {
      if (password_error(store.error())) {
        last_error = store.error();
        continue;
      }
      return tl::unexpected(open_failure(store.error(), path));
    }
    OpenedInput input{path, size, {st.st_dev, st.st_ino}, options, std::move(*file), std::move(*store)};
    return input;
  }
  return tl::unexpected(open_failure(*last_error, path));
}

void note_mended_names(RunReport& report, const OpenedInput& input) {
  for (const FolderFinding& finding : input.store.findings) {
    if (finding.message != kMendedNameFinding) continue;
    report.warning("PST-W002", text::cat("node 0x", text::Hex{finding.nid}, ": ", finding.message), input.path);
  }
}

std::optional<OpenedInput> open_into(RunReport& report, const std::string& path,
                                     const std::vector<std::string>& passwords) {
  auto opened = open_input(path, passwords);
  if (!opened) {
    for (Issue& issue : opened.error()) report.errors.push_back(std::move(issue));
    return std::nullopt;
  }
  note_mended_names(report, *opened);
  return std::move(*opened);
}

}  // namespace pst::engine
