// Reads served from a thread's window: the file's own bytes and errors
// wherever a read falls, far reads passed on without moving the window, and
// a run of reads near each other costs the file one read.
#include "pst/reader/near_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "check_support.h"
#include "pst/format/byte_source.h"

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

TEST(NearReads, ReadsGiveTheFilesBytesAndErrorsWithOrWithoutAWindow) {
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
  const Read cases[] = {{0, 100},    {100, 500},  {50, 10},   {kWindow - 20, 40}, {15 * kWindow, 64},
                        {15 * kWindow + 64, 64},  {200, 3 * kWindow},             {20 * kWindow, 77},
                        {20 * kWindow + 70, 10},  {1ull << 40, 4},                {30, 0}};
  for (const bool scoped : {false, true}) {
    SCOPED_TRACE(scoped);
    std::optional<NearReads::Scope> scope;
    if (scoped) scope.emplace(near);
    for (const Read& read : cases) testing::expect_same_read(near, file, read.offset, read.size);
  }
}

TEST(NearReads, ReadsNearEachOtherCostOneReadOnlyOnAThreadWithAWindow) {
  const Bytes bytes = numbered(1 << 20);
  std::atomic<int> reads{0};
  const NearReads near(std::make_unique<CountingSource>(bytes, reads), 64 << 10);
  const auto run = [&] {
    Bytes block(512);
    for (std::uint64_t at = 8192; at < 8192 + 40 * 1024; at += 1024) ASSERT_TRUE(near.read_at(at, block));
    // The same blocks again, as a second walk of them reads them.
    for (std::uint64_t at = 8192; at < 8192 + 40 * 1024; at += 1024) ASSERT_TRUE(near.read_at(at, block));
  };
  std::thread([&] { run(); }).join();
  EXPECT_EQ(reads.exchange(0), 80);
  std::thread([&] {
    const NearReads::Scope scope(near);
    run();
    // A far read (an index page) passes on and the window stays.
    Bytes page(512);
    ASSERT_TRUE(near.read_at(900 << 10, page));
    Bytes block(512);
    ASSERT_TRUE(near.read_at(8192 + 1024, block));
  }).join();
  EXPECT_EQ(reads.load(), 2);
}

}  // namespace
}  // namespace pst
