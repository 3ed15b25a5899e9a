/*
 * Test doubles that stand in for the desktop's facilities. A test scripts answers or failures,
 * hands `desktop()` to the code under test, then reads back copies of what was recorded. The
 * recorders and the work queue each guard their state with their own mutex, since calls may come
 * from pool threads. Work posted in queued mode runs only when the test pumps, so a test waiting
 * on it has to call `pump` or `pump_until`.
 */
#include "quellbox/test/test_desktop.h"

namespace quellbox::test {

TestMainThread::TestMainThread(Mode mode) : mode_(mode), main_(std::this_thread::get_id()) {}

void TestMainThread::post(Task work) {
  if (mode_ == Mode::inline_) {
    // Runs on whichever thread posts, so `is_main_thread()` can be false inside the work.
    work();
    return;
  }
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
}

bool TestMainThread::is_main_thread() const { return std::this_thread::get_id() == main_; }

// Takes one piece at a time and releases the lock before running it, so the work can itself call
// `post`. Work that keeps posting more work keeps this loop from returning.
std::size_t TestMainThread::pump() {
  std::size_t ran = 0;
  for (;;) {
    Task work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++ran;
  }
}

// The deadline is looked at only when a pump found nothing to run, so a busy queue can carry the
// wait past `timeout`. With a zero timeout and one queued piece, that piece still runs and `done`
// is asked again before giving up.
bool TestMainThread::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (pump() == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

void InlineRuntime::spawn(Task task) {
  // An exception ends here, so the caller of `spawn` never sees a task fail.
  try {
    task();
  } catch (...) {
  }
}

void InlineRuntime::spawn_blocking(Task work) { spawn(std::move(work)); }

void TestDialogs::answer(std::vector<ChosenItem> items) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::move(items));
}

void TestDialogs::answer_paths(const std::vector<std::string>& paths) {
  std::vector<ChosenItem> items;
  for (const auto& p : paths) items.push_back({ChosenItem::Kind::path, p});
  answer(std::move(items));
}

void TestDialogs::drop_next() {
  std::lock_guard lock(mutex_);
  // Takes its turn behind answers already queued: after `answer(a)` and `drop_next()`, the first
  // dialog gets `a` and the second is dropped.
  answers_.emplace_back(std::nullopt);
}

std::vector<DialogRequest> TestDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestDialogs::open_files(const OpenFilesDialog& dialog, DialogDone done) {
  DialogRequest request{DialogRequest::Kind::open_files, dialog, {}};
  reply(std::move(request), std::move(done));
}

void TestDialogs::choose_folder(DialogDone done) {
  reply(DialogRequest{DialogRequest::Kind::choose_folder, {}, {}}, std::move(done));
}

void TestDialogs::save_file(const SaveFileDialog& dialog, DialogDone done) {
  reply(DialogRequest{DialogRequest::Kind::save_file, {}, dialog}, std::move(done));
}

void TestDialogs::reply(DialogRequest request, DialogDone done) {
  // Starts as an empty list, which means cancelled; only a queued nullopt leaves it without a
  // value.
  std::optional<std::vector<ChosenItem>> answer = std::vector<ChosenItem>{};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  // Called with the lock released, so `done` may open another dialog or script further answers.
  if (answer) done(std::move(*answer));
  // else: `done` is destroyed here, unanswered.
}

void TestOpener::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<OpenerCall> TestOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Outcome<> TestOpener::record(OpenerCall call) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so failed calls show up in `calls()` too.
  calls_.push_back(std::move(call));
  if (failure_) return failure(*failure_);
  return {};
}

Outcome<> TestOpener::open_file(const std::string& file_uri) { return record({OpenerCall::Kind::open_file, file_uri}); }

Outcome<> TestOpener::open_address(const std::string& address) {
  return record({OpenerCall::Kind::open_address, address});
}

Outcome<> TestOpener::reveal(const std::filesystem::path& absolute_path) {
  return record({OpenerCall::Kind::reveal, absolute_path.string()});
}

void TestNotifier::set_main_window(MainWindow state) {
  std::lock_guard lock(mutex_);
  window_ = state;
}

std::vector<Notification> TestNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

Outcome<> TestNotifier::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  shown_.push_back({title, body});
  return {};
}

MainWindow TestNotifier::main_window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void TestEvents::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<SentEvent> TestEvents::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

Outcome<> TestEvents::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  // Unlike the opener, a failed emit leaves no record in `sent()`.
  if (failure_) return failure(*failure_);
  sent_.push_back({std::string(event), payload});
  return {};
}

TestDesktop::TestDesktop(Options options) : main(options.main) {
  if (options.threaded_tasks) {
    tasks_ = std::make_unique<ThreadPoolRuntime>(ThreadPoolRuntime::Limits{8, 8});
  } else {
    tasks_ = std::make_unique<InlineRuntime>();
  }
}

// The result refers to this object's own facilities, so it must not outlive it.
Desktop TestDesktop::desktop() { return Desktop{dialogs, opener, notifier, folders, events, main, *tasks_}; }

}  // namespace quellbox::test
