// Reads served from what a thread read lately: the file's own bytes and
// errors wherever a read falls, a second walk of a message's blocks costs
// the file no read, and what is kept stays within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "check_support.h"
#include "pst/format/byte_source.h"
#include "pst/reader/near_reads.h"

namespace pst {
namespace {

using Bytes = std::vector<std::uint8_t>;

class CountingSource final : public ReadAt {
 public:
  CountingSource(Bytes bytes, std::atomic<int>& reads) : bytes_(std::move(bytes)), reads_(reads) {}
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    ++reads_;
    return bytes_.read_at(offset, buffer);
  }
  std::uint64_t len() const noexcept override { return bytes_.len(); }

 private:
  MemorySource bytes_;
  std::atomic<int>& reads_;
};

Bytes numbered(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  return bytes;
}

TEST(NearReads, ReadsGiveTheFilesBytesAndErrorsWithOrWithoutAScope) {
  constexpr std::size_t kWindow = 4096;
  const Bytes bytes = numbered(20 * kWindow + 77);
  const MemorySource file(bytes);
  std::atomic<int> reads{0};
  const NearReads near(std::make_unique<CountingSource>(bytes, reads), kWindow);
  struct Read {
    std::uint64_t offset;
    std::size_t size;
  };
  // Forward, back, across the window's end, far off, larger than it, up to
  // and past the end of the file, empty.
  const Read cases[] = {{0, 100},
                        {100, 500},
                        {50, 10},
                        {kWindow - 20, 40},
                        {15 * kWindow, 64},
                        {15 * kWindow + 64, 64},
                        {200, 3 * kWindow},
                        {20 * kWindow, 77},
                        {20 * kWindow + 70, 10},
                        {1ull << 40, 4},
                        {30, 0}};
  // No scope, one that keeps reads, one that also reads ahead.
  for (const int scoped : {0, 1, 2}) {
    SCOPED_TRACE(scoped);
    std::optional<NearReads::Scope> scope;
    if (scoped > 0) scope.emplace(near, scoped == 2 ? kWindow : 0);
    for (const Read& read : cases) testing::expect_same_read(near, file, read.offset, read.size);
  }
}

TEST(NearReads, ASecondWalkOfTheSameBlocksCostsNoReadOnAThreadThatKeepsThem) {
  const Bytes bytes = numbered(1 << 20);
  constexpr std::size_t kKept = 64 << 10;
  std::atomic<int> reads{0};
  const NearReads near(std::make_unique<CountingSource>(bytes, reads), kKept);
  struct Case {
    const char* what;
    std::size_t block;   // bytes a read
    std::size_t blocks;  // reads a walk, the last block first, as a message's are read
    bool scoped;
    int reads;              // the file's reads for both walks
    std::size_t ahead = 0;  // the scope's; its walks go first block first
  };
  const Case cases[] = {
      {"no scope: every read goes to the file", 512, 40, false, 80},
      {"the second walk from what the first read", 512, 40, true, 40},
      {"parts of what was read", 4096, 10, true, 10},
      {"more blocks than a thread keeps: read again", 512, NearReads::kKeptReads + 1, true,
       2 * static_cast<int>(NearReads::kKeptReads + 1)},
      {"more bytes than a thread keeps: read again", 8192, 9, true, 18},
      {"a read of more than a quarter of the bound is not kept", kKept / 4 + 1, 2, true, 4},
      {"reading on through the file: one read ahead for all", 512, 40, true, 1, 64 << 10},
      // 180 KiB a walk: three reads ahead each, and the second walk's first
      // read, far back from the last, alone.
      {"reading on past what was read ahead: another read ahead", 4096, 40, true, 7, 64 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reads = 0;
    std::thread([&] {
      std::optional<NearReads::Scope> scope;
      if (c.scoped) scope.emplace(near, c.ahead);
      Bytes block(c.block);
      const auto walk = [&](std::size_t part) {
        for (std::size_t k = 0; k < c.blocks; ++k) {
          const std::size_t i = c.ahead > 0 ? k : c.blocks - 1 - k;
          const std::uint64_t at = 8192 + i * (c.block + 512);
          ASSERT_TRUE(near.read_at(at + part, std::span(block).first(c.block - part)));
          EXPECT_TRUE(std::equal(block.begin(), block.begin() + static_cast<long>(c.block - part),
                                 bytes.begin() + static_cast<long>(at + part)));
        }
      };
      walk(0);
      walk(c.block == 4096 ? 1000 : 0);
    }).join();
    EXPECT_EQ(reads.load(), c.reads);
  }
}

// A message's blocks are read a little behind and ahead of each other:
// moving the window back over what it holds reads from the file only the
// bytes it lacks, and every read still gives the file's bytes.
TEST(NearReads, MovingTheWindowOverWhatItHoldsReadsOnlyWhatItLacks) {
  const Bytes bytes = numbered(1 << 20);
  const MemorySource file(bytes);
  constexpr std::size_t kAhead = 64 << 10;
  std::atomic<std::uint64_t> read_bytes{0};
  class ByteCounting final : public ReadAt {
   public:
    ByteCounting(const ReadAt& source, std::atomic<std::uint64_t>& bytes) : source_(source), bytes_(bytes) {}
    Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
      bytes_ += buffer.size();
      return source_.read_at(offset, buffer);
    }
    std::uint64_t len() const noexcept override { return source_.len(); }

   private:
    const ReadAt& source_;
    std::atomic<std::uint64_t>& bytes_;
  };
  const NearReads near(std::make_unique<ByteCounting>(file, read_bytes));
  std::thread([&] {
    const NearReads::Scope scope(near, kAhead);
    struct Read {
      std::uint64_t offset;
      std::size_t size;
    };
    // A message's last block first, two before it, then on from there
    // (before the window, which moves back), then on past the window.
    const Read walk[] = {{100000, 512}, {99000, 64}, {90000, 8192}, {98192, 512}, {98704, 4000}, {170000, 512}};
    for (const Read& r : walk) testing::expect_same_read(near, file, r.offset, r.size);
  }).join();
  // Three windows' worth would be read without the move; the move reads
  // only the 1,808 bytes before the window.
  EXPECT_EQ(read_bytes.load(), kAhead + 64 + 8192 + 1808 + kAhead);
}

}  // namespace
}  // namespace pst
