// Progress of a run on standard error, in one of three forms: lines for the
// application (--progress), a bar that redraws one line on a terminal, or
// nothing. Lines follow the protocol's grammar:
//
//   pst {op}: started
//   pst {op}: {stage} {done}/{total}
//   pst {op}: finished in {s} s
//
// A stage's first and last report always go out; between them at most a few
// lines a second, so a fast stage does not flood the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pst::engine {

enum class ProgressForm : std::uint8_t { none, lines, bar };

class Progress {
 public:
  Progress(std::string op, ProgressForm form);

  void started();
  void stage(std::string_view stage, std::uint64_t done, std::uint64_t total);
  void finished(std::chrono::steady_clock::duration elapsed);

  // How often a line may go out, at most.
  static constexpr std::chrono::milliseconds kInterval{250};

 private:
  void write(const std::string& text);

  std::string op_;
  ProgressForm form_;
  std::string last_stage_;
  std::chrono::steady_clock::time_point last_{};
  bool bar_shown_ = false;
};

// lines with --progress; a bar when standard error is a terminal; else none.
[[nodiscard]] ProgressForm progress_form(bool progress_option);

}  // namespace pst::engine
