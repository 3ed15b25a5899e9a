#include "engine/copy/heap_memory.h"

#include <malloc.h>

namespace pst::engine {

void map_blocks_from(int bytes) {
  (void)::mallopt(M_MMAP_THRESHOLD, bytes);
  (void)::mallopt(M_TRIM_THRESHOLD, 2 * bytes);
}

void give_back_free_memory() { (void)::malloc_trim(0); }

void GiveBackEvery::at(std::uint64_t done) {
  if (done < last_) next_ = done + step_;
  last_ = done;
  if (done < next_) return;
  give_back_free_memory();
  next_ = done + step_;
}

void settle_copy_memory() {
  map_blocks_from(128 << 10);
  give_back_free_memory();
}

}  // namespace pst::engine
