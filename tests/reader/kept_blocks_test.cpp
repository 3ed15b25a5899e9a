#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "check/kept.h"
#include "check/steps.h"
#include "pst/format/byte_source.h"

namespace pst::check {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An allocation of `size` bytes: `head` bytes of data, then padding, then a
// trailer of `tail` bytes; data and trailer never zero, the padding `pad`.
Bytes allocation(std::size_t size, std::size_t head, std::size_t tail, std::uint8_t pad) {
  Bytes bytes(size, pad);
  for (std::size_t i = 0; i < head; ++i) bytes[i] = static_cast<std::uint8_t>(1 + i % 250);
  for (std::size_t i = size - tail; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i % 15);
  return bytes;
}

// Whatever is held of a block, a read of exactly its place gives back the
// bytes as read, padding included; any other read is left to the file.
TEST(KeptBlocks, ReadsOfAKeptPlaceGiveTheBytesAsRead) {
  struct Case {
    const char* name;
    Bytes block;
    std::size_t head, tail;
  };
  const Case cases[] = {
      {"zero padding", allocation(512, 80, 24, 0), 80, 24},
      {"padding with a byte set", allocation(512, 80, 24, 0x5A), 80, 24},
      {"no padding", allocation(64, 48, 16, 0), 48, 16},
      {"trailer only", allocation(64, 0, 16, 0), 0, 16},
      {"sizes beyond the allocation", allocation(64, 40, 16, 0), 60, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptBlocks kept;
    auto parts = kept.parts(1);
    parts[0].keep(kept, 4096, c.block, c.head, c.tail);
    kept.seal();
    const bool held = c.head + c.tail <= c.block.size();
    Bytes read(c.block.size(), 0xEE);
    EXPECT_EQ(kept.copy(4096, read), held);
    if (held) {
      EXPECT_EQ(read, c.block);
    }
    Bytes shorter(c.block.size() - 1), longer(c.block.size() + 1), elsewhere(c.block.size());
    EXPECT_FALSE(kept.copy(4096, shorter));
    EXPECT_FALSE(kept.copy(4096, longer));
    EXPECT_FALSE(kept.copy(4160, elsewhere));
  }
}

// Blocks kept by several threads are all found; past the bound the rest are
// not held, and reads of them go to the file.
TEST(KeptBlocks, EveryPartIsFoundAndTheBoundHolds) {
  KeptBlocks kept(3 * 40);
  auto parts = kept.parts(2);
  const Bytes a = allocation(64, 24, 16, 0), b = allocation(64, 30, 16, 0), c = allocation(64, 40, 16, 7);
  parts[1].keep(kept, 640, a, 24, 16);  // 40 held
  parts[0].keep(kept, 128, b, 30, 16);  // 46 held
  parts[1].keep(kept, 64, c, 40, 16);   // 64 held: over the bound
  kept.seal();
  EXPECT_EQ(kept.size(), 2u);
  Bytes read(64);
  ASSERT_TRUE(kept.copy(640, read));
  EXPECT_EQ(read, a);
  ASSERT_TRUE(kept.copy(128, read));
  EXPECT_EQ(read, b);
  EXPECT_FALSE(kept.copy(64, read));
}

// The bound covers each block's bytes and its place in the index together,
// so that many small blocks cannot pass it through their index.
TEST(KeptBlocks, TheBoundCoversTheIndexToo) {
  const Bytes block = allocation(64, 8, 16, 0);  // 24 bytes held
  const std::size_t each = 24 + sizeof(Kept);
  struct Case {
    const char* name;
    std::size_t bound, kept;
  };
  const Case cases[] = {
      {"room for all ten", 10 * each, 10},
      {"a byte short of the tenth", 10 * each - 1, 9},
      {"room for the bytes alone", 10 * 24, 10 * 24 / each},
      {"no room", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptBlocks kept(c.bound);
    auto parts = kept.parts(2);
    for (std::uint64_t i = 0; i < 10; ++i) parts[i % 2].keep(kept, 4096 + 64 * i, block, 8, 16);
    kept.seal();
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_LE(kept.charged(), c.bound);
    for (std::uint64_t i = 0; i < 10; ++i) {
      Bytes read(64);
      EXPECT_EQ(kept.copy(4096 + 64 * i, read), i < c.kept);
      if (i < c.kept) {
        EXPECT_EQ(read, block);
      }
    }
  }
}

// A block the index cannot describe is left to the file.
TEST(KeptBlocks, BlocksOfNoLayoutAreNotKept) {
  const struct {
    const char* name;
    Bytes block;
    std::size_t head, tail;
  } cases[] = {
      {"data past 64 KiB", allocation(65'600, 65'570, 16, 0), 65'570, 16},
      {"padding of 1 KiB", allocation(2'048, 1'000, 16, 0), 1'000, 16},
      {"a trailer of 32 bytes", allocation(128, 64, 32, 0), 64, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptBlocks kept;
    auto parts = kept.parts(1);
    parts[0].keep(kept, 0, c.block, c.head, c.tail);
    kept.seal();
    EXPECT_EQ(kept.size(), 0u);
  }
}

// The check lets go of what it kept while others still read the file
// through it: no read may still be inside kept blocks that are gone, and
// every read gives the file's bytes, kept or not. Blocks near the largest
// kept, so that a reader spends its time copying one.
TEST(KeptBlocks, ReadsBesideTheCheckOutliveWhatItKept) {
  constexpr std::size_t kBlock = 60'000, kTail = 16, kBlocks = 8;
  Bytes file(kBlock * kBlocks);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(1 + i % 251);
  const MemorySource source(file);
  BorrowedSource reads(source);
  std::atomic<bool> done{false};
  std::atomic<bool> all_as_in_file{true};
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      Bytes read(kBlock);
      for (std::size_t i = t; !done.load(std::memory_order_relaxed); ++i) {
        const std::size_t at = (i % kBlocks) * kBlock;
        const bool same = reads.read_at(at, read).has_value() &&
                          std::equal(read.begin(), read.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        if (!same) all_as_in_file = false;
      }
    });
  }
  for (int round = 0; round < 400; ++round) {
    auto kept = std::make_unique<KeptBlocks>(std::size_t{1} << 20);
    auto parts = kept->parts(1);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      parts[0].keep(*kept, b * kBlock, std::span(file).subspan(b * kBlock, kBlock), kBlock - kTail, kTail);
    }
    kept->seal();
    ASSERT_EQ(kept->size(), kBlocks);
    reads.serve_kept(kept.get());
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
    reads.serve_kept(nullptr);
    kept.reset();
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(all_as_in_file);
}

}  // namespace
}  // namespace pst::check
