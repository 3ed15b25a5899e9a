// The viewer's commands over a file made from arbitrary bytes, called by
// name as the page calls them: open, search every folder, then read every
// message found and each of its attachments. Any crash, sanitizer report,
// hang or runaway allocation is a finding; error answers are expected.
//
// The header's and the blocks' checksums are mended first (as for
// fuzz_store), so that mutations reach the tables and messages.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/app.h"
#include "commands/dispatcher.h"
#include "commands/guard.h"
#include "mend_blocks.h"
#include "pst/format/byte_source.h"
#include "pst/format/ndb/pst_file.h"
#include "quellbox/test/test_desktop.h"
#include "viewer/frame.h"

namespace {

using namespace quellbox;
using Reply = Outcome<commands::Answer>;

// Everything runs on this thread: tasks, blocking work and the main thread.
struct Viewer {
  test::TestDesktop desk{test::TestDesktop::Options{test::TestMainThread::Mode::inline_, false}};
  commands::App app{desk.desktop()};
  Viewer() { commands::manage_shared_states(app); }

  std::optional<commands::Answer> call(std::string name, commands::Json args) {
    std::optional<Reply> reply;
    commands::CommandCall c;
    c.command = std::move(name);
    c.payload = std::move(args);
    c.headers = {{"Origin", "app://localhost"}};
    c.app = &app;
    c.responder = commands::Responder([&reply](Reply r) { reply = std::move(r); });
    commands::answer_call(std::move(c));
    if (!reply || !*reply) return std::nullopt;
    (void)(*reply)->dump(-1, ' ', false, commands::Answer::error_handler_t::replace);
    return std::move(**reply);
  }
};

// The bytes as a file the viewer can open by path, gone when closed.
class MemoryFile {
 public:
  explicit MemoryFile(const std::vector<std::uint8_t>& bytes) : fd_(::memfd_create("fuzz-viewer", MFD_CLOEXEC)) {
    if (fd_ < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
    ok_ = true;
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
  bool ok_ = false;
};

std::vector<std::uint8_t> mended(std::vector<std::uint8_t> bytes) {
  if (!pst::fuzz::mend_header(bytes)) return bytes;
  auto file = pst::PstFile::open(std::make_unique<pst::MemorySource>(bytes), pst::make_open_options());
  return file ? pst::fuzz::mend_blocks(*file, std::move(bytes)) : bytes;
}

constexpr std::size_t kMessages = 32;
constexpr std::uint64_t kAttachments = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFile file(mended(std::vector<std::uint8_t>(data, data + size)));
  if (!file.ok()) return 0;
  Viewer viewer;
  if (!viewer.call("view_open", {{"path", file.path()}})) return 0;

  auto found = viewer.call("view_search", {{"query", ""}, {"limit", kMessages}});
  if (!found) return 0;
  (void)viewer.call("view_search", {{"query", "\xC4\xB0 re"}, {"limit", 1}});
  for (const auto& row : (*found)["items"]) {
    (void)viewer.call("view_page", {{"folder", row["folder"]}, {"offset", 1}, {"limit", 2}, {"query", "a"}});
    auto message = viewer.call("view_message", {{"nid", row["nid"]}});
    if (!message) continue;
    const std::uint64_t count = std::min<std::uint64_t>((*message)["attachments"].size() + 1, kAttachments);
    for (std::uint64_t index = 0; index < count; ++index) {
      (void)viewer.call("view_attachment", {{"nid", row["nid"]}, {"index", index}});
    }
    if (!(*message)["html_base64"].is_null()) {
      (void)viewer.call("view_frame", {{"html", (*message)["html_base64"]}, {"remote", false}});
      (void)viewer::serve_mailview_frame(viewer.app);
    }
  }
  (void)viewer.call("view_close", commands::Json::object());
  return 0;
}
