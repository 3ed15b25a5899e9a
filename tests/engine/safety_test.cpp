// What convert refuses or survives without harm to the input and without a
// file under the output's name: damaged and wrong inputs, outputs that exist
// or are the input, folders that cannot be written, a full disk, and a kill
// at any moment.
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "../builder-tests/external.h"
#include "engine/copy/copy_plan.h"
#include "engine/copy/driver.h"
#include "engine_harness.h"
#include "pst/reader/check.h"
#include "pstb/store.h"
#include "store_compare.h"

namespace pst::engine::testing {
namespace {

using ::testing::HasSubstr;

pstb::Store store_of(int folders, int messages, std::size_t body) {
  pstb::Store s;
  for (int f = 0; f < folders; ++f) {
    pstb::Folder folder{.name = "Folder " + std::to_string(f)};
    for (int m = 0; m < messages; ++m) {
      pstb::Message message;
      message.subject = "message " + std::to_string(m);
      message.body = std::string(body, static_cast<char>('a' + m % 26));
      folder.messages.push_back(std::move(message));
    }
    s.folders.push_back(std::move(folder));
  }
  return s;
}

Result convert(const std::string& in, const std::string& out) {
  return run_pst({"convert", "--json", "--out", out, "--", in});
}

// No file under the output's name, and no partial file left by our own failure.
void expect_nothing_written(const std::string& out) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << out;
  EXPECT_FALSE(fs::exists(out + ".partial")) << out;
}

struct Damage {
  std::string label;
  std::function<void(pstb::BuiltStore&)> mutate;
  std::string reader_code;  // the reader's own code comes first
  std::string engine_code;
};

TEST(ConvertSafety, DamagedOrWrongInputFailsWithTheReadersCode) {
  const std::vector<Damage> damages = {
      {"message block CRC",
       [](pstb::BuiltStore& f) {
         const std::uint64_t bid = f.map.node(f.store.message("Folder 0", 1)).bid_data;
         f.stored(bid)[20] ^= 0x40;
       },
       "PST-N", "PST-E003"},
      {"truncated", [](pstb::BuiltStore& f) { f.truncate(f.bytes.size() / 2); }, "PST-H", "PST-E003"},
      {"header CRC", [](pstb::BuiltStore& f) { f.flip(0x1F0); }, "PST-H", "PST-E003"},
      {"not a PST", [](pstb::BuiltStore& f) { f.truncate(0).append(1000, 'x'); }, "PST-H001", "PST-E013"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.label);
    TempDir dir;
    pstb::BuiltStore built = pstb::build(store_of(2, 3, 100), pstb::Layout::Unicode512);
    d.mutate(built);
    const std::string in = save(built, dir / "in.pst");
    const std::string before = sha256_of(in);
    const Result r = convert(in, dir / "out.pst");
    EXPECT_EQ(r.exit, 1) << r.err;
    const auto codes = error_codes(r.report);
    ASSERT_EQ(codes.size(), 2u) << r.out;
    EXPECT_THAT(codes[0], ::testing::StartsWith(d.reader_code));
    EXPECT_EQ(codes[1], d.engine_code);
    if (d.engine_code == "PST-E003") {
      EXPECT_THAT(r.report["errors"][1]["message"].get<std::string>(), HasSubstr("Repair"));
    }
    EXPECT_EQ(sha256_of(in), before);
    expect_nothing_written(dir / "out.pst");
  }
  TempDir dir;
  for (const std::string& missing : {dir / "absent.pst", dir.path().string()}) {
    const Result r = convert(missing, dir / "out.pst");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(error_codes(r.report), std::vector<std::string>{"PST-E002"}) << missing;
    expect_nothing_written(dir / "out.pst");
  }
}

// A real MBOX named .pst: the reader's PST-H001 says what the file looks
// like and that Import reads it.
TEST(ConvertSafety, AnMboxNamedPstIsNamedForWhatItIs) {
  const std::string in = QUELLBOX_SHARED_DIR "/fixtures/corpus/pst/82f5cb9__Examples_Data_SMTP_Outlook.pst";
  if (!fs::exists(in)) GTEST_SKIP() << "no shared fixtures";
  TempDir dir;
  const Result r = convert(in, dir / "out.pst");
  EXPECT_EQ(r.exit, 1) << r.err;
  ASSERT_EQ(error_codes(r.report), (std::vector<std::string>{"PST-H001", "PST-E013"})) << r.out;
  EXPECT_EQ(r.report["errors"][0]["message"],
            "not a PST file (signature !BDN missing); it looks like an MBOX file, which Import reads");
  expect_nothing_written(dir / "out.pst");
}

TEST(ConvertSafety, OutputsThatExistOrAreTheInputAreRefused) {
  TempDir dir;
  const std::string in = save(pstb::build(store_of(1, 2, 50), pstb::Layout::Unicode512), dir / "in.pst");
  const std::string before = sha256_of(in);
  fs::create_hard_link(in, dir / "hard.pst");
  fs::create_symlink(in, dir / "soft.pst");
  fs::create_hard_link(in, dir / "linked.pst.partial");
  fs::create_symlink(dir / "nowhere", dir / "dangling.pst");
  { std::ofstream(dir / "taken.pst") << "someone's file"; }
  fs::create_directory(dir / "folder.pst");
  fs::create_directory(dir / "sub");
  { std::ofstream(dir / "plain") << "x"; }
  struct Case {
    std::string out;
    std::string code;
  };
  const std::vector<Case> cases = {
      {in, "PST-E005"},
      {dir / "hard.pst", "PST-E005"},
      {dir / "soft.pst", "PST-E005"},
      {dir / "sub/../in.pst", "PST-E005"},
      {dir / "linked.pst", "PST-E005"},  // its partial file is the input
      {in + ".partial", "PST-E005"},     // where the input's partial file would be
      {dir / "taken.pst", "PST-E004"},
      {dir / "dangling.pst", "PST-E004"},
      {dir / "folder.pst", "PST-E004"},
      {dir / "missing/out.pst", "PST-E006"},
      {dir / "plain/out.pst", "PST-E006"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const Result r = convert(in, c.out);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(error_codes(r.report), std::vector<std::string>{c.code}) << r.out;
    EXPECT_EQ(r.report["errors"][0]["item"], c.out);
  }
  EXPECT_EQ(sha256_of(in), before);
  EXPECT_EQ(pstb::testing::read_text(dir / "taken.pst"), "someone's file");
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A file under the partial name may be another run's, writing now: it
  // refuses the output, named, and stays.
  { std::ofstream(dir / "fresh.pst.partial") << "left by a killed run"; }
  const Result r = convert(in, dir / "fresh.pst");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(error_codes(r.report), std::vector<std::string>{"PST-E004"}) << r.out;
  EXPECT_THAT(r.report["errors"][0]["message"].get<std::string>(), HasSubstr(dir / "fresh.pst.partial"));
  EXPECT_EQ(pstb::testing::read_text(dir / "fresh.pst.partial"), "left by a killed run");
  EXPECT_FALSE(fs::exists(dir / "fresh.pst"));
}

// A file system of our own; the test is skipped where mounting is not allowed.
class Mount {
 public:
  Mount(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  void read_only() { ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(ConvertSafety, FullDiskAndReadOnlyFolder) {
  TempDir dir;
  const std::string in = save(pstb::build(store_of(4, 40, 4000), pstb::Layout::Unicode512), dir / "in.pst");
  ASSERT_GT(fs::file_size(in), 512u * 1024u);
  Mount small(dir.path() / "small", "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string out = (dir.path() / "small" / "out.pst").string();
  const Result full = convert(in, out);
  EXPECT_EQ(full.exit, 1);
  EXPECT_EQ(error_codes(full.report), std::vector<std::string>{"PST-E006"}) << full.out;
  EXPECT_THAT(full.out, HasSubstr("No space left on device"));
  expect_nothing_written(out);

  Mount locked(dir.path() / "locked", "size=4m");
  ASSERT_TRUE(locked.mounted());
  locked.read_only();
  const std::string ro = (dir.path() / "locked" / "out.pst").string();
  const Result refused = convert(in, ro);
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(error_codes(refused.report), std::vector<std::string>{"PST-E006"});
  EXPECT_THAT(refused.out, HasSubstr("read-only"));
}

// Killed at moments spread over a run: the input is untouched and nothing
// lies under the output's name unless the run had finished.
// The output's last flush to disk runs while it is proven; a flush that
// fails must still stop the rename and be the output's coded error.
TEST(ConvertSafety, AFailedFlushLeavesNothingUnderTheFinalName) {
  TempDir dir;
  const std::string in = save(pstb::build(store_of(1, 3, 50), pstb::Layout::Unicode512), dir / "in.pst");
  const std::string out = dir / "out.pst";
  const FileIdentity ids[] = {*identity_of(in)};
  auto pending = PendingOutput::prepare(out, ids);
  ASSERT_TRUE(pending);
  auto opened = open_input(in, {});
  ASSERT_TRUE(opened);
  std::vector<OpenedInput> inputs;
  inputs.push_back(std::move(*opened));
  const CopyPlan plan = plan_whole_store(inputs.front(), 0, out);
  Progress progress("convert", ProgressForm::none);
  auto written = write_plan(plan, inputs, *pending, {}, progress);
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->written.flush);
  ASSERT_TRUE(written->written.flush->wait());
  // In its place a flush that fails as a failing disk would: a pipe cannot be flushed.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  written->written.flush = writer::FileFlush::start(fds[0], pending->partial_path());
  const InputSource sources[] = {{inputs.front().path, inputs.front().options}};
  inputs.clear();
  RunReport report;
  EXPECT_FALSE(prove_and_commit(plan, *written, sources, *pending, progress, report));
  ASSERT_FALSE(report.errors.empty());
  EXPECT_EQ(report.errors.front().code, "PST-E006");
  EXPECT_THAT(report.errors.front().message, HasSubstr("cannot flush"));
  EXPECT_TRUE(report.outputs.empty());
  expect_nothing_written(out);
}

// A kill lands at random moments, and once right after the output appears
// under its final name: the output is renamed only once proven, so a kill
// after the rename (before the exit) finds the whole, checked copy there,
// and one before it finds nothing there.
TEST(ConvertSafety, KillAtAnyMomentLeavesNoHalfFileUnderTheFinalName) {
  TempDir dir;
  const std::string in = save(pstb::build(store_of(5, 200, 2000), pstb::Layout::Unicode512), dir / "in.pst");
  const std::string before = sha256_of(in);
  std::mt19937 random(20261216);
  constexpr int kRounds = 9;  // the last one waits for the final name
  for (int round = 0; round < kRounds; ++round) {
    const std::string out = dir / ("out" + std::to_string(round) + ".pst");
    Child child({"convert", "--json", "--progress", "--out", out, "--", in}, std::nullopt);
    if (round + 1 < kRounds) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400000)(random)));
    } else {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(out) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    ::kill(child.pid(), SIGKILL);
    const Result r = child.finish();
    if (r.exit == 128 + SIGKILL) {
      if (fs::exists(out)) {
        EXPECT_EQ(inspect_path(out, make_open_options()).errors_total, 0u) << "round " << round;
        expect_same_content(in, out);
      }
    } else {
      EXPECT_EQ(r.exit, 0) << r.err;  // it had finished first: then the output is whole
      EXPECT_EQ(r.report["outputs"][0]["sha256"], sha256_of(out));
    }
    EXPECT_EQ(sha256_of(in), before);
  }
}

}  // namespace
}  // namespace pst::engine::testing
