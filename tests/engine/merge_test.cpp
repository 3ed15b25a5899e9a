// merge: folders joined by path without letter case or kept apart under
// each input's store name, named properties mapped through every input's
// name-to-ID map, damaged and protected inputs; each output proven by the
// engine and read by our reader and lspst/readpst.
#include "pst/reader/node_tree.h"
#include "reworked.h"

namespace pst::engine::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sixteen bytes are in the order the map's GUID stream holds them, since ids_named compares
// slices of that stream with them unchanged.
const pstb::Bytes kCommon = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const pstb::Bytes kOurs = {0x51, 0x75, 0x65, 0x6C, 0x6C, 0x62, 0x6F, 0x78,
                           0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// A Named is either a number or a string within a GUID. ids_named fills in just the part an entry
// has, so each constant must leave the other part at its default for the comparison to match.
const Named kReminder{kCommon, 0x8501, ""};
const Named kTag{kPublicStrings, std::nullopt, "x-quellbox-tag"};
const Named kSeven{kOurs, 7, ""};

// The IDs a file's map gives `name`, read from its streams.
std::vector<std::uint16_t> ids_named(const PstFile& file, const Named& name) {
  // Every match is collected, not just the first, so a test can tell one ID from a name that was
  // entered twice. A map that cannot be read gives an empty list, which the size checks of the
  // callers then report.
  std::vector<std::uint16_t> ids;
  // 0x61 is the fixed node of the name-to-ID map in a PST file.
  auto tree = read_node_tree(file, 0x61, file.options());
  if (!tree) return ids;
  auto& props = std::get<logical::Properties>(tree->node);
  // Gives a copy of one property's bytes. A property that is absent gives an empty stream, and
  // without entries the loop below does not run.
  auto stream = [&](std::uint16_t id) {
    for (const LogicalProperty& p : props.properties) {
      if (p.prop_id == id) return p.value;
    }
    return std::vector<std::uint8_t>{};
  };
  const auto guids = stream(2), entries = stream(3), strings = stream(4);
  // Reads four bytes, lowest first. The caller must see that at + 3 is still inside the stream.
  auto u32 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
  };
  // Each entry is eight bytes, a number and then a kind word. A rest shorter than eight bytes is
  // left alone.
  for (std::size_t at = 0; at + 8 <= entries.size(); at += 8) {
    const std::uint32_t number = u32(entries, at), kind = u32(entries, at + 4);
    // The low half of kind holds a string flag in bit 0 and the GUID's index above it. A low half
    // of 0x0005 is a string name under index 2, and 0x0006 is a numbered name under index 3.
    const std::uint32_t guid = (kind & 0xFFFF) >> 1;
    Named n;
    // Index 2 stands for the public strings set and has no slot in the GUID stream. Stored GUIDs
    // therefore start at index 3: index 3 is bytes 0 to 15, index 4 is bytes 16 to 31.
    if (guid == 2) n.guid = kPublicStrings;
    if (guid >= 3) n.guid.assign(guids.begin() + (guid - 3) * 16, guids.begin() + (guid - 2) * 16);
    if (kind & 1) {
      // For a string name the number is an offset into the string stream, where a length in bytes
      // stands before UTF-16 text. Keeping the low byte of each pair is enough for the ASCII names
      // used here: the 14 letters of x-quellbox-tag take 28 bytes.
      const std::uint32_t length = u32(strings, number);
      for (std::uint32_t i = 0; i < length; i += 2) n.name += static_cast<char>(strings[number + 4 + i]);
    } else {
      n.lid = number;
    }
    // The high half of kind is the entry's index, and the ID is 0x8000 plus it. A kind of
    // 0x00020006 therefore gives 0x8002.
    if (n == name) ids.push_back(static_cast<std::uint16_t>(0x8000 + (kind >> 16)));
  }
  return ids;
}

pstb::Message tagged(const std::string& subject, const std::vector<Named>& map, std::int32_t reminder,
                     const std::string& tag) {
  // The map must be the very list given to name_map for the same store, in the same order, because
  // the IDs below are worked out from positions in it.
  pstb::Message m = mail_at(subject, 1600000000);
  // Position k in the map is ID 0x8000 + k. With the map {kTag, kReminder} the tag goes to 0x8000
  // and the reminder to 0x8001. A value whose name is not in the map is dropped.
  for (std::size_t k = 0; k < map.size(); ++k) {
    if (map[k] == kReminder) m.extra.i32(static_cast<std::uint16_t>(0x8000 + k), reminder);
    if (map[k] == kTag && !tag.empty()) m.extra.text(static_cast<std::uint16_t>(0x8000 + k), tag);
  }
  return m;
}

// Three stores whose folders overlap in different letter case and whose
// maps give the same named properties different IDs.
pstb::Store store_a() {
  // The reminder is 0x8000 here, 0x8001 in store_b and 0x8002 in store_c, while 0x8000 is the tag
  // in both of those. Messages copied without renaming would put a tag's text under this store's
  // reminder.
  const std::vector<Named> map = {kReminder};
  pstb::Store s;
  s.name = "Main";
  s.name_to_id_map = name_map(map);
  pstb::Folder inbox{.name = "Inbox", .messages = {tagged("a1", map, 11, ""), mail_at("a2", 1600000001)}};
  inbox.folders.push_back({.name = "Work", .messages = {mail_at("a3", 1600000002)}});
  // The folder is copied into the store, so its subfolder has to be added before this line.
  s.folders.push_back(inbox);
  s.folders.push_back({.name = "Archive", .messages = {mail_at("a4", 1600000003)}});
  return s;
}

pstb::Store store_b() {
  const std::vector<Named> map = {kTag, kReminder};
  pstb::Store s;
  s.name = "Second";
  s.name_to_id_map = name_map(map);
  // INBOX and work differ from store_a's Inbox and Work in letter case alone, so they join under
  // merge and keep their own spelling under separate.
  pstb::Folder inbox{.name = "INBOX", .messages = {tagged("b1", map, 22, "bee")}};
  inbox.folders.push_back({.name = "work", .messages = {mail_at("b2", 1600000004)}});
  s.folders.push_back(inbox);
  s.folders.push_back({.name = "Notes", .messages = {mail_at("b3", 1600000005)}});
  // Deleted Items is filled through its own member, not as an ordinary folder. Its message must
  // land in the output's Deleted Items under merge, and in Second/Deleted Items under separate.
  s.deleted_items.messages.push_back(mail_at("b-gone", 1600000006));
  return s;
}

pstb::Store store_c() {
  // kSeven is in the map though no message here carries it, so a test can see that a name without
  // values still reaches the output's map.
  const std::vector<Named> map = {kTag, kSeven, kReminder};
  pstb::Store s;
  s.name = "";
  s.name_to_id_map = name_map(map);
  s.folders.push_back({.name = "inbox", .messages = {tagged("c1", map, 33, "sea")}});
  return s;
}

using Folders = std::map<std::string, std::vector<std::string>>;

// The members are initialised in the order they are declared, so dir must stay first: the three
// paths are made inside it. The stores mix 512-byte and 4K pages, so merging them also crosses
// page layouts.
struct Inputs {
  TempDir dir;
  std::string a = save(pstb::build(store_a(), pstb::Layout::Unicode512), dir / "a.pst");
  std::string b = save(pstb::build(store_b(), pstb::Layout::Unicode4K), dir / "b.pst");
  // The file's name matters: under separate this store's top folder is expected to be called
  // c-file.
  std::string c = save(pstb::build(store_c(), pstb::Layout::Unicode512), dir / "c-file.pst");
};

// Compares folder paths and the subjects in each, where the order of the subjects counts too.
void expect_folders(const std::string& path, const Folders& expected) {
  Folders found = subjects_by_folder(path);
  // Reading through [] adds an empty entry when the folder is absent, and the erase takes it out
  // again. An empty Deleted Items at the top is therefore never compared, whether the file has one
  // or not.
  if (found["Deleted Items"].empty()) found.erase("Deleted Items");
  // An empty folder that was not expected is dropped, but one that was expected stays. An entry
  // such as {"Second", {}} therefore does check that the folder exists, and an unexpected folder
  // with messages still fails.
  for (auto it = found.begin(); it != found.end();)
    it = it->second.empty() && !expected.contains(it->first) ? found.erase(it) : std::next(it);
  EXPECT_EQ(found, expected);
}

TEST(Merge, FoldersJoinOrStayApart) {
  // Each case is previewed and then run with the same options, and both reports are held against
  // one table. The first input is the main file: its spelling of a folder wins, and messages
  // follow the order of the inputs, so a before b gives Inbox with a1, a2, b1 and b before a gives
  // INBOX with b1, a1, a2.
  Inputs in;
  struct Case {
    // Options beyond --out, which the loop adds itself.
    std::vector<std::string> options;
    std::vector<std::string> inputs;
    std::string store_name;
    // Also the source of the expected message count, so every message of the inputs must be listed
    // here.
    Folders folders;
  };
  const std::vector<Case> cases = {
      {{"--folders", "merge"},
       {in.a, in.b},
       "Main",
       {{"Inbox", {"a1", "a2", "b1"}},
        {"Inbox/Work", {"a3", "b2"}},
        {"Archive", {"a4"}},
        {"Notes", {"b3"}},
        {"Deleted Items", {"b-gone"}}}},
      {{"--folders", "merge", "--name", "Joined"},
       {in.a, in.b, in.c},
       "Joined",
       {{"Inbox", {"a1", "a2", "b1", "c1"}},
        {"Inbox/Work", {"a3", "b2"}},
        {"Archive", {"a4"}},
        {"Notes", {"b3"}},
        {"Deleted Items", {"b-gone"}}}},
      {{"--folders", "separate"},
       {in.a, in.b, in.c},
       "Main",
       {{"Inbox", {"a1", "a2"}},
        {"Inbox/Work", {"a3"}},
        {"Archive", {"a4"}},
        {"Second/INBOX", {"b1"}},
        {"Second/INBOX/work", {"b2"}},
        {"Second/Notes", {"b3"}},
        {"Second/Deleted Items", {"b-gone"}},
        {"c-file/inbox", {"c1"}},
        {"Second", {}},
        {"c-file", {}},
        {"c-file/Deleted Items", {}}}},
      // The second file first: it is the main file now.
      {{"--folders", "merge"},
       {in.b, in.a},
       "Second",
       {{"INBOX", {"b1", "a1", "a2"}},
        {"INBOX/work", {"b2", "a3"}},
        {"Archive", {"a4"}},
        {"Notes", {"b3"}},
        {"Deleted Items", {"b-gone"}}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + " " + std::to_string(c.inputs.size()));
    // Every case needs a new name, since an output that already exists is refused.
    const std::string out = in.dir / ("merged" + std::to_string(n++) + ".pst");
    std::vector<std::string> options{"--out", out};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Result preview = run_op(
        "merge",
        [&] {
          auto o = options;
          o.push_back("--dry-run");
          return o;
        }(),
        c.inputs);
    ASSERT_EQ(preview.exit, 0) << preview.err;
    // The preview must come before the real run, or this could not show that it wrote nothing.
    EXPECT_FALSE(fs::exists(out));
    const Result r = run_op("merge", options, c.inputs);
    expect_proven(r);
    // The count comes from the expected table, not from the report. The first case gives 3 + 2 + 1
    // + 1 + 1 = 8, four messages from each of the two inputs.
    std::size_t messages = 0;
    for (const auto& [path, subjects] : c.folders) messages += subjects.size();
    EXPECT_EQ(r.report["counts"]["input_items"], messages);
    EXPECT_EQ(r.report["counts"]["output_items"], messages);
    EXPECT_EQ(preview.report["counts"]["input_items"], messages);
    // The preview must plan the very folders the run makes, not just the same number of messages.
    EXPECT_EQ(preview.report["details"]["folders"], r.report["details"]["folders"]);
    expect_folders(out, c.folders);
    const OpenedFile merged = open_for_test(out);
    ASSERT_TRUE(merged.file);
    EXPECT_EQ(merged.store.name, c.store_name);
    // A count by a foreign reader, made just where the tool is installed. Without it the test
    // still passes on our own reader.
    if (pstb::testing::tool_available("lspst")) {
      EXPECT_EQ(lspst_count(out), messages);
    }
  }
}

// The reminder and the tag have other IDs in each input; in the output
// each has one ID, and every message's value is under it.
TEST(Merge, NamedPropertiesLandUnderOneId) {
  // The three maps together hold three names, and the test first finds their IDs in the output's
  // own map, then looks for the values under those IDs in the joined Inbox.
  Inputs in;
  const std::string out = in.dir / "named.pst";
  expect_proven(run_op("merge", {"--out", out, "--folders", "merge"}, {in.a, in.b, in.c}));
  const OpenedFile f = open_for_test(out);
  ASSERT_TRUE(f.file);
  const auto reminder = ids_named(*f.file, kReminder), tag = ids_named(*f.file, kTag),
             seven = ids_named(*f.file, kSeven);
  // Two entries for one name would give two IDs here. These checks end the test on failure because
  // the first elements are used below.
  ASSERT_EQ(reminder.size(), 1u);
  ASSERT_EQ(tag.size(), 1u);
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_EQ(reminder[0], 0x8000);  // the main file's IDs stay
  std::map<std::string, std::pair<std::int32_t, std::string>> found;
  std::map<std::string, const StoreFolder*> folders;
  collect(f.store.folders, "", folders);
  for (std::uint32_t nid : folders["Inbox"]->messages) {
    auto tree = read_node_tree(*f.file, nid, f.file->options());
    ASSERT_TRUE(tree);
    const auto& props = std::get<logical::Properties>(tree->node).properties;
    std::string subject, tag_text;
    // Zero stands for no reminder at all, which is what a2 is expected to show. The planted values
    // 11, 22 and 33 cannot be mistaken for it.
    std::int32_t value = 0;
    for (const LogicalProperty& p : props) {
      if (p.prop_id == 0x0037)
        for (std::size_t i = 0; i < p.value.size(); i += 2) subject += static_cast<char>(p.value[i]);
      // The two low bytes are enough, as the planted values are small.
      if (p.prop_id == reminder[0]) value = static_cast<std::int32_t>(p.value[0] | p.value[1] << 8);
      if (p.prop_id == tag[0])
        for (std::size_t i = 0; i < p.value.size(); i += 2) tag_text += static_cast<char>(p.value[i]);
      // Finds values left under an input's old ID. The reminder of c1 was 0x8002 in its own file,
      // and a copy still there would fail even if the right ID had a value too.
      EXPECT_TRUE(p.prop_id < 0x8000 || p.prop_id == reminder[0] || p.prop_id == tag[0]) << std::hex << p.prop_id;
    }
    // Keyed by subject, so the order of the messages plays no part in this test.
    found[subject] = {value, tag_text};
  }
  const std::map<std::string, std::pair<std::int32_t, std::string>> expected = {
      {"a1", {11, ""}}, {"a2", {0, ""}}, {"b1", {22, "bee"}}, {"c1", {33, "sea"}}};
  EXPECT_EQ(found, expected);
  // readpst reads the merged file whole.
  if (pstb::testing::tool_available("readpst")) {
    const fs::path target = in.dir / "readpst";
    // readpst writes into a directory that must already exist.
    fs::create_directories(target);
    // -r writes a directory for each folder with an mbox in it, -D takes in deleted items, and -j
    // 0 keeps the work in one process.
    const auto r = pstb::testing::run("readpst -q -r -D -j 0 -o " + pstb::testing::shell_quoted(target.string()) + " " +
                                      pstb::testing::shell_quoted(out));
    EXPECT_EQ(r.status, 0) << r.output;
    // c1 comes from the last input, so finding it in the main store's Inbox shows that readpst got
    // as far as the joined messages.
    EXPECT_THAT(pstb::testing::read_text(target / "Main" / "Inbox" / "mbox"), HasSubstr("Subject: c1"));
  }
}

// A further input whose messages carry a property under an ID its own map
// does not name (as a store cut in parts by another program has): renamed
// beside it, its tag would land on that ID, two values of one ID that the
// writer refuses after a preview that passed. The unnamed property moves
// past the output's names, unnamed there too; preview and run agree, in
// either order and folder mode.
TEST(Merge, APropertyItsMapDoesNotNameKeepsItsValueUnnamed) {
  TempDir dir;
  pstb::Store main;
  main.name = "Main";
  // These names take 0x8000 to 0x8002, with the tag at 0x8001.
  main.name_to_id_map = name_map({kReminder, kTag, kSeven});
  pstb::Message own = mail_at("main one", 1600000000);
  own.extra.i32(0x8000, 11);
  main.folders.push_back({.name = "Calendar", .messages = {own}});
  pstb::Store cut;
  cut.name = "Cut";
  cut.name_to_id_map = name_map({kTag});
  // The tag is 0x8000 in this file but 0x8001 in main.pst, and 0x8001 is where this message
  // already has the value 42. Renaming the tag without moving the 42 would make the two meet.
  pstb::Message m = mail_at("cut one", 1600000001);
  m.extra.text(0x8000, "bee");  // the tag
  m.extra.i32(0x8001, 42);      // named by no entry of this file's map
  // This ID is already past the three names, so it meets none of them, yet its value must still
  // come after 42.
  m.extra.i32(0x8005, 43);
  cut.folders.push_back({.name = "Calendar", .messages = {m}});
  const std::string a = save(pstb::build(main, pstb::Layout::Unicode512), dir / "main.pst");
  const std::string b = save(pstb::build(cut, pstb::Layout::Unicode4K), dir / "cut.pst");
  int n = 0;
  // With cut.pst first the unnamed values belong to the main file's own message, and they are
  // still expected at 0x8003 or above.
  for (const auto& inputs : {std::vector<std::string>{a, b}, std::vector<std::string>{b, a}}) {
    for (const char* folders : {"merge", "separate"}) {
      SCOPED_TRACE(inputs[0] + " " + folders);
      const std::string out = dir / ("out" + std::to_string(n++) + ".pst");
      const Result preview = run_op("merge", {"--out", out, "--folders", folders, "--dry-run"}, inputs);
      EXPECT_EQ(preview.exit, 0) << preview.out;
      const Result r = run_op("merge", {"--out", out, "--folders", folders}, inputs);
      expect_proven(r);
      const OpenedFile f = open_for_test(out);
      ASSERT_TRUE(f.file);
      // The tag's ID is looked up in each output anew, since it may depend on which file came
      // first.
      const auto tag = ids_named(*f.file, kTag);
      ASSERT_EQ(tag.size(), 1u);
      std::map<std::string, const StoreFolder*> found;
      collect(f.store.folders, "", found);
      // The cut store's own messages: under its top folder where it is not the main file.
      const StoreFolder* calendar =
          found[std::string(folders) == "separate" && inputs[0] == a ? "Cut/Calendar" : "Calendar"];
      ASSERT_NE(calendar, nullptr);
      bool seen = false;
      for (const std::uint32_t nid : calendar->messages) {
        auto tree = read_node_tree(*f.file, nid, f.file->options());
        ASSERT_TRUE(tree);
        std::string tag_text;
        std::vector<std::int32_t> unnamed;
        for (const LogicalProperty& p : std::get<logical::Properties>(tree->node).properties) {
          if (p.prop_id == tag[0])
            for (std::size_t i = 0; i < p.value.size(); i += 2) tag_text += static_cast<char>(p.value[i]);
          // The output's three names take 0x8000 to 0x8002, so an unnamed value must be at 0x8003
          // or higher. Type 0x0003 is a 32-bit integer, which keeps text properties out of the
          // list.
          if (p.prop_id >= 0x8003 && p.prop_type == 0x0003 && p.prop_id != tag[0]) {
            unnamed.push_back(static_cast<std::int32_t>(p.value[0] | p.value[1] << 8));
          }
        }
        // A joined Calendar also holds the message of main.pst, which has no tag and is passed
        // over.
        if (tag_text != "bee") continue;
        seen = true;
        // Both unnamed values, in their order, past the output's three names.
        EXPECT_EQ(unnamed, (std::vector<std::int32_t>{42, 43}));
      }
      // Without this the test would pass on a folder where the tagged message is missing, as
      // nothing in the loop would have been compared.
      EXPECT_TRUE(seen);
    }
  }
}

// A damaged input fails the merge under stop before anything is kept, and
// is left out with a warning naming it under skip: damage found on opening
// it, and damage found only when a message of it is copied.
TEST(Merge, DamagedInputsStopOrAreSkipped) {
  Inputs in;
  pstb::Store broken = store_b();
  // Notes is the second folder of store_b. Just its one message is spoiled, so the file still
  // opens and the damage shows later, at the copy.
  broken.folders[1].messages[0].raw_data = pstb::Bytes(64, 0xEE);
  const std::string bad_message = save(pstb::build(broken, pstb::Layout::Unicode512), in.dir / "bad-message.pst");
  const std::string not_pst = in.dir / "not.pst";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the merge reads it.
  std::ofstream(not_pst) << std::string(600, 'x');
  struct Case {
    std::string bad;
    std::string on_error;
    // 1 is a merge that failed, 3 one that finished with warnings.
    int exit;
    // The first code is compared with the last issue in the report, so earlier issues do not
    // disturb the check.
    std::vector<std::string> last_codes;
  };
  // The file that is no PST has its own code under stop, PST-E013, but is reported as PST-E003
  // when it is skipped.
  const std::vector<Case> cases = {
      {bad_message, "stop", 1, {"PST-E003"}},
      {not_pst, "stop", 1, {"PST-E013"}},
      {bad_message, "skip", 3, {"PST-E003"}},
      {not_pst, "skip", 3, {"PST-E003"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad + " " + c.on_error);
    const std::string out = in.dir / ("out" + std::to_string(n++) + ".pst");
    // The bad file stands between two good ones, so under skip the merge has to carry on past it
    // to reach c1.
    const Result r =
        run_op("merge", {"--out", out, "--folders", "merge", "--on-error", c.on_error}, {in.a, c.bad, in.c});
    ASSERT_EQ(r.exit, c.exit) << r.out;
    const Json& issues = c.exit == 1 ? r.report["errors"] : r.report["warnings"];
    ASSERT_FALSE(issues.empty());
    EXPECT_EQ(issues.back()["code"], c.last_codes[0]);
    // The unfinished output must be gone in both modes: removed after a failure, and no longer
    // under this name after a success.
    EXPECT_FALSE(fs::exists(out + ".partial"));
    if (c.exit == 1) {
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    EXPECT_EQ(issues.back()["item"], c.bad);
    EXPECT_THAT(issues.back()["message"].get<std::string>(), HasSubstr("skipped"));
    // Counts inputs, not messages: leaving out the four messages of the spoiled store still gives
    // 1.
    EXPECT_EQ(r.report["counts"]["skipped"], 1);
    // b1 and b2 are missing too, though nothing is wrong with them: one bad message takes its
    // whole input out of the merge.
    expect_folders(out, {{"Inbox", {"a1", "a2", "c1"}}, {"Inbox/Work", {"a3"}}, {"Archive", {"a4"}}});
  }
}

// Each protected input is tried with each password; the output keeps the
// main file's password and no password reaches the report.
TEST(Merge, ProtectedInputs) {
  Inputs in;
  pstb::Store a = store_a(), c = store_c();
  a.password = "alpha";
  c.password = "gamma";
  const std::string pa = save(pstb::build(a, pstb::Layout::Unicode512), in.dir / "pa.pst");
  const std::string pc = save(pstb::build(c, pstb::Layout::Unicode512), in.dir / "pc.pst");
  // The password of pc is given but not that of pa, the main file. Even under skip this fails, so
  // a main file that stays locked is not passed over as a further input would be.
  const Result locked = run_op(
      "merge", {"--out", in.dir / "locked.pst", "--folders", "merge", "--on-error", "skip", "--password-file", "-"},
      {pa, in.b, pc}, std::string("gamma\n"));
  EXPECT_EQ(locked.exit, 1);
  EXPECT_EQ(error_codes(locked.report), (std::vector<std::string>{"PST-M009", "PST-E009"}));
  EXPECT_FALSE(fs::exists(in.dir / "locked.pst"));

  const std::string out = in.dir / "open.pst";
  // The passwords come in the opposite order to the files, so matching them by position would not
  // open both.
  const Result r = run_op("merge", {"--out", out, "--folders", "merge", "--password-file", "-"}, {pa, in.b, pc},
                          std::string("gamma\nalpha\n"));
  expect_proven(r);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("alpha")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("gamma")));
  // The output opens with alpha, the main file's password, though gamma protected one of the
  // inputs.
  EXPECT_EQ(subjects_by_folder(out, "alpha")["Inbox"], (std::vector<std::string>{"a1", "a2", "b1", "c1"}));
  // With no password given the code is PST-M008. Above, where one was given and did not fit, it
  // was PST-M009.
  EXPECT_EQ(error_codes(run_op("merge", {"--out", in.dir / "again.pst", "--folders", "merge"}, {out, in.b}).report),
            (std::vector<std::string>{"PST-M008", "PST-E009"}));
}

// An open main file merged with a protected one: the output asks for the
// protected file's password (the report names whose), unless
// --remove-password; in both page layouts and both folder modes.
TEST(Merge, AProtectedInputKeepsTheOutputProtected) {
  for (const pstb::Layout layout : {pstb::Layout::Unicode512, pstb::Layout::Unicode4K}) {
    for (const char* folders : {"merge", "separate"}) {
      SCOPED_TRACE(std::string(folders) + (layout == pstb::Layout::Unicode4K ? " v36" : " v23"));
      // Made inside the loops, so each round has a fresh directory and the fixed file names below
      // do not meet an earlier output.
      Inputs in;
      pstb::Store c = store_c();
      c.password = "gamma";
      const std::string open = save(pstb::build(store_a(), layout), in.dir / "open.pst");
      const std::string pc = save(pstb::build(c, layout), in.dir / "protected.pst");
      const std::string out = in.dir / "out.pst";
      const Result r = run_op("merge", {"--out", out, "--folders", folders, "--password-file", "-"}, {open, pc},
                              std::string("gamma\n"));
      expect_proven(r);
      // Stays empty when the report has no check named opens, and the search for the file's name
      // then fails.
      std::string opens;
      for (const Json& check : r.report["checks"]) {
        if (check["name"] == "opens") opens = check["detail"];
      }
      EXPECT_THAT(opens, HasSubstr("asks for the password of " + pc));
      // convert is given no password and must be refused, which shows that the merged file is
      // protected and that this is not just a line in the report.
      EXPECT_EQ(error_codes(run_op("convert", {"--out", in.dir / "again.pst"}, {out}).report),
                (std::vector<std::string>{"PST-M008", "PST-E009"}));
      EXPECT_FALSE(subjects_by_folder(out, "gamma").empty());

      const std::string freed = in.dir / "freed.pst";
      const Result removed =
          run_op("merge", {"--out", freed, "--folders", folders, "--password-file", "-", "--remove-password"},
                 {open, pc}, std::string("gamma\n"));
      expect_proven(removed);
      // The opposite proof: the same command, again without a password, must now succeed.
      expect_proven(run_op("convert", {"--out", in.dir / "free-again.pst"}, {freed}));
    }
  }
}

// The folders beside the top of the personal folders are the store's own:
// each input's join the output's of the same path, in both folder modes,
// never a folder of the top.
TEST(Merge, FoldersBesideTheTopJoinTheOutputs) {
  TempDir dir;
  // Takes the store by value and gives back a changed copy with folders added at the root, beside
  // the top of the personal folders.
  auto with_root = [](pstb::Store s, const std::string& subject, bool views) {
    s.root_folders.push_back({.name = "Freebusy Data", .container_class = "", .messages = {mail_at(subject, 0)}});
    if (views) {
      pstb::Folder v{.name = "IPM_VIEWS", .container_class = ""};
      // The nested folder shows that a whole tree beside the top is carried over, not just its
      // first level.
      v.folders.push_back({.name = "Nested", .messages = {mail_at("nested " + subject, 0)}});
      s.root_folders.push_back(v);
    }
    return s;
  };
  const std::string a =
      save(pstb::build(with_root(store_a(), "a slots", false), pstb::Layout::Unicode512), dir / "a.pst");
  const std::string c =
      save(pstb::build(with_root(store_c(), "c slots", true), pstb::Layout::Unicode4K), dir / "c.pst");
  // One free/busy message from each input and the nested one that the second input alone has.
  const std::uint64_t beside = 3;
  for (const char* folders : {"merge", "separate"}) {
    SCOPED_TRACE(folders);
    const std::string out = dir / (std::string(folders) + ".pst");
    const Result r = run_op("merge", {"--out", out, "--folders", folders}, {a, c});
    expect_proven(r);
    const OpenedFile merged = open_for_test(out);
    EXPECT_EQ(messages_beside_top(merged), beside);
    EXPECT_EQ(r.report["counts"]["output_items"], r.report["counts"]["input_items"]);
    // One free/busy folder with both inputs' items, at the root.
    std::uint64_t free_busy = 0;
    // A folder's tables share its node number apart from the type bits, so changing the type of
    // the root's node leads to the list of its children.
    auto rows = contents_row_ids(*merged.file, with_nid_type(kNidRootFolder, kNidTypeHierarchyTable), 1000);
    ASSERT_TRUE(rows && *rows);
    for (const std::uint32_t child : **rows) {
      auto ctx = open_node_properties(*merged.file, child, "folder");
      // 0x3001 is the display name. The node number cannot be used to find the folder, since the
      // merge may give it another.
      if (ctx && pc_get_text(*ctx, 0x3001) == "Freebusy Data") {
        ++free_busy;
        // One row for each input's message. Had the second input's folder replaced the first,
        // there would be one row.
        EXPECT_EQ((*contents_row_ids(*merged.file, with_nid_type(child, kNidTypeContentsTable), 1000))->size(), 2u);
      }
    }
    EXPECT_EQ(free_busy, 1u);
    // These are the paths under the top. The name is searched for anywhere in the path, so a copy
    // below c-file would be found as well.
    for (const auto& [path, subjects] : subjects_by_folder(out)) {
      EXPECT_EQ(path.find("Freebusy"), std::string::npos) << path;
    }
  }
}

// One store given twice, by its name or through a link, would have every
// message twice: refused before anything is read or written, naming both.
TEST(Merge, AStoreGivenTwiceIsRefused) {
  Inputs in;
  // A symbolic link has another path to the same file, and a hard link cannot be told from the
  // original by resolving paths, so comparing names is not enough.
  const std::string link = in.dir / "link.pst", hard = in.dir / "hard.pst";
  fs::create_symlink(in.b, link);
  fs::create_hard_link(in.b, hard);
  for (const std::string& again : {in.b, link, hard}) {
    SCOPED_TRACE(again);
    for (const bool dry : {true, false}) {
      const std::string out = in.dir / "twice.pst";
      std::vector<std::string> options{"--out", out, "--folders", "merge"};
      if (dry) options.push_back("--dry-run");
      // The repeat comes last, with c between it and the first mention, so comparing neighbours
      // would miss it.
      const Result r = run_op("merge", options, {in.a, in.b, in.c, again});
      EXPECT_EQ(r.exit, 1);
      EXPECT_EQ(error_codes(r.report), std::vector<std::string>{"PST-E001"});
      // The item is the path as given the second time, and the message names the first, so the
      // user can find both arguments.
      EXPECT_EQ(r.report["errors"][0]["item"], again);
      EXPECT_EQ(r.report["errors"][0]["message"],
                "the same file as " + in.b + " is given again: each store is merged once");
      EXPECT_FALSE(fs::exists(out));
      EXPECT_FALSE(fs::exists(out + ".partial"));
    }
  }
}

// A further store with an unpaired surrogate in a folder name is merged as
// convert copies it: the name reads with U+FFFD, a warning names the input
// and the folder's node, and the preview says the same.
TEST(Merge, AFolderNameWithALoneSurrogateIsMergedWithAWarning) {
  const pstb::Bytes stored = {'O', 0, 'd', 0, 'd', 0, ' ', 0, 0x3D, 0xD8};  // "Odd " and a high surrogate alone
  pstb::Store odd = store_c();
  // The name member is the mended spelling, used to look the folder up below. The extra property
  // sets the name 0x3001 from raw UTF-16 bytes, as a lone surrogate has no valid UTF-8 form to
  // pass as text.
  odd.folders.push_back({.name = "Odd \xEF\xBF\xBD",
                         .messages = {mail_at("in the odd folder", 1600000009)},
                         .extra = pstb::Props().set(0x3001, 0x001F, stored)});
  Inputs in;
  // The built store is kept beside the saved file because the warning must name the folder's node,
  // and that number is known after building.
  const pstb::BuiltStore built = pstb::build(odd, pstb::Layout::Unicode4K);
  const std::string further = save(built, in.dir / "odd.pst");
  char nid[16];
  std::snprintf(nid, sizeof nid, "%X", built.store.folder("Odd \xEF\xBF\xBD"));
  // The preview goes first and leaves no file, so the run can use the same output name.
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "preview" : "run");
    const std::string out = in.dir / "odd-merged.pst";
    std::vector<std::string> options{"--out", out, "--folders", "merge"};
    if (dry) options.push_back("--dry-run");
    const Result r = run_op("merge", options, {in.a, further});
    EXPECT_EQ(r.exit, 3) << r.err << r.out;
    EXPECT_TRUE(r.report["errors"].empty()) << r.report["errors"].dump();
    std::vector<std::string> named;
    for (const Json& w : r.report["warnings"]) {
      // Warnings without an item are read with a default, so they are passed over here.
      if (w["code"] == "PST-W002" && w.value("item", "") == further) named.push_back(w["message"]);
    }
    // Exactly one warning is expected: a second one for the same folder would fail as well.
    EXPECT_EQ(named, std::vector<std::string>{"node 0x" + std::string(nid) + ": " + std::string(kMendedNameFinding)})
        << r.report["warnings"].dump();
    if (dry) continue;
    EXPECT_EQ(subjects_by_folder(out)["Odd \xEF\xBF\xBD"], std::vector<std::string>{"in the odd folder"});
  }
}

// Under --folders separate, each further input's top folder is named
// after its store, or after its file where stores share a name (every new
// Outlook file is "Personal Folders"), never "Name (2)", "Name (3)".
TEST(Merge, SeparateTopFoldersOfStoresOfOneName) {
  Inputs in;
  pstb::Store twin = store_b();
  // The twin keeps the store name Second but is cut down to one folder with the single message t1,
  // so it cannot be mixed up with store_b in the expected table.
  twin.folders.resize(1);
  twin.folders[0].folders.clear();
  twin.folders[0].messages = {mail_at("t1", 1600000007)};
  twin.deleted_items.messages.clear();
  const std::string other = save(pstb::build(twin, pstb::Layout::Unicode512), in.dir / "Other Second.pst");
  const std::string out = in.dir / "apart.pst";
  const Result r = run_op("merge", {"--out", out, "--folders", "separate"}, {in.a, in.b, other, in.c});
  expect_proven(r);
  std::vector<std::string> tops;
  for (const Json& f : r.report["details"]["folders"]) {
    // Each store brings its own Deleted Items, which would hide the order of the names this test
    // is about.
    if (f["name"] != "Deleted Items") tops.push_back(f["name"]);
  }
  // Both stores called Second go by their file names, the first as well as the later one. The main
  // file's folders lead, and the further inputs follow in the order given.
  EXPECT_EQ(tops, (std::vector<std::string>{"Archive", "Inbox", "b", "Other Second", "c-file"}));
  expect_folders(out, {{"Inbox", {"a1", "a2"}},
                       {"Inbox/Work", {"a3"}},
                       {"Archive", {"a4"}},
                       {"b", {}},
                       {"b/INBOX", {"b1"}},
                       {"b/INBOX/work", {"b2"}},
                       {"b/Notes", {"b3"}},
                       {"b/Deleted Items", {"b-gone"}},
                       {"Other Second", {}},
                       {"Other Second/INBOX", {"t1"}},
                       {"Other Second/Deleted Items", {}},
                       {"c-file", {}},
                       {"c-file/inbox", {"c1"}},
                       {"c-file/Deleted Items", {}}});
}

TEST(Merge, RefusedOutputs) {
  Inputs in;
  std::ofstream(in.dir / "taken.pst") << "mine";
  // An existing file, one of the inputs, and a path in a folder that does not exist. The input
  // exists too, so its separate code shows that it is recognised as an input and not just as a
  // file in the way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {in.dir / "taken.pst", "PST-E004"}, {in.b, "PST-E005"}, {in.dir / "none/x.pst", "PST-E006"}};
  for (const auto& [out, code] : cases) {
    const Result r = run_op("merge", {"--out", out, "--folders", "merge"}, {in.a, in.b});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(error_codes(r.report), std::vector<std::string>{code}) << out;
  }
  // The refusal must leave the existing file's content as it was.
  EXPECT_EQ(pstb::testing::read_text(in.dir / "taken.pst"), "mine");
}

// The sample files made to be merged, with the others.
TEST(Merge, RealSampleFiles) {
  TempDir dir;
  const fs::path pst = fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "pst";
  // The order matters: the first sample is the main file and the others are merged into it.
  std::vector<std::string> inputs;
  for (const char* name : {"merge-input.pst", "split-part0.pst", "split-part1.pst", "split-part2.pst",
                           "outlook-3mb.pst", "sample-contacts.pst", "dist-list.pst", "empty-store.pst"}) {
    inputs.push_back((pst / name).string());
  }
  for (const char* folders : {"merge", "separate"}) {
    const std::string out = dir / (std::string(folders) + ".pst");
    const Result r = run_op("merge", {"--out", out, "--folders", folders}, inputs);
    expect_proven(r);
    // Keeps the comparison with pffexport below from passing on two counts of zero.
    EXPECT_GT(r.report["counts"]["output_items"].get<std::uint64_t>(), 0u);
    if (pstb::testing::tool_available("pffexport")) {
      // Each mode exports into a directory of its own, so one count cannot take in the other's
      // files.
      EXPECT_EQ(pffexport_count(out, dir / folders), r.report["counts"]["output_items"].get<std::size_t>());
    }
  }
}

}  // namespace
}  // namespace pst::engine::testing
