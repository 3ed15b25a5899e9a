// How the engine's phases set glibc's heap. Every thread allocates from an
// arena of its own, and glibc raises its threshold for mapping a block on
// its own to the largest block freed: after the writer's 1-2 MiB buffers,
// or one large message, later large buffers would sit in the heaps among
// small ones that outlive them, and resident memory would grow with the
// store. So a phase fixes the threshold, and gives back what an earlier
// phase left free.
#pragma once

#include <cstdint>

namespace pst::engine {

// From here a block of `bytes` or more is mapped on its own and unmapped
// when freed, and a heap's free top goes back beyond twice that.
void map_blocks_from(int bytes);

// What the heaps hold free goes back to the system.
void give_back_free_memory();

// What many threads free stays in their arenas, scattered among what they
// still hold, and over a long phase what they hold free but resident grows
// with the phase's length, not with what it holds live. So a phase gives it
// back each time it has done `step` more units of its work (messages, bytes
// read); a count that starts again, for a new step of the phase, starts the
// reckoning again.
class GiveBackEvery {
 public:
  explicit GiveBackEvery(std::uint64_t step) noexcept : step_(step), next_(step) {}
  void at(std::uint64_t done);

 private:
  std::uint64_t step_;
  std::uint64_t next_;
  std::uint64_t last_ = 0;
};

// How often a phase that copies, imports or exports messages gives back.
inline constexpr std::uint64_t kGiveBackMessages = 16384;

// Before a plan's messages are copied: blocks over glibc's default
// threshold mapped on their own, and what the planning freed given back.
void settle_copy_memory();

}  // namespace pst::engine
