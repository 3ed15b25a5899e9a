// Giving back beside a phase: what was freed goes back to the system by the
// time the aside ends, however often it was asked, from however many threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "engine/copy/heap_memory.h"

namespace pst::engine {
namespace {

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(GiveBackAside, WhatWasFreedIsGivenBackByItsEnd) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps what is freed itself";
#else
  constexpr std::size_t kBlock = 16 << 10;
  constexpr std::size_t kBlocks = 4096;  // 64 MiB
  map_blocks_from(1 << 20);
  // Every other block freed: the heap's top stays held, so only a give
  // back returns the free ones in between.
  std::vector<std::unique_ptr<char[]> > blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::fill_n(blocks.back().get(), kBlock, static_cast<char>(i));
  }
  for (std::size_t i = 0; i < kBlocks; i += 2) blocks[i].reset();
  const std::uint64_t before = resident_bytes();
  {
    GiveBackAside aside;
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
      askers.emplace_back([&] {
        for (int k = 0; k < 50; ++k) aside.ask();
      });
    }
    for (std::thread& t : askers) t.join();
  }
  EXPECT_LT(resident_bytes() + kBlocks / 4 * kBlock, before);
  blocks.clear();
  settle_copy_memory();
#endif
}

}  // namespace
}  // namespace pst::engine
