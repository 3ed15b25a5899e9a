/*
 * Writes a run's progress to standard error, flushed at each write, in the form fixed at
 * construction. `stage` remembers the last stage and time it wrote to hold back reports that come
 * too fast, and `finished` clears a bar that was drawn.
 */
#include "engine/run/progress.h"

#include <unistd.h>

#include <cstdio>

namespace pst::engine {

Progress::Progress(std::string op, ProgressForm form) : op_(std::move(op)), form_(form) {}

void Progress::write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Progress::started() {
  if (form_ == ProgressForm::lines) write("pst " + op_ + ": started\n");
}

void Progress::stage(std::string_view stage, std::uint64_t done, std::uint64_t total) {
  if (form_ == ProgressForm::none) return;
  const auto now = std::chrono::steady_clock::now();
  const bool new_stage = stage != last_stage_;
  // A total of 0 gives no end to reach; without this test every such report would count as last
  // and skip the time limit.
  const bool last = total != 0 && done >= total;
  if (!new_stage && !last && now - last_ < kInterval) return;
  last_stage_ = std::string(stage);
  last_ = now;
  if (form_ == ProgressForm::lines) {
    write("pst " + op_ + ": " + last_stage_ + " " + std::to_string(done) + "/" + std::to_string(total) + "\n");
    return;
  }
  constexpr int kWidth = 30;
  // Capped at full width, since a negative count of spaces would become a huge string length. 45
  // of 60 gives 22 marks and 8 spaces.
  const int filled = total == 0 ? 0 : static_cast<int>((done >= total ? 1.0 : double(done) / double(total)) * kWidth);
  // Back to the line's start and erase it, so a shorter text leaves no remains.
  std::string bar = "\r\x1b[2K" + op_ + ": " + last_stage_ + " [" + std::string(filled, '#') +
                    std::string(kWidth - filled, ' ') + "] ";
  bar += total == 0 ? std::to_string(done) : std::to_string(done * 100 / total) + "%";
  write(bar);
  bar_shown_ = true;
}

void Progress::finished(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  if (form_ == ProgressForm::lines) write("pst " + op_ + ": finished in " + text + " s\n");
  if (form_ == ProgressForm::bar && bar_shown_) write("\r\x1b[2K");
}

ProgressForm progress_form(bool progress_option) {
  if (progress_option) return ProgressForm::lines;
  return isatty(STDERR_FILENO) ? ProgressForm::bar : ProgressForm::none;
}

}  // namespace pst::engine
