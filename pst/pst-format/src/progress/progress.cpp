#include "pst/format/progress.h"

#include <cassert>
#include <utility>

namespace pst {
namespace {

struct Slot {
  ProgressSink sink;
  bool in_use = false;
};

thread_local Slot slot;

}  // namespace

void report_progress(std::string_view step, std::uint64_t done, std::uint64_t total) {
  Slot& s = slot;
  if (s.in_use || !s.sink) return;
  struct Mark {
    Slot& s;
    explicit Mark(Slot& slot) : s(slot) { s.in_use = true; }
    ~Mark() { s.in_use = false; }
  } mark(s);
  s.sink(step, done, total);
}

// The slot counts as in use while it is swapped, so that a sink whose
// destructor reports cannot reach the slot half-changed.
ProgressSink swap_sink(ProgressSink next) {
  assert(!slot.in_use && "a sink must not swap the slot it is called from");
  slot.in_use = true;
  ProgressSink previous = std::exchange(slot.sink, std::move(next));
  slot.in_use = false;
  return previous;
}

ProgressSink set_progress_sink(ProgressSink sink) { return swap_sink(std::move(sink)); }

void restore_progress_sink(ProgressSink previous) {
  ProgressSink dropped = swap_sink(std::move(previous));
  slot.in_use = true;
  dropped = nullptr;
  slot.in_use = false;
}

}  // namespace pst
