/*
 * Collects what a run met and did, derives one status from it, and renders the whole as JSON or as
 * lines for a person. The status is not stored: each rendering works it out from the errors,
 * checks and warnings held at that moment. Both JSON forms share one builder and part ways at the
 * streamed list, which to_json gathers into a copy of the details and write_json emits item by
 * item through a buffer. The streaming writer relies on object members coming in key order.
 */
#include "engine/run/run_report.h"

#include <span>

#include "support/json.h"
#include "support/path_json.h"

namespace pst::engine {
namespace {

using Json = nlohmann::json;

Json issue_json(const Issue& issue) {
  // The code has a member of its own, so the message goes in without it; "item" is added only when
  // the issue has one.
  Json out = {{"code", issue.code}, {"message", std::string(issue_message(issue))}};
  if (issue.item) support::put_path(out, "item", *issue.item);
  return out;
}

Json folder_json(const Folder& folder) {
  Json children = Json::array();
  for (const Folder& child : folder.folders) children.push_back(folder_json(child));
  return {{"nid", folder.nid},
          {"name", folder.name},
          {"items", folder.items},
          {"unread", folder.unread},
          {"folders", std::move(children)}};
}

template <class T, class F>
Json array_of(const std::vector<T>& items, F f) {
  // Made an array at once: a default Json is null, and an empty list would come out as null
  // instead of [].
  Json out = Json::array();
  for (const T& item : items) out.push_back(f(item));
  return out;
}

}  // namespace

void RunReport::error(std::string_view code, std::string message, std::optional<std::string> item) {
  errors.push_back({std::string(code), std::move(message), std::move(item)});
}

void RunReport::warning(std::string_view code, std::string message, std::optional<std::string> item) {
  warnings.push_back({std::string(code), std::move(message), std::move(item)});
}

void RunReport::check(std::string name, bool passed, std::string detail) {
  checks.push_back({std::move(name), true, passed, std::move(detail)});
}

void RunReport::check_not_run(std::string name, std::string detail) {
  checks.push_back({std::move(name), false, false, std::move(detail)});
}

RunStatus run_status(const RunReport& report) noexcept {
  if (!report.errors.empty()) return RunStatus::failed;
  for (const CheckRecord& check : report.checks) {
    // Tested before `passed`, because check_not_run records `passed` as false too and would
    // otherwise count as a failure.
    if (!check.ran) return RunStatus::incomplete;
    if (!check.passed) return RunStatus::failed;
  }
  return report.warnings.empty() ? RunStatus::passed : RunStatus::warnings;
}

std::string_view to_string(RunStatus status) noexcept {
  switch (status) {
    case RunStatus::passed: return "passed";
    case RunStatus::warnings: return "warnings";
    case RunStatus::incomplete: return "incomplete";
    case RunStatus::failed: return "failed";
  }
  // Reached only by a value outside the enumerators, which reads as a failure here and gives 1 in
  // exit_code.
  return "failed";
}

int exit_code(RunStatus status) noexcept {
  switch (status) {
    case RunStatus::passed: return 0;
    case RunStatus::warnings: return 3;
    case RunStatus::incomplete: return 4;
    case RunStatus::failed: return 1;
  }
  return 1;
}

namespace {

// `details` comes by value: to_json moves in its copy with the list already filled, while
// write_json passes one without the list and adds it while writing.
Json report_json(const RunReport& report, Json details) {
  const Counts& c = report.counts;
  return {
      {"op", report.op},
      {"engine_version", QUELLBOX_VERSION},
      {"status", to_string(run_status(report))},
      {"elapsed_ms", report.elapsed_ms},
      {"dry_run", report.dry_run},
      {"inputs", array_of(report.inputs,
                          [](const InputRecord& in) {
                            Json record = {{"size_bytes", in.size_bytes}};
                            support::put_path(record, "path", in.path);
                            return record;
                          })},
      {"errors", array_of(report.errors, issue_json)},
      {"warnings", array_of(report.warnings, issue_json)},
      {"counts",
       {{"input_items", c.input_items},
        {"output_items", c.output_items},
        {"recovered", c.recovered},
        {"removed", c.removed},
        {"duplicates", c.duplicates},
        {"skipped", c.skipped},
        {"failed", c.failed}}},
      {"outputs", array_of(report.outputs,
                           [](const OutputRecord& out) {
                             Json record = {{"size_bytes", out.size_bytes},
                                            {"message_count", out.message_count},
                                            {"sha256", out.sha256},
                                            {"folders", array_of(out.folders, folder_json)}};
                             support::put_path(record, "path", out.path);
                             return record;
                           })},
      {"checks",
       array_of(
           report.checks,
           [](const CheckRecord& check) {
             return Json{{"name", check.name}, {"ran", check.ran}, {"passed", check.passed}, {"detail", check.detail}};
           })},
      {"details", std::move(details)},
  };
}

// Writes what it is given through a buffer of its own; remembers a failure.
class Output {
 public:
  // The extra 4096 bytes let a text just under the flush mark take a short append without
  // reallocating.
  explicit Output(std::FILE* to) : to_(to) { buffer_.reserve(kFlushAt + 4096); }
  std::string& text() { return buffer_; }
  void flush_if_full() {
    if (buffer_.size() >= kFlushAt) flush();
  }
  bool flush() {
    // A short write clears ok_ for good, yet the buffer is emptied either way, so later text is
    // still taken and the failure shows in the last flush().
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), to_) != buffer_.size()) ok_ = false;
    buffer_.clear();
    return ok_;
  }

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  std::FILE* to_;
  std::string buffer_;
  bool ok_ = true;
};

// `value` as dump() writes it, with the streamed list as a member of the
// object at `path` (the keys down from `value`), in its place by key.
void write_value(Output& out, const Json& value, const StreamedDetail* streamed, std::span<const std::string> path) {
  if (!streamed || !value.is_object()) {
    out.text() += support::json_text(value);
    return;
  }
  const bool here = path.empty();
  // On the levels above the target object `placed` starts true, so the list is written only where
  // `path` has run out.
  bool placed = !here, first = true;
  auto member = [&](const std::string& key) {
    if (!first) out.text() += ',';
    first = false;
    out.text() += support::json_text(Json(key));
    out.text() += ':';
  };
  auto place = [&] {
    member(streamed->key);
    out.text() += '[';
    bool first_item = true;
    // Each item becomes text and is let go, with a flush check after it, so the buffer holds about
    // 64 KiB plus the item at hand.
    streamed->each([&](const Json& item) {
      if (!first_item) out.text() += ',';
      first_item = false;
      out.text() += support::json_text(item);
      out.flush_if_full();
    });
    out.text() += ']';
    placed = true;
  };
  out.text() += '{';
  for (const auto& [key, child] : value.items()) {
    // Keys come sorted, so the list goes in before the first key not below its own: for
    // "messages", the order is "folders", the list, "notes". A member already under the list's key
    // is left out, just as to_json overwrites it.
    if (!placed && key >= streamed->key) {
      place();
      if (key == streamed->key) continue;  // the streamed list stands for it
    }
    member(key);
    if (!here && key == path.front()) {
      write_value(out, child, streamed, path.subspan(1));
    } else {
      out.text() += support::json_text(child);
    }
    out.flush_if_full();
  }
  // Needed when every key sorts before the list's, or the object is empty.
  if (!placed) place();
  out.text() += '}';
}

}  // namespace

Json to_json(const RunReport& report) {
  Json details = report.details;
  if (report.streamed) {
    Json list = Json::array();
    report.streamed->each([&](const Json& item) { list.push_back(item); });
    Json* at = &details;
    // Each step goes one object deeper: `within` {"a", "b"} ends at details["a"]["b"], where the
    // list is then set.
    for (const std::string& key : report.streamed->within) at = &(*at)[key];
    (*at)[report.streamed->key] = std::move(list);
  }
  return report_json(report, std::move(details));
}

bool write_json(const RunReport& report, std::FILE* to) {
  Output out(to);
  std::vector<std::string> path;
  if (report.streamed) {
    // The walk starts at the whole report, not at its details, so "details" leads the path.
    path.push_back("details");
    path.insert(path.end(), report.streamed->within.begin(), report.streamed->within.end());
  }
  write_value(out, report_json(report, report.details), report.streamed ? &*report.streamed : nullptr, path);
  out.text() += '\n';
  // fwrite may leave bytes in the stream's own buffer, so a full disk can show as late as fflush.
  // The stream is left open for the caller.
  return out.flush() && std::fflush(to) == 0;
}

std::string_view issue_message(const Issue& issue) noexcept {
  std::string_view text = issue.message;
  // Loops because the code may stand in front more than once: "PST-E002: PST-E002: cannot read"
  // loses 10 characters twice. An empty code would match any text, so it is ruled out first. The
  // result is a view into issue.message and must not outlive it.
  while (!issue.code.empty() && text.starts_with(issue.code) && text.substr(issue.code.size()).starts_with(": ")) {
    text.remove_prefix(issue.code.size() + 2);
  }
  return text;
}

// 0 takes the plural: "0 messages".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string human_summary(const RunReport& report) {
  const RunStatus status = run_status(report);
  std::string text = "pst " + report.op + ": " + std::string(to_string(status));
  if (report.dry_run) text += " (dry run: nothing written)";
  text += "\n";
  if (report.counts.input_items || report.counts.output_items) {
    text += "  messages: " + std::to_string(report.counts.input_items) + " read";
    // A scan or a count writes nothing and says nothing of writing.
    if (report.dry_run) {
      text += ", " + std::to_string(report.counts.output_items) + " would be written";
    } else if (report.counts.output_items || !report.outputs.empty()) {
      // A scan of 12 messages gives just "12 read"; once an output is recorded, even an empty one
      // adds ", 0 written".
      text += ", " + std::to_string(report.counts.output_items) + " written";
    }
    text += "\n";
  }
  for (const std::string& line : report.summary) text += "  " + line + "\n";
  for (const OutputRecord& out : report.outputs) {
    text += "  output: " + out.path + " (" + counted(out.message_count, "message", "messages") + ", " +
            counted(out.size_bytes, "byte", "bytes") + ")\n";
  }
  for (const CheckRecord& check : report.checks) {
    text += "  check " + check.name + ": " +
            (!check.ran     ? "not run"
             : check.passed ? "passed"
                            : "FAILED") +
            (check.detail.empty() ? "" : " (" + check.detail + ")") + "\n";
  }
  auto issue_line = [&](std::string_view kind, const Issue& issue) {
    text += "  " + std::string(kind) + " " + issue.code + ": " + std::string(issue_message(issue)) +
            (issue.item ? " (" + *issue.item + ")" : "") + "\n";
  };
  for (const Issue& issue : report.errors) issue_line("error", issue);
  for (const Issue& issue : report.warnings) issue_line("warning", issue);
  return text;
}

}  // namespace pst::engine
