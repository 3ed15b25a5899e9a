// The shared driver's own pieces, in process: the read-ahead walks a plan
// where it lies, empty folders and all; the writer loop writes what a
// message source gives, making folders as the messages reach them and
// leaving it to the source what a refused message costs; and a copy that
// differs from its source is reported against the right source message
// whether the plan still holds its message lists or has let them go; a copy
// told to stop ends before its next message.
#include <gmock/gmock.h>

#include <atomic>

#include "engine/copy/copy_plan.h"
#include "engine/copy/driver.h"
#include "engine/copy/message_walk.h"
#include "engine/copy/read_ahead.h"
#include "engine/copy/tree_digest.h"
#include "engine_harness.h"
#include "pst/format/messaging/tags.h"
#include "pst/mail/message.h"
#include "pst/reader/node_tree.h"
#include "pstb/store.h"

namespace pst::engine::testing {
namespace {

using ::testing::HasSubstr;

pstb::Store numbered_store(int folders, int messages) {
  pstb::Store s;
  for (int f = 0; f < folders; ++f) {
    pstb::Folder folder{.name = "Folder " + std::to_string(f)};
    for (int m = 0; m < messages; ++m) {
      pstb::Message message;
      message.subject = "message " + std::to_string(f) + "." + std::to_string(m);
      message.body = std::string(40 + m, static_cast<char>('a' + (f + m) % 26));
      folder.messages.push_back(std::move(message));
    }
    s.folders.push_back(std::move(folder));
  }
  return s;
}

struct Opened {
  TempDir dir;
  std::vector<OpenedInput> inputs;
  CopyPlan whole;                        // every folder and message of the input
  std::vector<PlannedMessage> messages;  // the same messages, in plan order
};

void open_numbered(Opened& o, int folders, int messages) {
  const std::string in =
      save(pstb::build(numbered_store(folders, messages), pstb::Layout::Unicode512), o.dir / "in.pst");
  auto opened = open_input(in, {});
  ASSERT_TRUE(opened);
  o.inputs.push_back(std::move(*opened));
  o.whole = plan_whole_store(o.inputs.front(), 0, "");
  for (const PlannedFolder& f : o.whole.folders) {
    o.messages.insert(o.messages.end(), f.messages.begin(), f.messages.end());
  }
}

// An output judged against the opened input, nothing created yet.
std::optional<PendingOutput> pending_beside(const Opened& o, const std::string& out) {
  const FileIdentity ids[] = {*identity_of(o.inputs.front().path)};
  auto pending = PendingOutput::prepare(out, ids);
  if (!pending) return std::nullopt;
  return std::move(*pending);
}

// The plan takes the store walk's message lists; they must not stay
// behind as well, a second list of every message.
TEST(CopyPlan, WholeStoreFreesTheWalksLists) {
  Opened o;
  open_numbered(o, 3, 7);
  EXPECT_EQ(o.whole.message_count(), 21u);
  auto held = [](auto& self, const std::vector<StoreFolder>& folders) -> std::size_t {
    std::size_t n = 0;
    for (const StoreFolder& f : folders) n += f.messages.capacity() + self(self, f.children);
    return n;
  };
  EXPECT_EQ(held(held, o.inputs.front().store.folders), 0u);
}

// The proof reads a written message back digesting each table's rows as the
// reader gives them, so that a recipient table of 200,000 rows is never held
// whole: on every message of the real stores that digest must be the one of
// the whole tree, or the proof would no longer say the copy is its source.
TEST(ReadBackDigest, IsTheWholeTreesOnEveryRealMessage) {
  const fs::path fixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";
  std::size_t compared = 0, with_rows = 0;
  for (const char* folder : {"pst", "ost", "corpus/pst"}) {
    for (const auto& entry : fs::directory_iterator(fixtures / folder)) {
      auto opened = open_input(entry.path().string(), {});
      if (!opened) continue;  // a store behind a password, a damaged one
      const PstFile& file = opened->file;
      const CopyPlan plan = plan_whole_store(*opened, 0, "");
      for (const PlannedFolder& f : plan.folders) {
        for (const PlannedMessage& m : f.messages) {
          auto whole = read_node_tree(file, m.nid, file.options());
          auto streamed = read_comparable_digest(file, m.nid);
          ASSERT_EQ(whole.has_value(), streamed.has_value()) << entry.path() << " message " << m.nid;
          if (!whole) continue;
          EXPECT_EQ(*streamed, comparable_digest(*whole)) << entry.path() << " message " << m.nid;
          ++compared;
          with_rows += std::any_of(whole->subnodes.begin(), whole->subnodes.end(), [](const LogicalTree& t) {
            const auto* table = std::get_if<logical::Table>(&t.node);
            return table != nullptr && !table->rows.empty();
          });
        }
      }
    }
  }
  EXPECT_GT(compared, 150u);
  EXPECT_GT(with_rows, 50u);
}

TEST(ReadAhead, HandsOutThePlanInOrderPastEmptyFolders) {
  Opened o;
  open_numbered(o, 3, 7);
  ASSERT_EQ(o.messages.size(), 21u);
  struct Case {
    const char* name;
    std::vector<std::size_t> layout;  // messages in each planned folder, in order
    unsigned threads;
    std::size_t window;
  };
  const Case cases[] = {
      {"one folder", {21}, 3, 24},
      {"empty first and last", {0, 21, 0}, 2, 8},
      {"empty between runs", {5, 0, 0, 9, 0, 7}, 3, 6},
      {"every folder one message", std::vector<std::size_t>(21, 1), 4, 4},
      {"a window of one", {0, 10, 0, 11}, 1, 1},
      {"nothing planned", {0, 0, 0}, 2, 8},
  };
  for (const Case& c : cases) {
    CopyPlan plan;
    std::size_t next = 0;
    for (std::size_t n : c.layout) {
      PlannedFolder folder;
      folder.messages.assign(o.messages.begin() + static_cast<std::ptrdiff_t>(next),
                             o.messages.begin() + static_cast<std::ptrdiff_t>(next + n));
      next += n;
      plan.folders.push_back(std::move(folder));
    }
    ReadAhead ahead(plan, o.inputs, c.threads, c.window);
    std::size_t k = 0;
    for (const PlannedFolder& folder : plan.folders) {
      for (const PlannedMessage& m : folder.messages) {
        ReadAhead::Item item = ahead.next();
        ASSERT_TRUE(item.tree) << c.name << " at " << k;
        EXPECT_EQ(item.tree->nid, m.nid) << c.name << " at " << k;
        auto direct = read_node_tree(o.inputs.front().file, m.nid, o.inputs.front().options);
        ASSERT_TRUE(direct);
        // The digest is the proof's own walk of the source message.
        auto walked = walk_message(o.inputs.front().file, m.nid, nullptr);
        ASSERT_TRUE(walked) << walked.error();
        EXPECT_EQ(item.digest, *walked) << c.name << " at " << k;
        ahead.give_back(std::move(*item.tree));
        ++k;
      }
    }
    EXPECT_EQ(k, next) << c.name;
  }
}

// A source of messages made in memory, each for a planned folder; one
// that is a table, not a property context, the writer refuses.
class GivenMessages final : public MessageSource {
 public:
  struct Given {
    std::size_t folder;
    bool refused;  // given as a table
  };
  GivenMessages(std::vector<Given> given, bool refusal_ends) : given_(std::move(given)), refusal_ends_(refusal_ends) {}

  tl::expected<std::optional<Message>, std::vector<Issue>> next(OutputFolders& folders) override {
    if (at_ == given_.size()) return std::nullopt;
    const Given g = given_[at_++];
    if (auto made = folders.make_first(g.folder + 1); !made) return tl::unexpected(made.error());
    Message m;
    m.folder = g.folder;
    if (g.refused) {
      m.tree.node = logical::Table{};
    } else {
      logical::Properties props;
      mail::PropertyBag bag(props);
      bag.text(tag::kMessageClass, "IPM.Note");
      bag.text(tag::kSubject, "given " + std::to_string(at_));
      m.tree.node = std::move(props);
    }
    m.digest[0] = static_cast<std::uint8_t>(at_);
    m.source = {0, static_cast<std::uint32_t>(at_)};
    ++handed_out;
    return m;
  }
  void written(const Message& m, std::uint32_t nid) override { written_as.emplace_back(m.source.nid, nid); }
  std::optional<std::vector<Issue>> refused(const Message& m, const WriterError& error) override {
    ++refusals;
    if (refusal_ends_) return std::vector<Issue>{{"ENDS", error.to_string(), item(m)}};
    return std::nullopt;
  }
  std::vector<Issue> write_failed(const WriterError& error, const std::string& item) const override {
    return {{"FAILED", error.to_string(), item}};
  }
  std::string item(const Message& m) const override { return "given " + std::to_string(m.source.nid); }
  void give_back(LogicalTree /*tree*/) override { ++given_back; }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> written_as;  // source number, output NID
  std::size_t handed_out = 0, given_back = 0, refusals = 0;

 private:
  std::vector<Given> given_;
  bool refusal_ends_;
  std::size_t at_ = 0;
};

TEST(WriteMessages, WritesWhatTheSourceGivesAndLeavesARefusalToIt) {
  struct Case {
    const char* name;
    std::vector<GivenMessages::Given> given;
    bool refusal_ends;
    std::vector<std::uint32_t> written;  // the given messages' numbers, in the order written
    std::vector<std::uint64_t> held;     // messages in each planned folder of the output
  };
  const Case cases[] = {
      {"in folder order", {{0, false}, {1, false}, {1, false}}, false, {1, 2, 3}, {1, 2, 0}},
      {"folders out of order", {{2, false}, {0, false}, {2, false}}, false, {1, 2, 3}, {1, 0, 2}},
      {"a refusal costs only itself", {{0, false}, {1, true}, {2, false}}, false, {1, 3}, {1, 0, 1}},
      {"a refusal ends the run", {{0, false}, {1, true}, {2, false}}, true, {1}, {}},
      {"no message", {}, false, {}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir / "out.pst";
    auto pending = PendingOutput::prepare(out, {});
    ASSERT_TRUE(pending);
    CopyPlan plan;
    plan.out = out;
    for (int f = 0; f < 3; ++f) {
      PlannedFolder folder;
      folder.path = "Given " + std::to_string(f);
      logical::Properties props;
      mail::PropertyBag(props).text(tag::kDisplayName, folder.path);
      folder.properties = std::move(props);
      plan.folders.push_back(std::move(folder));
    }
    GivenMessages source(c.given, c.refusal_ends);
    Progress progress("import", ProgressForm::none);
    WrittenPlan start;
    start.proof = WrittenPlan::Proof::tree;
    auto written = write_messages(plan, {}, {}, source, *pending, progress, std::move(start));
    EXPECT_EQ(source.handed_out, c.refusal_ends ? 2u : c.given.size());
    EXPECT_EQ(source.given_back, source.handed_out);
    std::vector<std::uint32_t> order;
    for (const auto& w : source.written_as) order.push_back(w.first);
    EXPECT_EQ(order, c.written);
    if (c.refusal_ends) {
      ASSERT_FALSE(written);
      ASSERT_EQ(written.error().size(), 1u);
      EXPECT_EQ(written.error().front().code, "ENDS");
      EXPECT_EQ(written.error().front().item, "given 2");
      continue;
    }
    ASSERT_TRUE(written) << written.error().front().message;
    ASSERT_EQ(written->folders.size(), 3u);
    ASSERT_EQ(written->messages.size(), c.written.size());
    std::vector<WrittenMessages::Entry> entries(c.written.size());
    ASSERT_TRUE(written->messages.read(0, entries));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].source.nid, c.written[i]);
      EXPECT_EQ(entries[i].nid, source.written_as[i].second);
      EXPECT_EQ(entries[i].digest[0], c.written[i]);
    }
    // The output holds the folders in plan order, each with its messages.
    auto reopened = open_input(pending->partial_path(), {});
    ASSERT_TRUE(reopened);
    const std::vector<StoreFolder>& folders = reopened->store.folders;
    for (std::size_t f = 0; f < 3; ++f) {
      auto it = std::find_if(folders.begin(), folders.end(),
                             [&](const StoreFolder& s) { return s.nid == written->folders[f]; });
      ASSERT_NE(it, folders.end()) << f;
      EXPECT_EQ(it->name, plan.folders[f].path);
      EXPECT_EQ(it->content_count, c.held[f]) << f;
    }
    if (written->written.flush) {
      EXPECT_TRUE(written->written.flush->wait());
    }
  }
}

// The record of one written message made to disagree with its copy: the
// comparison must name that message's source, as planned.
TEST(Verification, ADifferingCopyNamesItsSourceWithOrWithoutThePlansLists) {
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "plan released" : "plan kept");
    Opened o;
    open_numbered(o, 2, 4);
    const std::string out = o.dir / "out.pst";
    auto pending = pending_beside(o, out);
    ASSERT_TRUE(pending);
    CopyPlan plan = std::move(o.whole);
    plan.out = out;
    Progress progress("convert", ProgressForm::none);
    auto written = write_plan(plan, o.inputs, *pending, {}, progress);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->messages.size(), 8u);
    constexpr std::uint64_t kSpoilt = 5;
    std::vector<WrittenMessages::Entry> entries(8);
    ASSERT_TRUE(written->messages.read(0, entries));
    auto log = WrittenMessages::create(pending->partial_path());
    ASSERT_TRUE(log);
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
      WrittenMessages::Entry e = entries[i];
      if (i == kSpoilt) e.digest[0] ^= 0xFF;
      ASSERT_TRUE(log->add(e));
    }
    written->messages = std::move(*log);
    const PlannedMessage spoilt = o.messages[kSpoilt];
    const std::string folder = plan.folders[entries[kSpoilt].folder].path;
    const InputSource sources[] = {{o.inputs.front().path, o.inputs.front().options}};
    o.inputs.clear();
    if (released) plan.release_messages();
    EXPECT_EQ(plan.message_count(), 8u);

    RunReport report;
    EXPECT_FALSE(prove_and_commit(plan, *written, sources, *pending, progress, report));
    char nid[32];
    std::snprintf(nid, sizeof nid, "message 0x%X", spoilt.nid);
    const std::string item = folder + ": " + nid;
    ASSERT_FALSE(report.errors.empty());
    EXPECT_EQ(report.errors.front().item, item);
    EXPECT_THAT(report.errors.front().message, HasSubstr("differs from its source"));
    bool compared = false;
    for (const CheckRecord& check : report.checks) {
      if (check.name != "messages compared") continue;
      compared = true;
      EXPECT_FALSE(check.passed);
      EXPECT_THAT(check.detail, HasSubstr("7 of 8 messages equal their source; first fault: " + item));
    }
    EXPECT_TRUE(compared);
    EXPECT_EQ(report.counts.failed, 1u);
    EXPECT_FALSE(fs::exists(out));
  }
}

// A copy begun before its input is judged stops between messages once told
// to, failing as the damaged input the judgement found.
TEST(WritePlan, AStopEndsTheCopyBeforeItsNextMessage) {
  Opened o;
  open_numbered(o, 2, 4);
  const std::string out = o.dir / "out.pst";
  auto pending = pending_beside(o, out);
  ASSERT_TRUE(pending);
  std::atomic<bool> stop{false};
  std::size_t offered = 0;
  const MessageFilter judge{.key = nullptr, .keep = [&](std::size_t, std::size_t, const TreeDigest&) {
                              if (++offered == 3) stop = true;
                              return true;
                            }};
  Progress progress("repair", ProgressForm::none);
  auto written = write_plan(o.whole, o.inputs, *pending, {}, progress, &judge, &stop);
  ASSERT_FALSE(written);
  EXPECT_EQ(offered, 3u);
  ASSERT_EQ(written.error().size(), 1u);
  EXPECT_EQ(written.error().front().code, code::kInputDamaged);
  pending->abandon();
  EXPECT_FALSE(fs::exists(pending->partial_path()));
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace pst::engine::testing
