// The main thread's share of a call: the guard and the dispatcher in front
// of a short command, and the folder walk of `classify`, which blocks the
// window while it runs (at most 200,000 entries per folder path).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/app.h"
#include "commands/classify.h"
#include "commands/dispatcher.h"
#include "commands/guard.h"
#include "quellbox/test/test_desktop.h"

namespace {

using namespace quellbox;

void BM_GuardAndDispatch(benchmark::State& state) {
  test::TestDesktop desk;
  commands::App app(desk.desktop());
  commands::manage_shared_states(app);
  int answers = 0;
  for (auto _ : state) {
    commands::CommandCall call;
    call.command = "cancel_preview";
    call.headers = {{"Origin", "app://localhost"}, {"Referer", "app://localhost/index.html"}};
    call.app = &app;
    call.responder = commands::Responder([&answers](Outcome<commands::Answer>) { ++answers; });
    commands::answer_call(std::move(call));
  }
  benchmark::DoNotOptimize(answers);
}
BENCHMARK(BM_GuardAndDispatch);

// A tree of `files` one-byte files, 100 to a folder, two levels deep.
class Tree {
 public:
  explicit Tree(int files) {
    std::string name = (std::filesystem::temp_directory_path() / "quellbox-bench-XXXXXX").string();
    root_ = ::mkdtemp(name.data());
    for (int i = 0; i < files; ++i) {
      auto folder = root_ / std::to_string(i / 1000) / std::to_string(i / 100 % 10);
      if (i % 100 == 0) std::filesystem::create_directories(folder);
      std::ofstream(folder / ("m" + std::to_string(i) + ".eml")) << 'x';
    }
  }
  ~Tree() { std::filesystem::remove_all(root_); }
  [[nodiscard]] std::string path() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

void BM_FolderWalk(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(commands::folder_total(tree.path()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FolderWalk)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
