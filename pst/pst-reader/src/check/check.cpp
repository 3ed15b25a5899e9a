#include "pst/reader/check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "check/aside.h"
#include "check/hashed.h"
#include "check/steps.h"
#include "pst/format/byte_source.h"
#include "pst/format/progress.h"
#include "pst/reader/file.h"
#include "support/sha256.h"

namespace pst {
namespace {

using check::CheckOutcome;
using check::start_aside;
using check::StepControl;

// The file is read and hashed, and its progress told, 1 MiB at a time,
// into pieces of a huge page each (hashed.h).
constexpr std::uint64_t kHashChunk = std::uint64_t{1} << 20;
constexpr std::uint64_t kHashedPiece = 2 * kHashChunk;
// The pieces the hash keeps for the block pass: enough that the pass's
// workers, a few batches apart, find theirs, and little beside the pass's
// other memory.
constexpr std::size_t kHashedPiecesKept = 12;

// The pieces of a large file are read a few ahead of the hash, on a thread
// of their own: copying a piece out of the page cache costs about a fifth
// of hashing it, and on the hash's own thread the two took turns, the
// copying adding to the check's length. Pieces go to the hash in file
// order; the first read that fails ends the reading.
class PieceFeed {
 public:
  // Pieces read ahead at most. Once the feed has read that many it waits
  // until half are taken: a wake, which costs the hash, then reads several.
  static constexpr std::size_t kAhead = 4;

  struct Piece {
    std::shared_ptr<check::PieceBytes> bytes;
    std::uint64_t offset = 0;
    // The offset and length of the chunk that could not be read, if any.
    std::optional<std::pair<std::uint64_t, std::size_t>> failed;
  };

  PieceFeed(const ReadAt& source, std::uint64_t size, check::HashedPieces* pieces)
      : source_(source), size_(size), pieces_(pieces) {
    if (size <= kHashedPiece) return;  // one piece: nothing to read ahead of
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: `next` reads each piece itself.
    }
  }
  PieceFeed(const PieceFeed&) = delete;
  PieceFeed& operator=(const PieceFeed&) = delete;
  ~PieceFeed() {
    {
      const std::lock_guard held(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The next piece, none past the end.
  std::optional<Piece> next() {
    if (!thread_.joinable()) {
      if (offset_ >= size_ || failed_) return std::nullopt;
      Piece piece = read_next();
      failed_ = piece.failed.has_value();
      return piece;
    }
    std::unique_lock held(lock_);
    changed_.wait(held, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return std::nullopt;
    Piece piece = std::move(ready_.front());
    ready_.pop_front();
    const bool wake = feed_waiting_ && ready_.size() <= kAhead / 2;
    held.unlock();
    if (wake) changed_.notify_all();
    return piece;
  }

  // A piece the hash kept to itself, to read into again.
  void give_back(std::shared_ptr<check::PieceBytes> bytes) {
    const std::lock_guard held(lock_);
    own_.push_back(std::move(bytes));
  }

 private:
  std::shared_ptr<check::PieceBytes> buffer() {
    if (pieces_ != nullptr) return pieces_->buffer();
    const std::lock_guard held(lock_);
    if (own_.empty()) return std::make_shared<check::PieceBytes>();
    auto bytes = std::move(own_.back());
    own_.pop_back();
    return bytes;
  }

  // The piece at `offset_`, read 1 MiB at a time.
  Piece read_next() {
    Piece piece{buffer(), offset_, std::nullopt};
    const auto length = static_cast<std::size_t>(std::min(size_ - offset_, kHashedPiece));
    piece.bytes->resize(length);
    for (std::size_t at = 0; at < length; at += kHashChunk) {
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, kHashChunk));
      if (!source_.read_at(offset_ + at, std::span(*piece.bytes).subspan(at, chunk))) {
        piece.failed = std::pair(offset_ + at, chunk);
        break;
      }
    }
    offset_ += length;
    return piece;
  }

  void run() {
    for (;;) {
      {
        std::unique_lock held(lock_);
        if (ready_.size() >= kAhead) {
          feed_waiting_ = true;
          changed_.wait(held, [&] { return stop_ || ready_.size() <= kAhead / 2; });
          feed_waiting_ = false;
        }
        if (stop_) break;
      }
      if (offset_ >= size_) break;
      Piece piece = read_next();
      const bool failed = piece.failed.has_value();
      {
        const std::lock_guard held(lock_);
        ready_.push_back(std::move(piece));
      }
      changed_.notify_all();
      if (failed) break;
    }
    {
      const std::lock_guard held(lock_);
      done_ = true;
    }
    changed_.notify_all();
  }

  const ReadAt& source_;
  const std::uint64_t size_;
  check::HashedPieces* const pieces_;
  std::uint64_t offset_ = 0;  // of the next piece to read; the reading thread's
  bool failed_ = false;       // without a thread: a read failed
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Piece> ready_;
  std::vector<std::shared_ptr<check::PieceBytes>> own_;
  bool feed_waiting_ = false;  // for room
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest exists
};

// Step 1: the SHA-256 of every byte, read in 1 MiB pieces, handed to the
// block pass beside it two at a time when there is one (`pieces`). The
// error is that of the first 1 MiB that could not be read whole.
Result<std::string> hash_file(const ReadAt& source, std::uint64_t size, check::HashedPieces* pieces) {
  support::Sha256 digest;
  PieceFeed feed(source, size, pieces);
  while (std::optional<PieceFeed::Piece> piece = feed.next()) {
    const std::span<const std::uint8_t> bytes(*piece->bytes);
    const std::size_t whole = piece->failed ? piece->failed->first - piece->offset : bytes.size();
    for (std::size_t at = 0; at < whole; at += kHashChunk) {
      const std::size_t length = std::min<std::size_t>(whole - at, kHashChunk);
      digest.update(bytes.subspan(at, length));
      report_progress("hash", piece->offset + at + length, size);
    }
    if (piece->failed) {
      // The source's own error names its recorded length; the report names
      // the length the check works with.
      return fail(read_out_of_bounds(piece->failed->first, piece->failed->second, size));
    }
    if (pieces != nullptr) {
      pieces->publish(std::move(piece->bytes));
    } else {
      feed.give_back(std::move(piece->bytes));
    }
  }
  return digest.hex_digest();
}

void fill(Report& report, CheckOutcome outcome) {
  report.format = std::move(outcome.format);
  report.store = std::move(outcome.store);
  report.integrity = outcome.integrity;
  report.warnings = std::move(outcome.warnings);
  report.errors_total = outcome.errors.total();
  report.errors = std::move(outcome.errors).take();
  report.status = report_status(report);
}

// The hash of `source` on the calling thread, and `checks` beside it on a
// thread of their own when the file is large, else after it. Beside it, the
// block pass takes the bytes the hash has read.
void hash_and_check(Report& report, std::string path, const ReadAt& source, std::uint64_t size,
                    const check::ChecksJob& checks) {
  report = Report{};
  check::HashedPieces pieces(size, kHashedPiece, kHashedPiecesKept);
  // However the checks end, the hash no longer waits for them.
  const check::ChecksJob sharing = [&](const StepControl& control) {
    struct Detach {
      check::HashedPieces& pieces;
      ~Detach() { pieces.detach(); }
    } detach{pieces};
    StepControl with = control;
    with.hashed = &pieces;
    return checks(with);
  };
  auto aside = start_aside(size, sharing);
  struct End {
    check::HashedPieces& pieces;
    ~End() { pieces.end(); }
  } end{pieces};
  auto digest = hash_file(source, size, aside ? &pieces : nullptr);
  pieces.end();
  if (!digest) {
    if (aside) aside->abandon();
    report.errors.push_back({"PST-I001", "PST-I001: cannot read input: " + digest.error().to_string()});
    report.errors_total = 1;
    return;
  }
  report.input = ReportInput{.path = std::move(path), .size_bytes = size, .sha256 = std::move(*digest)};
  const StepControl here{.progress = report_progress};
  fill(report, aside ? aside->finish() : checks(here));
}

}  // namespace

struct CheckOpen::Held {
  std::unique_ptr<ReadAt> source;
  std::uint64_t size = 0;
  check::BorrowedSource* reads = nullptr;  // under `file`, which owns it
  std::optional<PstFile> file;
};

CheckOpen::CheckOpen(std::unique_ptr<Held> held) : held_(std::move(held)) {}
CheckOpen::CheckOpen(CheckOpen&&) noexcept = default;
CheckOpen& CheckOpen::operator=(CheckOpen&&) noexcept = default;
CheckOpen::~CheckOpen() = default;

Result<CheckOpen> CheckOpen::open(std::unique_ptr<ReadAt> source, std::uint64_t size, const OpenOptions& options) {
  auto held = std::make_unique<Held>();
  held->source = std::move(source);
  held->size = size;
  auto reads = std::make_unique<check::BorrowedSource>(*held->source);
  held->reads = reads.get();
  auto opened = check::open_for_check(std::move(reads), options);
  if (!opened) return fail(std::move(opened.error()));
  held->file.emplace(std::move(*opened));
  return CheckOpen(std::move(held));
}

const PstFile& CheckOpen::file() const noexcept { return *held_->file; }

void inspect_open(Report& report, std::string path, CheckOpen& open, const CheckMemory& memory) {
  CheckOpen::Held& held = *open.held_;
  hash_and_check(report, std::move(path), *held.source, held.size, [&](const StepControl& control) {
    return check::check_opened(*held.file, *held.reads, control, memory, /*alone=*/false);
  });
}

void inspect_file(Report& report, std::string path, std::unique_ptr<ReadAt> source, std::uint64_t size,
                  const OpenOptions& options, const CheckMemory& memory) {
  hash_and_check(report, std::move(path), *source, size,
                 [&](const StepControl& control) { return check::run_checks(*source, options, control, memory); });
}

bool check_finds_no_error(const std::string& path, const OpenOptions& options, const CheckMemory& memory) {
  auto source = FileSource::open(path);
  if (!source) return false;
  std::atomic<bool> found{false};
  const CheckOutcome outcome = check::run_checks(
      *source, options, StepControl{.progress = report_progress, .stop = &found, .found = &found}, memory);
  return !found.load() && outcome.errors.total() == 0;
}

Report inspect_path(const std::string& path, const OpenOptions& options, const CheckMemory& memory) {
  Report report;
  auto source = FileSource::open(path);
  if (source) {
    const std::uint64_t size = source->len();
    inspect_file(report, path, std::make_unique<FileSource>(std::move(*source)), size, options, memory);
    return report;
  }
  // The driver's own report of an empty source, with the reason the file
  // could not be had in place of what the driver found.
  inspect_file(report, path, std::make_unique<MemorySource>(), 0, options, memory);
  report.input.reset();
  report.errors = {{"PST-I001", "PST-I001: cannot read input: " + source.error().message()}};
  report.errors_total = 1;
  return report;
}

}  // namespace pst
