// The sources of an import: EML, MSG and MBOX files and folders of them,
// mixed, sorted into the folders of the new PST.
//
// A given folder becomes a PST folder of its name, and each folder below
// it a folder below that; an MBOX file becomes a folder of its messages,
// named after the file without its extension (Thunderbird's "Inbox" and
// its "Inbox.sbd" subfolders become one folder with subfolders); a loose
// EML or MSG file sits in a folder named after the folder it came from.
// Folders of the same name under one parent are one folder (letter case
// aside). What is mail is told by the bytes, not the name: a compound file
// is an MSG, a file that starts with a postmark an MBOX, one that starts
// with a header block that names a message an EML. Every other file, an
// empty one, one that cannot be read and a folder met twice (a link that
// loops) is skipped with the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pst::engine {

enum class MailKind : std::uint8_t { eml, msg, mbox };

struct MailSource {
  std::string path;
  MailKind kind = MailKind::eml;
  std::size_t folder = 0;  // index into `ImportSources::folders`
  std::uint64_t size = 0;  // bytes, when walked
};

// The mail files of an import in the order they are read, packed; once
// `spool_beside` is called they wait in an unnamed file beside the output,
// so that a walk of any number of files keeps a few kilobytes of them.
class SourceFiles {
 public:
  SourceFiles();
  SourceFiles(SourceFiles&&) noexcept;
  SourceFiles& operator=(SourceFiles&&) noexcept;
  ~SourceFiles();

  // What was added so far and everything added from now on go beside `path`.
  [[nodiscard]] bool spool_beside(const std::string& path);
  void add(const MailSource& file);
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  // Why a file could not be kept or read back, if one could not.
  [[nodiscard]] std::optional<std::string> failure() const;

  // The files front to back; several readers may read at once.
  class Reader {
   public:
    explicit Reader(const SourceFiles& files) : files_(files) {}
    // The next file, none past the last (or when it cannot be read back).
    [[nodiscard]] std::optional<MailSource> next();

   private:
    [[nodiscard]] bool fill(std::size_t bytes);
    const SourceFiles& files_;
    std::uint64_t at_ = 0;  // offset of buffer_[0] in the list
    std::size_t used_ = 0;
    std::vector<std::uint8_t> buffer_;
  };

 private:
  struct Room;
  std::vector<std::uint8_t> memory_;  // the records while there is no spool
  std::unique_ptr<Room> room_;
  std::uint64_t bytes_ = 0;
  std::size_t count_ = 0;
};

struct SourceFolder {
  std::string name;
  std::string path;               // "/" between names
  std::size_t parent = SIZE_MAX;  // SIZE_MAX: under the top
};

struct SkippedSource {
  std::string path;
  std::string reason;  // "skipped: ..."
};

struct ImportSources {
  std::vector<SourceFolder> folders;  // parents before children
  SourceFiles files;                  // in the order they are read
  std::vector<SkippedSource> skipped;
  std::uint64_t bytes = 0;  // of the mail files
};

// The kind of the file `path`, or the reason it is not mail ("skipped: ...").
struct Sniffed {
  bool mail = false;
  MailKind kind = MailKind::eml;
  std::string reason;
};
[[nodiscard]] Sniffed sniff_mail_file(const std::string& path);

// Reads `n` bytes of the open file `fd` into `data`, fewer only at its end
// or on an error; answers how many.
[[nodiscard]] std::size_t read_up_to(int fd, void* data, std::size_t n);

// Walks every input; `leave_out` are paths that are never sources (the
// output and its partial file, which may lie inside an input folder). With
// `spool_beside`, the files found wait in an unnamed file beside it.
[[nodiscard]] ImportSources find_import_sources(const std::vector<std::string>& inputs,
                                                const std::vector<std::string>& leave_out,
                                                const std::string& spool_beside = {});

}  // namespace pst::engine
