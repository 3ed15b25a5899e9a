// The platform layer's own pieces: file URIs, the XDG data folder, the
// thread pool, the wait for the main thread, and the lock that remembers a
// failed holder.

#include <atomic>
#include <future>
#include <stdexcept>

#include "commands/guarded.h"
#include "harness.h"
#include "quellbox/file_uri.h"
#include "quellbox/json_text.h"
#include "quellbox/known_folders.h"
#include "quellbox/tasks.h"
#include "quellbox/wait_on_main.h"

namespace quellbox::testing {
namespace {

TEST(JsonText, IsCompactAndSurvivesIllFormedText) {
  // The ordered JSON type keeps "b" before "a". The lone FF byte would make the library's default
  // dump throw; here it must become U+FFFD instead.
  nlohmann::ordered_json value = {{"b", "\xC3\xA9 \xff"}, {"a", {1, nullptr, "\x1f"}}};
  EXPECT_EQ(json_text(value), "{\"b\":\"\xC3\xA9 \xEF\xBF\xBD\",\"a\":[1,null,\"\\u001f\"]}");
}

TEST(FileUri, EncodesEveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(file_uri("/home/u/Mail/a-b_c.~1.pst"), "file:///home/u/Mail/a-b_c.~1.pst");
  // The slash stays as it is so that the path keeps its shape. Encoding works byte by byte, so the
  // two bytes of one accented letter give %C3%A9.
  EXPECT_EQ(file_uri("/m/a b%#?;@:\\\n\xC3\xA9"), "file:///m/a%20b%25%23%3F%3B%40%3A%5C%0A%C3%A9");
}

TEST(FileUri, ReadsBackLocalFileUrisOnly) {
  // A literal percent sign must be written as %25 to read back, and FF, which is not valid UTF-8,
  // must survive because a Linux path is plain bytes.
  for (const char* path : {"/m/a b.pst", "/m/%", "/\xC3\xA9/\xff"}) {
    EXPECT_EQ(path_of_file_uri(file_uri(path)), std::filesystem::path(path)) << path;
  }
  EXPECT_EQ(path_of_file_uri("file://localhost/m/x"), std::filesystem::path("/m/x"));
  EXPECT_EQ(path_of_file_uri("File:///m/%c3%a9"), std::filesystem::path("/m/\xC3\xA9"));
  // Refused are other hosts and schemes, a query or fragment, broken escapes, and %00, since a NUL
  // would end the path early in system calls.
  for (const char* other : {"", "file:", "file://", "file://host/m/x", "https://h/m/x", "file:///m/x?q",
                            "file:///m/x#f", "file:///m/%zz", "file:///m/%4", "file:///m/%00x", "file:/m/x"}) {
    EXPECT_EQ(path_of_file_uri(other), std::nullopt) << other;
  }
}

TEST(XdgDataDir, FollowsTheBaseDirectoryRule) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/x/data");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(xdg_app_data_dir("app.id"), std::filesystem::path("/x/data/app.id"));
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "relative");  // ignored, as the rule says
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(xdg_app_data_dir("app.id"), std::filesystem::path("/home/u/.local/share/app.id"));
  }
  {
    // An empty variable counts as unset, and without HOME there is no default to fall back on, so
    // the answer is no folder.
    ScopedEnv data("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(xdg_app_data_dir("app.id"), std::nullopt);
  }
}

TEST(ThreadPool, RunsDetachedWorkSurvivesThrowsAndDrainsOnDestruction) {
  std::atomic<int> ran{0};
  {
    // The inner scope matters: the pool's destructor finishes the queued work, so the count is
    // final once the scope ends.
    ThreadPoolRuntime runtime({2, 2});
    for (int i = 0; i < 50; ++i) {
      runtime.spawn([&ran, i] {
        if (i % 7 == 0) throw std::runtime_error("a failing task");
        ++ran;
      });
    }
    runtime.spawn_blocking([&ran] { ++ran; });
  }
  // The multiples of 7 from 0 to 49 are eight tasks that throw before counting. The other 42 and
  // the one blocking task make 43.
  EXPECT_EQ(ran.load(), 50 - 8 + 1);
}

// A task that waits (for a dialog, say) never holds up one that arrives
// with it, also when an idle thread was there to take the first.
TEST(ThreadPool, TasksThatArriveTogetherRunTogether) {
  std::atomic<bool> second_seen{false};
  std::promise<void> warm;
  std::promise<void> second;
  auto ran = second.get_future();
  {
    ThreadPoolRuntime runtime({4, 4});
    runtime.spawn([&] { warm.set_value(); });
    warm.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread is idle now
    // This task holds its thread until the next one has run. If the second were queued behind it
    // on the one idle thread, the wait would time out after 10 seconds and leave the flag false.
    runtime.spawn([&] { second_seen = ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready; });
    runtime.spawn([&] { second.set_value(); });
  }
  EXPECT_TRUE(second_seen.load());
}

TEST(ThreadPool, RunBlockingGivesTheResultOrTheException) {
  auto runtime = std::make_unique<ThreadPoolRuntime>();
  std::atomic<int> answer{0};
  std::atomic<bool> threw{false};
  // The tasks use this reference because reset() clears the unique_ptr before it destroys the
  // pool, so a task still running then could not go through the pointer.
  ThreadPoolRuntime& pool = *runtime;
  pool.spawn([&] {
    answer = run_blocking(pool, [] { return 42; });
    try {
      (void)run_blocking(pool, []() -> int { throw std::runtime_error("read failed"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  runtime.reset();  // finishes the queued work first
  EXPECT_EQ(answer.load(), 42);
  EXPECT_TRUE(threw.load());
}

TEST(WaitOnMain, GetsTheAnswerOrTheFallbackWhenDropped) {
  test::TestMainThread main;
  ThreadPoolRuntime runtime({2, 2});
  std::atomic<int> answered{-1};
  std::atomic<int> dropped{-1};
  runtime.spawn([&] {
    answered = wait_on_main<int>(
        main, [](UniqueFunction<void(int)> done) { done(7); }, 0);
    // The callback is destroyed without being called. That must end the wait with the fallback 99,
    // or the worker would block for good.
    dropped = wait_on_main<int>(
        main, [](UniqueFunction<void(int)>) {}, 99);
  });
  // The callbacks run only while this thread pumps. Since dropped is written last, a value other
  // than -1 means answered is set too.
  EXPECT_TRUE(main.pump_until([&] { return dropped.load() != -1; }, std::chrono::seconds(20)));
  EXPECT_EQ(answered.load(), 7);
  EXPECT_EQ(dropped.load(), 99);
}

TEST(Guarded, AHolderThatThrowsLeavesTheMark) {
  commands::Guarded<int> value(1);
  EXPECT_FALSE(value.lock().poisoned());
  { auto held = value.lock(); }
  EXPECT_TRUE(value.lock_unpoisoned());
  // The exception passes through the scope of the held lock, which sets the mark. It is caught
  // inside the thread because one that escaped would end the process.
  std::thread([&] {
    try {
      auto held = value.lock();
      *held = 2;
      throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_EQ(value.lock_unpoisoned().error(), commands::kPoisoned);
  // The contents stay as the failed holder left them.
  auto held = value.lock();
  // lock() still gives access after a failure and reports the mark, while lock_unpoisoned()
  // returns an error.
  EXPECT_TRUE(held.poisoned());
  EXPECT_EQ(*held, 2);
}

TEST(Guarded, ALockTakenWhileUnwindingIsNotMarkedByThatUnwinding) {
  commands::Guarded<int> value(1);
  struct Cleanup {
    commands::Guarded<int>& value;
    // This lock is taken and released while the exception is already in flight. Marking on any
    // active exception would be wrong here; only one that starts while the lock is held counts.
    ~Cleanup() { *value.lock() = 3; }
  };
  try {
    Cleanup cleanup{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  auto held = value.lock_unpoisoned();
  ASSERT_TRUE(held);
  EXPECT_EQ(**held, 3);
}

}  // namespace
}  // namespace quellbox::testing
