/*
 * Runs the engine as a child process and turns its two output streams into a result. One thread
 * collects standard output, which parse_report can read as JSON, and another cuts standard error
 * into lines and passes them through a channel. The calling thread takes those lines, hands them
 * to the line handler, watches the stop flag and waits for the exit. Both threads are joined
 * before the result is returned, so it holds all they gathered.
 */
#include "jobs/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "quellbox/process.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quellbox::jobs {
namespace {

using support::is_utf8;
using Failure = tl::unexpected<std::string>;

// The size of one read and not a limit on a line: a longer line collects in `pending` over several
// reads.
constexpr std::size_t kStderrBuffer = 8192;
// The pause between looks at the lines, the stop flag and the child, so a stop can take about this
// long to be noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(80);

// An unbounded channel of lines from the standard error thread.
class LineChannel {
 public:
  void send(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Takes the whole queue in one exchange, so the lock is free again before the caller handles the
  // lines.
  std::deque<std::string> take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// A read interrupted by a signal is repeated; otherwise it would look like an error and end the
// stream early.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::string read_engine_stdout(Fd pipe) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read_some(pipe.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // the end, or a read error: what came so far is the text
    text.append(buffer, static_cast<std::size_t>(n));
  }
  pipe.reset();
  // Text that is not UTF-8 becomes empty, which parse_report then answers with no report.
  if (!is_utf8(text)) return {};
  return text;
}

void pump_engine_stderr_lines(Fd pipe, const std::shared_ptr<LineChannel>& channel) {
  std::string pending;
  char buffer[kStderrBuffer];
  // A line as it ends; false once a line is not UTF-8.
  const auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_utf8(line)) return false;
    channel->send(std::move(line));
    return true;
  };
  bool going = true;
  while (going) {
    ssize_t n = read_some(pipe.get(), buffer, sizeof buffer);
    if (n <= 0) {
      // The last line may lack its line feed and is still delivered.
      if (!pending.empty()) (void)deliver(std::move(pending));
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // With "a\nb\nc" pending, "a" and "b" are delivered and "c" waits for the next read.
    for (std::size_t at; (at = pending.find('\n', start)) != std::string::npos; start = at + 1) {
      if (!deliver(pending.substr(start, at - start))) {
        going = false;
        break;
      }
    }
    pending.erase(0, start);
  }
  pipe.reset();
  channel->close();
}

// Accepts one leading "+", then digits alone; "" and "+" are refused. `out` is written only on
// success.
bool parse_digits(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: after 1844674407370955161 a 5 still fits
    // in 64 bits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// A malformed count becomes 0, so the progress line still gives its stage.
std::uint64_t count_of(std::string_view text) {
  std::uint64_t value = 0;
  return parse_digits(text, value) ? value : 0;
}

}  // namespace

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string progress_prefix(const Args& args) { return "pst " + (args.empty() ? std::string() : args.front()) + ": "; }

// A line without the prefix is kept as a message. One with the prefix is never kept: it gives
// progress, or nothing when it marks the start or the end or has no blank.
std::optional<Progress> read_engine_line(std::string_view prefix, std::string line, std::vector<std::string>& kept) {
  if (line.size() < prefix.size() || std::string_view(line).substr(0, prefix.size()) != prefix) {
    kept.push_back(std::move(line));
    return std::nullopt;
  }
  std::string_view rest = std::string_view(line).substr(prefix.size());
  if (rest == "started" || rest.substr(0, 11) == "finished in") return std::nullopt;
  // The last blank divides the line, so a stage may hold blanks itself: "reading items 3/10" gives
  // stage "reading items", 3 and 10.
  auto blank = rest.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  Progress progress;
  progress.stage = std::string(rest.substr(0, blank));
  std::string_view counts = rest.substr(blank + 1);
  auto slash = counts.find('/');
  progress.done = count_of(counts.substr(0, slash));
  // Without a slash the whole word is the done count and the total is 0: "reading 7" gives 7 and
  // 0.
  progress.total = slash == std::string_view::npos ? 0 : count_of(counts.substr(slash + 1));
  return progress;
}

// With a limit of 2, "[[1]]" is parsed and "[[[1]]]" is refused. too_deep is never reset, so later
// closing brackets cannot make the text acceptable again.
std::optional<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool too_deep = false;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      if (++depth > max_depth) too_deep = true;
    } else if (event == E::object_end || event == E::array_end) {
      --depth;
    }
    // Past the limit nothing is kept, so a hostile depth costs no memory.
    return !too_deep;
  };
  // Without exceptions a syntax error comes back as a discarded value, which the next line turns
  // into none.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> parse_report(std::string_view text) {
  return parse_bounded(support::trim_white_space(text), kMaxReportDepth);
}

tl::expected<RunResult, std::string> run_engine(const std::filesystem::path& engine, const Args& args,
                                                const std::optional<Unlock>& unlock, const StopFlag& stop,
                                                const LineHandler& on_line) {
  // An unlock without passwords counts as none: the engine then reads from the null device and
  // gets no password options.
  const bool with_passwords = unlock && !unlock->passwords.empty();
  const Args argv = with_password_args(args, with_passwords ? unlock : std::nullopt);
  auto started =
      ChildProcess::spawn(engine, argv, with_passwords ? ChildProcess::Input::pipe : ChildProcess::Input::null_device);
  if (!started) return Failure("The engine could not start: " + started.error());
  ChildProcess child = std::move(*started);

  Fd out = child.take_stdout();
  Fd err = child.take_stderr();
  if (!out || !err) return Failure(std::string("no engine output"));

  // The readers start before the passwords are written, so an engine that
  // talks on standard error before it reads its input cannot stall both.
  auto channel = std::make_shared<LineChannel>();
  auto stdout_text = std::make_shared<std::string>();
  std::thread stdout_thread, stderr_thread;
  // On an early end the engine is left alone and the readers finish on
  // their own when its pipes close; what they fill is shared with them.
  struct Readers {
    std::thread& a;
    std::thread& b;
    ~Readers() {
      if (a.joinable()) a.detach();
      if (b.joinable()) b.detach();
    }
  } readers{stdout_thread, stderr_thread};
  // Each pipe has its own reader, because an engine blocked on one full pipe would never finish
  // the other.
  stdout_thread = std::thread(
      [stdout_text, pipe = std::move(out)]() mutable { *stdout_text = read_engine_stdout(std::move(pipe)); });
  stderr_thread =
      std::thread([channel, pipe = std::move(err)]() mutable { pump_engine_stderr_lines(std::move(pipe), channel); });

  if (with_passwords) {
    Fd in = child.take_stdin();
    if (!in) return Failure(std::string("no engine input"));
    std::string buffer;
    for (const auto& password : unlock->passwords) {
      buffer += password;
      buffer += '\n';
    }
    Outcome<> written = write_to_pipe(in.get(), buffer);
    // Closing the pipe ends the engine's input; a reader waiting for more passwords would
    // otherwise wait on.
    in.reset();
    // The copy is wiped: a password lives no longer than it must.
    std::fill(buffer.begin(), buffer.end(), '\0');
    if (!written) return Failure("The engine could not start: " + written.error());
  }

  RunResult result;
  const std::string prefix = progress_prefix(args);
  // Runs on the calling thread, so the handler can add to result.kept without a lock.
  const auto drain = [&] {
    for (auto& line : channel->take_all()) on_line(prefix, std::move(line), result.kept);
  };
  for (;;) {
    drain();
    // The kill is sent once. The loop then goes on until try_wait reports the exit, so a stopped
    // run also ends with an exit code. A null flag means the run cannot be stopped.
    if (stop && stop->load() && !result.killed) {
      (void)child.kill_group();
      result.killed = true;
    }
    auto state = child.try_wait();
    if (!state) return Failure(state.error());
    if (*state) {
      result.exit_code = **state;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Joined before the last drain, so lines sent after the loop's final look are not lost.
  stderr_thread.join();
  drain();
  stdout_thread.join();
  // The reader has ended, so the text can be moved without a lock.
  result.stdout_text = std::move(*stdout_text);
  return result;
}

}  // namespace quellbox::jobs
