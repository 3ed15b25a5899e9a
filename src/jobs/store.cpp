/*
 * Keeps the finished jobs across restarts in jobs.json in the data folder. `save_jobs` copies the
 * last finished jobs with shortened reports, turns them into text, writes that to a temporary file
 * and renames it over the old one. `load_jobs` takes the way back through `parse_job_file`, which
 * accepts a file whole or not at all. Both give up silently, so a failed load leaves the list in
 * memory as it was. `load_jobs` replaces that list, so it has to come before jobs are added.
 */
#include "jobs/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include "commands/args.h"
#include "commands/data_dir.h"
#include "jobs/jobs.h"
#include "jobs/protocol.h"
#include "quellbox/json_text.h"

namespace quellbox::jobs {
namespace {

using Json = nlohmann::json;

// The array, a job, then a report nested as deep as an engine's may be.
constexpr std::size_t kJobFileDepth = kMaxReportDepth + 2;

// The names `read_job` looks up; only these are watched for repeats. A member read there but not
// listed here could come twice, and the last value would win.
constexpr std::array<std::string_view, 13> kMembers = {"id",          "op",     "title", "outputs",   "status",
                                                       "stage",       "done",   "total", "queued_at", "started_at",
                                                       "finished_at", "report", "error"};

std::optional<std::uint64_t> read_u64(const Json& value) {
  return commands::unsigned_value(value, std::numeric_limits<std::uint64_t>::max());
}

// The texts of `to_string` are the file's format. Waiting and running are accepted as well: such a
// job does not spoil the file, `load_jobs` only drops it.
std::optional<JobStatus> read_status(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  using S = JobStatus;
  for (S s : {S::waiting, S::running, S::passed, S::warnings, S::incomplete, S::failed, S::cancelled}) {
    if (value.get_ref<const std::string&>() == to_string(s)) return s;
  }
  return std::nullopt;
}

// One element by the reading rules; repeats were refused while parsing.
std::optional<Job> read_job(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  Job job;
  const auto member = [&](std::string_view name) -> const Json* {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  };
  const auto required_u64 = [&](std::string_view name, std::uint64_t& out) {
    const Json* v = member(name);
    if (v == nullptr) return false;
    auto n = read_u64(*v);
    if (!n) return false;
    out = *n;
    return true;
  };
  const auto required_text = [&](std::string_view name, std::string& out) {
    const Json* v = member(name);
    if (v == nullptr || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  const auto optional_text = [&](std::string_view name, std::optional<std::string>& out) {
    const Json* v = member(name);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  const auto optional_u64 = [&](std::string_view name, std::optional<std::uint64_t>& out) {
    const Json* v = member(name);
    if (v == nullptr || v->is_null()) return true;
    out = read_u64(*v);
    return out.has_value();
  };

  if (!required_u64("id", job.id) || !required_text("op", job.op) || !required_text("title", job.title)) {
    return std::nullopt;
  }
  const Json* outputs = member("outputs");
  if (outputs == nullptr || !outputs->is_array()) return std::nullopt;
  for (const Json& item : *outputs) {
    if (!item.is_string()) return std::nullopt;
    job.outputs.push_back(item.get<std::string>());
  }
  const Json* status = member("status");
  if (status == nullptr) return std::nullopt;
  auto s = read_status(*status);
  if (!s) return std::nullopt;
  job.status = *s;
  if (!required_u64("done", job.done) || !required_u64("total", job.total) ||
      !required_u64("queued_at", job.queued_at)) {
    return std::nullopt;
  }
  if (!optional_text("stage", job.stage) || !optional_text("error", job.error) ||
      !optional_u64("started_at", job.started_at) || !optional_u64("finished_at", job.finished_at)) {
    return std::nullopt;
  }
  if (const Json* report = member("report"); report != nullptr && !report->is_null()) job.report = *report;
  return job;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a pipe without a writer; the fstat
  // below then turns away everything but a regular file. It asks the descriptor, not the path, so
  // the file tested is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= kJobFileLimit) {
    std::string bytes;
    char buffer[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // A file that grows while it is read is held to the same limit.
      if (bytes.size() > kJobFileLimit) {
        ok = false;
        break;
      }
    }
    if (ok) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

// Creates a temporary file new beside `file` (never through a link, never
// over a file that is there) and writes `bytes` to it, flushed to disk.
// Answers its name, or none with nothing left behind.
std::optional<std::filesystem::path> write_temporary(const std::filesystem::path& file, std::string_view bytes) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::filesystem::path path;
  int fd = -1;
  // Only a name already taken is worth another random one; any other error ends the attempt at
  // once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    path = file;
    path += "." + std::to_string(random()) + ".tmp";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::nullopt;
  }
  if (fd < 0) return std::nullopt;
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Before the rename in `save_jobs`: otherwise a crash could leave the final name on a file whose
  // data never reached the disk. A failed close counts as a failed write too.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::optional<std::vector<Job>> parse_job_file(std::string_view text) {
  // The members of each job are watched as they are parsed: a parsed object
  // keeps a repeated name once, so a repeat can only be seen here.
  struct Container {
    bool object;
    std::set<std::string> names;
  };
  std::vector<Container> open;
  std::size_t depth = 0;
  bool refused = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // The list is depth 1, a job 2, its report 3 and on. A report nested 127 deep reaches 129
        // and passes; one level more gives 130 and refuses the file.
        if (++depth > kJobFileDepth) refused = true;
        if (depth <= kJobFileDepth) open.push_back({event == E::object_start, {}});
        break;
      case E::object_end:
      case E::array_end:
        if (depth <= kJobFileDepth && !open.empty()) open.pop_back();
        --depth;
        break;
      case E::key:
        // Depth 2 is a job's own member: {"id":1,"id":2} refuses the file, while names inside a
        // report are not checked.
        if (depth == 2 && open.size() == 2 && open.back().object && parsed.is_string()) {
          const auto& name = parsed.get_ref<const std::string&>();
          bool ours = std::find(kMembers.begin(), kMembers.end(), name) != kMembers.end();
          if (ours && !open.back().names.insert(name).second) refused = true;
        }
        break;
      case E::value: break;
    }
    return !refused;
  };
  Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  // Without exceptions a syntax error shows as a discarded value. An empty array is a valid file
  // with no jobs.
  if (refused || value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<Job> jobs;
  jobs.reserve(value.size());
  for (const Json& element : value) {
    auto job = read_job(element);
    if (!job) return std::nullopt;
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

// Works on its own copy and cuts only named parts; a report that is no object passes through as it
// is.
Json shorten_report(Json report) {
  if (!report.is_object()) return report;
  report.erase("details");
  for (const char* notes : {"warnings", "errors"}) {
    auto it = report.find(notes);
    if (it != report.end() && it->is_array() && it->size() > kStoredNotes) {
      it->erase(it->begin() + static_cast<std::ptrdiff_t>(kStoredNotes), it->end());
    }
  }
  if (auto outputs = report.find("outputs"); outputs != report.end() && outputs->is_array()) {
    for (Json& item : *outputs) {
      if (item.is_object()) item.erase("folders");
    }
  }
  return report;
}

// Takes the list under the caller's lock: `finished` points into it until the copies are made.
std::vector<Job> stored_jobs(const std::vector<Job>& list) {
  std::vector<const Job*> finished;
  for (const Job& job : list) {
    if (is_finished(job.status)) finished.push_back(&job);
  }
  // The last in list order are kept. With a limit of 100, say, 103 finished jobs give a skip of 3;
  // with 100 or fewer it is 0, and the test keeps the unsigned subtraction from wrapping.
  std::size_t skip = finished.size() > kStoredJobs ? finished.size() - kStoredJobs : 0;
  std::vector<Job> out;
  out.reserve(finished.size() - skip);
  for (std::size_t i = skip; i < finished.size(); ++i) {
    Job copy = *finished[i];
    if (copy.report) copy.report = shorten_report(std::move(*copy.report));
    out.push_back(std::move(copy));
  }
  return out;
}

std::string job_file_text(const std::vector<Job>& jobs) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Job& job : jobs) array.push_back(to_json(job));
  return json_text(array);
}

void load_jobs(Jobs& jobs, commands::App& app) {
  auto dir = commands::data_dir(app);
  if (!dir) return;
  auto text = read_whole(*dir / "jobs.json");
  if (!text) return;
  auto read = parse_job_file(*text);
  if (!read) return;
  std::uint64_t largest = 0;
  std::vector<Job> finished;
  for (Job& job : *read) {
    // Taken over every job in the file, also those dropped next: with job 3 finished and job 7
    // waiting, `next_id` becomes 7 and only job 3 stays.
    largest = std::max(largest, job.id);
    if (is_finished(job.status)) finished.push_back(std::move(job));
  }
  auto list = jobs.lock();
  list->next_id = largest;
  list->jobs = std::move(finished);
}

void save_jobs(Jobs& jobs, commands::App& app) {
  auto dir = commands::data_dir(app);
  if (!dir) return;
  // Held from before the copy until after the rename. With the copy taken first, a slower save
  // could put its older list over a newer one.
  std::lock_guard one_at_a_time(jobs.save_mutex);
  std::vector<Job> kept;
  {
    auto list = jobs.lock();
    kept = stored_jobs(list->jobs);
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  const std::string text = job_file_text(kept);
  const auto file = *dir / "jobs.json";
  const auto temporary = write_temporary(file, text);
  if (!temporary) return;
  // The rename swaps the whole file in one step, so a reader finds the old text or the new, never
  // part of one.
  if (::rename(temporary->c_str(), file.c_str()) != 0) {
    ::unlink(temporary->c_str());
    return;
  }
  // Flushes the folder entry, so the rename itself outlasts a crash. Its result is not used: the
  // new file is in place already.
  if (const int folder = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

}  // namespace quellbox::jobs
