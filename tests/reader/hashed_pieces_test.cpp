// The hash's pieces handed to the block pass: the bytes and errors are the
// file's own however a read falls, the hash never waits on a pass that is
// gone, and a large file's check reads its bytes once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "../builder-tests/external.h"
#include "check/hashed.h"
#include "check_support.h"
#include "pst/format/byte_source.h"
#include "pst/reader/check.h"

namespace pst::check {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes numbered(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Counts the bytes read through it into `read`, which outlives it.
class CountingSource final : public ReadAt {
 public:
  CountingSource(Bytes bytes, std::atomic<std::uint64_t>& read) : bytes_(std::move(bytes)), read_(read) {}
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    read_.fetch_add(buffer.size(), std::memory_order_relaxed);
    return bytes_.read_at(offset, buffer);
  }
  std::uint64_t len() const noexcept override { return bytes_.len(); }

 private:
  MemorySource bytes_;
  std::atomic<std::uint64_t>& read_;
};

// What the hash does with pieces: every one published in turn, then ended.
void hash_into(HashedPieces& pieces, const ReadAt& source, std::size_t piece, std::uint64_t stop_at) {
  for (std::uint64_t at = 0; at < std::min(source.len(), stop_at); at += piece) {
    auto buffer = pieces.buffer();
    buffer->resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece, source.len() - at)));
    ASSERT_TRUE(source.read_at(at, *buffer));
    pieces.publish(std::move(buffer));
  }
  pieces.end();
}

// Reads inside a piece, across two, larger than one, up to and past the
// end, of nothing: each gives what the file gives, error included, whether
// the hash read the whole file or stopped short.
TEST(HashedPieces, ReadsGiveTheFilesBytesAndErrors) {
  constexpr std::size_t kPiece = 4096;
  const Bytes bytes = numbered(10 * kPiece + 100);
  const MemorySource file(bytes);
  struct Read {
    std::uint64_t offset;
    std::size_t size;
  };
  const Read reads[] = {{0, 0},
                        {10, 500},
                        {kPiece - 8, 16},
                        {2 * kPiece, kPiece},
                        {3 * kPiece + 1, 2 * kPiece},
                        {9 * kPiece, kPiece + 100},
                        {10 * kPiece + 50, 60},
                        {10 * kPiece + 100, 1},
                        {1ull << 40, 8}};
  for (const std::uint64_t stop_at : {std::uint64_t{bytes.size()}, std::uint64_t{4 * kPiece}}) {
    SCOPED_TRACE(stop_at);
    HashedPieces pieces(bytes.size(), kPiece, 64);
    pieces.attach(1, 0);
    std::thread hash([&] { hash_into(pieces, file, kPiece, stop_at); });
    HashedReads reader(pieces, 0, file);
    for (const Read& read : reads) testing::expect_same_read(reader, file, read.offset, read.size);
    reader.idle();
    pieces.detach();
    hash.join();
  }
}

// The hash waits for a pass that still reads the oldest piece it keeps,
// and for none that never came or has gone; a pass waiting for a piece is
// woken for it before the hash waits on that pass, however few it keeps.
TEST(HashedPieces, TheHashWaitsOnlyForAReaderStillBehind) {
  constexpr std::size_t kPiece = 1024;
  const MemorySource file(numbered(40 * kPiece));
  for (const auto& [gone, kept] : {std::pair{false, 3}, std::pair{false, 4}, std::pair{false, 9}, std::pair{true, 4}}) {
    SCOPED_TRACE(::testing::Message() << "gone " << gone << ", kept " << kept);
    HashedPieces pieces(file.len(), kPiece, static_cast<std::size_t>(kept));
    if (!gone) pieces.attach(2, 0);
    std::atomic<bool> hashed{false};
    std::thread hash([&] {
      hash_into(pieces, file, kPiece, file.len());
      hashed = true;
    });
    if (!gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(hashed.load());
      // The reader moves through the file and lets go.
      HashedReads reader(pieces, 0, file);
      Bytes got(100);
      for (std::uint64_t at = 0; at + got.size() <= file.len(); at += 512) ASSERT_TRUE(reader.read_at(at, got));
      reader.idle();
    }
    hash.join();
    EXPECT_TRUE(hashed.load());
  }
}

// Counts the reads made through it into `calls`, which outlives it.
class CallCountingSource final : public ReadAt {
 public:
  CallCountingSource(const ReadAt& source, std::atomic<std::uint64_t>& calls) : source_(source), calls_(calls) {}
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return source_.read_at(offset, buffer);
  }
  std::uint64_t len() const noexcept override { return source_.len(); }

 private:
  const ReadAt& source_;
  std::atomic<std::uint64_t>& calls_;
};

// A pass that comes after the hash gave its pieces up reads them again
// from the file a window at a time, not block by block, and still gets
// the file's bytes and errors, the window's edges and the file's end
// included.
TEST(HashedPieces, APassBehindTheHashReadsWhatWasGivenUpByWindows) {
  constexpr std::size_t kPiece = 4096;
  constexpr std::size_t kAhead = 4 * kPiece;
  const Bytes bytes = numbered(64 * kPiece + 300);
  const MemorySource file(bytes);
  HashedPieces pieces(bytes.size(), kPiece, 3);
  // No pass attached: the hash runs to the end, giving up all but its last pieces.
  hash_into(pieces, file, kPiece, bytes.size());
  pieces.attach(1, 0);
  std::atomic<std::uint64_t> calls{0};
  const CallCountingSource counted(file, calls);
  HashedReads reader(pieces, 0, counted, kAhead);
  constexpr std::size_t kBlock = 512;
  for (std::uint64_t at = 0; at < bytes.size(); at += kBlock) {
    testing::expect_same_read(reader, file, at, std::min<std::uint64_t>(kBlock, bytes.size() - at));
  }
  EXPECT_LE(calls.load(), bytes.size() / kAhead + 2);
  // Across a window's edge, past the end, and larger than a window.
  for (const auto& [offset, size] : {std::pair<std::uint64_t, std::size_t>{kAhead - 8, 16},
                                     {bytes.size() - 10, 20},
                                     {bytes.size() + 5, 1},
                                     {100, 2 * kAhead}}) {
    testing::expect_same_read(reader, file, offset, size);
  }
  reader.idle();
  pieces.detach();
}

// A file large enough to be checked beside its hash is read once, not
// once by the hash and again by the block pass.
TEST(HashedPieces, ALargeFilesCheckReadsItOnce) {
  const Bytes bytes = pstb::build(testing::large_store(), pstb::Layout::Unicode512).bytes;
  ASSERT_GE(bytes.size(), kHashAsideFrom);
  std::atomic<std::uint64_t> read{0};
  Report report;
  inspect_file(report, "large.pst", std::make_unique<CountingSource>(bytes, read), bytes.size(), make_open_options());
  ASSERT_EQ(report.status, ReportStatus::Passed);
  EXPECT_EQ(report.input->sha256, testing::sha256_of(bytes));
  EXPECT_LT(static_cast<double>(read.load()), 1.2 * static_cast<double>(bytes.size()));
}

}  // namespace
}  // namespace pst::check
