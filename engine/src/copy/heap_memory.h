// How the engine's phases set glibc's heap. Every thread allocates from an
// arena of its own, and glibc raises its threshold for mapping a block on
// its own to the largest block freed: after the writer's 1-2 MiB buffers,
// or one large message, later large buffers would sit in the heaps among
// small ones that outlive them, and resident memory would grow with the
// store. So a phase fixes the threshold, and gives back what an earlier
// phase left free.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace pst::engine {

// From here a block of `bytes` or more is mapped on its own and unmapped
// when freed, and a heap's free top goes back beyond twice that.
void map_blocks_from(int bytes);

// What the heaps hold free goes back to the system.
void give_back_free_memory();

// Giving back costs the thread that does it a system call for each stretch
// of free pages among the heaps, and every core the process runs on a flush
// of its address cache for each: tens of milliseconds for a copy's heaps,
// and several hundred on a loaded machine, where the other cores answer
// late. A phase whose thread sets its pace (the writer's, the hash's) asks
// for it here and goes on; a thread of its own gives back meanwhile. Asked
// again while it runs, it runs once more after. Without a thread to be had,
// asking gives back at once. Its end waits for the run asked for last.
class GiveBackAside {
 public:
  GiveBackAside();
  ~GiveBackAside();
  GiveBackAside(const GiveBackAside&) = delete;
  GiveBackAside& operator=(const GiveBackAside&) = delete;

  void ask();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest exists
};

// What many threads free stays in their arenas, scattered among what they
// still hold, and over a long phase what they hold free but resident grows
// with the phase's length, not with what it holds live. So a phase gives it
// back each time it has done `step` more units of its work (messages, bytes
// read), on `aside`'s thread when there is one; a count that starts again,
// for a new step of the phase, starts the reckoning again.
class GiveBackEvery {
 public:
  explicit GiveBackEvery(std::uint64_t step, GiveBackAside* aside = nullptr) noexcept
      : step_(step), next_(step), aside_(aside) {}
  void at(std::uint64_t done);

 private:
  std::uint64_t step_;
  std::uint64_t next_;
  std::uint64_t last_ = 0;
  GiveBackAside* aside_;
};

// How often a phase that copies, imports or exports messages gives back.
inline constexpr std::uint64_t kGiveBackMessages = 16384;

// Before a plan's messages are copied: blocks over glibc's default
// threshold mapped on their own, and what the planning freed given back.
void settle_copy_memory();

}  // namespace pst::engine
