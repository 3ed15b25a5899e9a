// The viewer on a large file: from `view_open` to the first page of a
// folder of 100,000 messages, and one `view_search` over the whole file,
// each beside `lspst` listing the same file in the same run. The commands
// go through the guard and the dispatcher on the test desktop, as the page
// calls them.
//
// Targets: the first page in at most a fifth of lspst's time, the search in
// at most lspst's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "commands/app.h"
#include "commands/dispatcher.h"
#include "commands/guard.h"
#include "pstb/store.h"
#include "quellbox/test/test_desktop.h"

extern char** environ;

namespace {

using namespace quellbox;
using Reply = Outcome<commands::Answer>;

constexpr int kMessages = 100'000;

struct LargeFile {
  std::filesystem::path dir;
  std::string path;
  std::uint32_t folder = 0;

  LargeFile() {
    std::string name = (std::filesystem::temp_directory_path() / "quellbox-viewer-bench-XXXXXX").string();
    dir = ::mkdtemp(name.data());
    path = (dir / "large.pst").string();
    pstb::FileSink sink(path);
    pstb::NdbWriter writer(pstb::Layout::Unicode512,
                           pstb::WriterOptions{.crypt = pstb::Crypt::Permute, .keep_map = false}, sink);
    pstb::Store store;
    store.name = "Benchmark store";
    pstb::StoreWriter stores(writer, store);
    const std::uint32_t top = stores.map().ipm_subtree;
    stores.set_wastebasket(stores.add_folder(top, pstb::Folder{.name = "Deleted Items"}));
    folder = stores.add_folder(top, pstb::Folder{.name = "Archive"});
    const std::uint32_t small = stores.add_folder(top, pstb::Folder{.name = "Small"});
    for (int i = 0; i < kMessages + 1000; ++i) {
      pstb::Message m;
      m.subject = "Message " + std::to_string(i) + " about the quarterly report";
      m.sender = {.name = "Sender " + std::to_string(i % 97), .address = "sender@example.com"};
      m.delivery_time = pstb::filetime_from_unix(1600000000 + static_cast<std::int64_t>(i) * 60);
      m.submit_time = m.delivery_time;
      m.body = "A short body of message " + std::to_string(i) + ".";
      stores.add_message(i < kMessages ? folder : small, m);
    }
    stores.finish();
    (void)writer.finish();
  }
  ~LargeFile() { std::filesystem::remove_all(dir); }
};

const LargeFile& large_file() {
  static const LargeFile file;
  return file;
}

// One call through the guard and the dispatcher, waited for on this thread.
Reply call(commands::App& app, test::TestDesktop& desk, std::string name, commands::Json args) {
  auto reply = std::make_shared<std::optional<Reply>>();
  auto mutex = std::make_shared<std::mutex>();
  commands::CommandCall c;
  c.command = std::move(name);
  c.payload = std::move(args);
  c.headers = {{"Origin", "app://localhost"}, {"Referer", "app://localhost/index.html"}};
  c.app = &app;
  c.responder = commands::Responder([reply, mutex](Reply r) {
    std::lock_guard lock(*mutex);
    *reply = std::move(r);
  });
  commands::answer_call(std::move(c));
  desk.main.pump_until(
      [&] {
        std::lock_guard lock(*mutex);
        return reply->has_value();
      },
      std::chrono::minutes(10));
  std::lock_guard lock(*mutex);
  return reply->value_or(tl::unexpected(std::string("no answer")));
}

struct Viewer {
  test::TestDesktop desk;
  commands::App app{desk.desktop()};
  Viewer() { commands::manage_shared_states(app); }
  void must(benchmark::State& state, const Reply& reply) {
    if (!reply) state.SkipWithError(reply.error().c_str());
  }
};

void BM_ViewOpenToFirstPage(benchmark::State& state) {
  const LargeFile& file = large_file();
  for (auto _ : state) {
    auto v = std::make_unique<Viewer>();
    v->must(state, call(v->app, v->desk, "view_open", {{"path", file.path}}));
    v->must(state, call(v->app, v->desk, "view_page",
                        {{"folder", file.folder}, {"offset", 0}, {"limit", 100}, {"query", ""}}));
    // Closing the file and freeing its caches is not part of the wait.
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
  state.counters["messages"] = kMessages;
}
BENCHMARK(BM_ViewOpenToFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The open alone, the first part of the wait above.
void BM_ViewOpen(benchmark::State& state) {
  const LargeFile& file = large_file();
  for (auto _ : state) {
    auto v = std::make_unique<Viewer>();
    v->must(state, call(v->app, v->desk, "view_open", {{"path", file.path}}));
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ViewOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// A search with a fresh store: every folder is read for the first time.
void BM_ViewSearchWholeFile(benchmark::State& state) {
  const LargeFile& file = large_file();
  for (auto _ : state) {
    state.PauseTiming();
    auto v = std::make_unique<Viewer>();
    v->must(state, call(v->app, v->desk, "view_open", {{"path", file.path}}));
    state.ResumeTiming();
    v->must(state, call(v->app, v->desk, "view_search", {{"query", "message 4242"}, {"limit", 100}}));
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ViewSearchWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same search again: every folder's rows come from the listing cache.
void BM_ViewSearchCached(benchmark::State& state) {
  const LargeFile& file = large_file();
  Viewer v;
  v.must(state, call(v.app, v.desk, "view_open", {{"path", file.path}}));
  v.must(state, call(v.app, v.desk, "view_search", {{"query", ""}, {"limit", 1}}));
  for (auto _ : state) v.must(state, call(v.app, v.desk, "view_search", {{"query", "report"}, {"limit", 100}}));
}
BENCHMARK(BM_ViewSearchCached)->Unit(benchmark::kMillisecond)->UseRealTime();

// lspst listing every folder of the same file, its output thrown away.
void BM_LspstSameFile(benchmark::State& state) {
  const LargeFile& file = large_file();
  const char* lspst = "/usr/bin/lspst";
  if (::access(lspst, X_OK) != 0) {
    state.SkipWithError("lspst is not installed (Debian pst-utils)");
    return;
  }
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(lspst), const_cast<char*>(file.path.c_str()), nullptr};
    pid_t pid = 0;
    int failed = posix_spawn(&pid, lspst, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      state.SkipWithError("lspst did not start");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_LspstSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
