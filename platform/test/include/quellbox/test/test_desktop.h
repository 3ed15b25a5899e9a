// A desktop for tests. Every facility records what it was asked and answers
// what the test scripted; the main thread is simulated: either queued (work
// waits until the test pumps it, on the test's thread) or inline (work runs
// at once on the posting thread).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quellbox/desktop.h"

namespace quellbox::test {

class TestMainThread final : public MainThread {
 public:
  enum class Mode { queued, inline_ };

  // The constructing thread counts as the main thread.
  explicit TestMainThread(Mode mode = Mode::queued);

  void post(Task work) override;
  [[nodiscard]] bool is_main_thread() const override;

  // Runs the work queued so far, and what that work posts in turn; returns
  // how many pieces ran. Call from the main thread.
  std::size_t pump();
  // Pumps until `done` holds or `timeout` has passed; returns `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  Mode mode_;
  std::thread::id main_;
  mutable std::mutex mutex_;
  std::deque<Task> queue_;
};

// Runs every task and blocking job at once, on the calling thread.
class InlineRuntime final : public TaskRuntime {
 public:
  void spawn(Task task) override;
  void spawn_blocking(Task work) override;
};

struct DialogRequest {
  enum class Kind { open_files, choose_folder, save_file };
  Kind kind = Kind::open_files;
  OpenFilesDialog open;  // for open_files
  SaveFileDialog save;   // for save_file
};

class TestDialogs final : public Dialogs {
 public:
  // The answers of the next dialogs, in order; with none left a dialog is
  // cancelled.
  void answer(std::vector<ChosenItem> items);
  void answer_paths(const std::vector<std::string>& paths);
  // The next dialog destroys its `done` without calling it.
  void drop_next();

  [[nodiscard]] std::vector<DialogRequest> requests() const;

  void open_files(const OpenFilesDialog& dialog, DialogDone done) override;
  void choose_folder(DialogDone done) override;
  void save_file(const SaveFileDialog& dialog, DialogDone done) override;

 private:
  void reply(DialogRequest request, DialogDone done);

  mutable std::mutex mutex_;
  std::vector<DialogRequest> requests_;
  std::deque<std::optional<std::vector<ChosenItem>>> answers_;
};

struct OpenerCall {
  enum class Kind { open_file, open_address, reveal };
  Kind kind;
  std::string text;  // the URI, the address, or the path
  friend bool operator==(const OpenerCall&, const OpenerCall&) = default;
};

class TestOpener final : public Opener {
 public:
  // Every later call fails with `text`; none: succeeds.
  void fail_with(std::optional<std::string> text);
  [[nodiscard]] std::vector<OpenerCall> calls() const;

  Outcome<> open_file(const std::string& file_uri) override;
  Outcome<> open_address(const std::string& address) override;
  Outcome<> reveal(const std::filesystem::path& absolute_path) override;

 private:
  Outcome<> record(OpenerCall call);

  mutable std::mutex mutex_;
  std::vector<OpenerCall> calls_;
  std::optional<std::string> failure_;
};

struct Notification {
  std::string title;
  std::string body;
  friend bool operator==(const Notification&, const Notification&) = default;
};

class TestNotifier final : public Notifier {
 public:
  void set_main_window(MainWindow state);
  [[nodiscard]] std::vector<Notification> shown() const;

  Outcome<> notify(const std::string& title, const std::string& body) override;
  [[nodiscard]] MainWindow main_window() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> shown_;
  MainWindow window_ = MainWindow::focused;
};

class TestFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> downloads_dir;
  std::optional<std::filesystem::path> documents_dir;
  std::optional<std::filesystem::path> app_data_dir;

  [[nodiscard]] std::optional<std::filesystem::path> downloads() const override { return downloads_dir; }
  [[nodiscard]] std::optional<std::filesystem::path> documents() const override { return documents_dir; }
  [[nodiscard]] std::optional<std::filesystem::path> app_data() const override { return app_data_dir; }
};

struct SentEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class TestEvents final : public EventSink {
 public:
  void fail_with(std::optional<std::string> text);
  [[nodiscard]] std::vector<SentEvent> sent() const;

  Outcome<> emit(std::string_view event, const nlohmann::ordered_json& payload) override;

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> sent_;
  std::optional<std::string> failure_;
};

class TestDesktop {
 public:
  struct Options {
    TestMainThread::Mode main = TestMainThread::Mode::queued;
    bool threaded_tasks = true;  // false: InlineRuntime
  };
  TestDesktop() : TestDesktop(Options{}) {}
  explicit TestDesktop(Options options);

  [[nodiscard]] Desktop desktop();

  TestDialogs dialogs;
  TestOpener opener;
  TestNotifier notifier;
  TestFolders folders;
  TestEvents events;
  TestMainThread main;

 private:
  // Last, so it is destroyed first: queued tasks finish while the
  // facilities they use still stand.
  std::unique_ptr<TaskRuntime> tasks_;
};

}  // namespace quellbox::test
