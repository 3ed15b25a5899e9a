/*
 * Hands glibc's free heap pages back to the system and fixes its malloc thresholds. Callers trim
 * directly or ask a helper thread, which waits for two flags kept under one mutex; a step counter
 * decides when a long phase does so.
 */
#include "engine/copy/heap_memory.h"

#include <malloc.h>

#include <system_error>

namespace pst::engine {

void map_blocks_from(int bytes) {
  (void)::mallopt(M_MMAP_THRESHOLD, bytes);
  (void)::mallopt(M_TRIM_THRESHOLD, 2 * bytes);
}

void give_back_free_memory() { (void)::malloc_trim(0); }

GiveBackAside::GiveBackAside() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: `ask` gives back itself.
  }
}

GiveBackAside::~GiveBackAside() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void GiveBackAside::ask() {
  if (!thread_.joinable()) {
    give_back_free_memory();
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    asked_ = true;
  }
  changed_.notify_all();
}

void GiveBackAside::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return asked_ || stop_; });
    if (!asked_) return;
    // Cleared before unlocking, so an ask made during the trim sets it again and is served next,
    // even when a stop came with it.
    asked_ = false;
    lock.unlock();
    give_back_free_memory();
    lock.lock();
  }
}

void GiveBackEvery::at(std::uint64_t done) {
  // With a step of 100 and 250 done, a count back at 10 puts the next turn at 110 instead of 350.
  if (done < last_) next_ = done + step_;
  last_ = done;
  if (done < next_) return;
  if (aside_ != nullptr) {
    aside_->ask();
  } else {
    give_back_free_memory();
  }
  next_ = done + step_;
}

void settle_copy_memory() {
  map_blocks_from(128 << 10);
  give_back_free_memory();
}

}  // namespace pst::engine
