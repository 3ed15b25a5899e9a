// Progress of long operations, through a per-thread sink: the code doing the
// work reports to whatever its thread has installed, and needs no reference
// to whoever shows the progress. Reports go nowhere on a thread without a
// sink, and a sink never hears of work on another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace pst {

// Called with (step, done, total). An empty function is no sink.
using ProgressSink = std::function<void(std::string_view step, std::uint64_t done, std::uint64_t total)>;

// Delivers one report to this thread's sink. A report made from inside the
// sink itself is dropped. With no sink this is one thread-local look-up.
void report_progress(std::string_view step, std::uint64_t done, std::uint64_t total);

// Installs `sink` on this thread and hands back the one it replaces. Never
// called from inside a sink.
[[nodiscard]] ProgressSink set_progress_sink(ProgressSink sink);

// Puts a saved sink (or none) back and drops the one installed.
void restore_progress_sink(ProgressSink previous);

// Installs a sink for its lifetime and puts the previous one back when it
// ends, also when the work fails.
class ScopedProgressSink {
 public:
  explicit ScopedProgressSink(ProgressSink sink) : previous_(set_progress_sink(std::move(sink))) {}
  ~ScopedProgressSink() { restore_progress_sink(std::move(previous_)); }
  ScopedProgressSink(const ScopedProgressSink&) = delete;
  ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;

 private:
  ProgressSink previous_;
};

}  // namespace pst
