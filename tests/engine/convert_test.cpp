// convert through the real executable: builder stores in every layout and
// encoding, the real sample files, passwords and dry runs; each output is
// proven by the engine's own report, by our reader against its source, and
// by the independent readers.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "../builder-tests/external.h"
#include "engine_harness.h"
#include "pstb/store.h"
#include "store_compare.h"

namespace pst::engine::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

pstb::Message mail(const std::string& subject, const std::string& body) {
  pstb::Message m;
  m.subject = subject;
  m.body = body;
  m.sender = {.name = "Ann Archer", .address = "ann@example.com"};
  m.recipients.push_back({.address = {.name = "Bob", .address = "bob@example.com"}});
  m.delivery_time = pstb::filetime_from_unix(1714521600);
  return m;
}

// A little of everything convert must carry or leave: nested folders, an
// attachment, an embedded message, a message in Deleted Items, a folder's
// associated message (a view) and a search folder, which stay behind.
pstb::Store sample_store() {
  pstb::Store s;
  s.name = "Engine sample";
  pstb::Folder inbox{.name = "Inbox"};
  inbox.messages = {mail("Hello", "Hello there"), mail("Caf\xC3\xA9", "menu")};
  pstb::Message files = mail("Files", "See attached");
  files.attachments.push_back({.filename = "a.bin", .data = pattern(5000, 7), .mime = "application/octet-stream"});
  files.attachments.push_back(
      {.filename = "Inner", .embedded = std::make_shared<pstb::Message>(mail("Inner", "inside"))});
  inbox.messages.push_back(files);
  inbox.associated.push_back(mail("a view", ""));
  inbox.folders.push_back({.name = "Projects", .messages = {mail("Deep", "down")}});
  s.folders.push_back(inbox);
  s.folders.push_back({.name = "Empty"});
  s.folders.push_back({.name = "Found", .search = true});
  s.deleted_items.messages.push_back(mail("Gone", "bye"));
  return s;
}

// Values across every limit on their way (a heap item, a block, an XBLOCK's
// reach), a message to 10,000 recipients and embedded messages three deep.
pstb::Store large_store() {
  pstb::Store s = sample_store();
  pstb::Folder sizes{.name = "Sizes"};
  for (std::size_t size : {3580u, 3581u, 8176u, 8177u, 8176u * 1021u + 1u}) {
    pstb::Message m = mail("size " + std::to_string(size), std::string(size % 9000, 'b'));
    m.attachments.push_back({.filename = "blob", .data = pattern(size, static_cast<std::uint8_t>(size))});
    sizes.messages.push_back(std::move(m));
  }
  pstb::Message crowd = mail("to everyone", "hi all");
  for (int i = 0; i < 10000; ++i) {
    crowd.recipients.push_back({.address = {.name = "R" + std::to_string(i), .address = "r@example.com"}});
  }
  sizes.messages.push_back(crowd);
  auto inner = std::make_shared<pstb::Message>(mail("level 3", "deepest"));
  for (int level = 2; level >= 1; --level) {
    auto outer = std::make_shared<pstb::Message>(mail("level " + std::to_string(level), "deeper"));
    outer->attachments.push_back({.filename = "inner", .embedded = inner});
    inner = outer;
  }
  pstb::Message top = mail("level 0", "top");
  top.attachments.push_back({.filename = "inner", .embedded = inner});
  sizes.messages.push_back(top);
  s.folders.push_back(sizes);
  pstb::Folder many{.name = "Many"};
  for (int i = 0; i < 40; ++i) {
    pstb::Folder f{.name = "F" + std::to_string(i), .messages = {mail("in " + std::to_string(i), "x")}};
    f.folders.push_back({.name = "Sub", .messages = {mail("sub " + std::to_string(i), "y")}});
    many.folders.push_back(std::move(f));
  }
  s.folders.push_back(many);
  return s;
}

Result convert(const std::string& in, const std::string& out, std::vector<std::string> extra = {},
               const std::optional<std::string>& input = std::nullopt) {
  std::vector<std::string> args{"convert", "--json", "--progress", "--out", out};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--");
  args.push_back(in);
  return run_pst(args, input);
}

void expect_passed(const Result& r, const std::string& out, std::uint64_t messages) {
  ASSERT_EQ(r.exit, 0) << r.err << r.out;
  const Json& report = r.report;
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["status"], "passed");
  EXPECT_TRUE(report["errors"].empty());
  EXPECT_TRUE(report["warnings"].empty()) << report["warnings"].dump();
  std::vector<std::string> names;
  for (const Json& check : report["checks"]) {
    names.push_back(check["name"]);
    EXPECT_TRUE(check["ran"].get<bool>() && check["passed"].get<bool>()) << check.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"opens", "integrity check", "messages compared", "counts match"}));
  EXPECT_EQ(report["counts"]["input_items"], messages);
  EXPECT_EQ(report["counts"]["output_items"], messages);
  ASSERT_EQ(report["outputs"].size(), 1u);
  const Json& o = report["outputs"][0];
  EXPECT_EQ(o["path"], out);
  EXPECT_EQ(o["size_bytes"], fs::file_size(out));
  EXPECT_EQ(o["sha256"], sha256_of(out));
  EXPECT_EQ(o["message_count"], messages);
  EXPECT_FALSE(fs::exists(out + ".partial"));
}

std::uint64_t counted_messages(const Json& folders) {
  std::uint64_t n = 0;
  for (const Json& f : folders) n += f["items"].get<std::uint64_t>() + counted_messages(f["folders"]);
  return n;
}

struct Variant {
  std::string label;
  pstb::Layout layout;
  pstb::Crypt crypt = pstb::Crypt::Permute;
  pstb::Compression compression = pstb::Compression::Default;
  bool ost = false;
  bool large = false;
};

// `store` written as the variant says: its encoding, and the OST layout.
pstb::Store in_variant(pstb::Store store, const Variant& v) {
  store.file.crypt = v.crypt;
  store.file.compression = v.compression;
  if (v.ost) pstb::use_ost_layout(store);
  return store;
}

TEST(Convert, EveryLayoutAndEncodingRoundTrips) {
  using pstb::Compression;
  using pstb::Crypt;
  using pstb::Layout;
  const std::vector<Variant> variants = {
      {"v23 none", Layout::Unicode512, Crypt::None},
      {"v23 permute", Layout::Unicode512, Crypt::Permute},
      {"v23 cyclic", Layout::Unicode512, Crypt::Cyclic},
      {"v36 none", Layout::Unicode4K, Crypt::None},
      {"v36 zlib", Layout::Unicode4K, Crypt::None, Compression::Always},
      {"v36 cyclic zlib", Layout::Unicode4K, Crypt::Cyclic, Compression::WhenSmaller},
      {"ost v23", Layout::Unicode512, Crypt::Permute, Compression::Default, true},
      {"ost v36 zlib", Layout::Unicode4K, Crypt::None, Compression::Always, true},
      {"v23 large", Layout::Unicode512, Crypt::Permute, Compression::Default, false, true},
      {"ost v36 large zlib", Layout::Unicode4K, Crypt::None, Compression::Always, true, true},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.label);
    const pstb::Store store = in_variant(v.large ? large_store() : sample_store(), v);
    TempDir dir;
    const std::string in = save(pstb::build(store, v.layout), dir / (v.ost ? "in.ost" : "in.pst"));
    const std::string before = sha256_of(in);
    const std::string out = dir / "out.pst";
    const Result r = convert(in, out);
    const std::uint64_t messages = v.large ? 5 + 7 + 80 : 5;
    expect_passed(r, out, messages);
    EXPECT_EQ(counted_messages(r.report["outputs"][0]["folders"]), messages);
    expect_same_content(in, out);
    EXPECT_EQ(sha256_of(in), before);
    // The output is the one form we write: version 23, 512-byte pages, permute.
    const OpenedFile copy = open_for_test(out);
    ASSERT_TRUE(copy.file);
    EXPECT_EQ(copy.file->header().version, 23);
    EXPECT_EQ(copy.file->header().crypt_method, 1);
  }
}

// The real sample files of other programs; the two whose passwords nobody
// knows are left out.
std::vector<std::string> fixture_stores() {
  std::vector<std::string> paths;
  for (const char* folder : {"pst", "ost"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("password")) continue;
      paths.push_back(entry.path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(Convert, RealSampleFilesRoundTrip) {
  const auto stores = fixture_stores();
  ASSERT_GE(stores.size(), 10u);
  for (const std::string& in : stores) {
    SCOPED_TRACE(in);
    TempDir dir;
    const std::string out = dir / "out.pst";
    const Result r = convert(in, out);
    const OpenedFile source = open_for_test(in);
    std::map<std::string, const StoreFolder*> folders;
    collect(source.store.folders, "", folders);
    // The root's folders beside the top come too (free/busy data).
    std::uint64_t messages = messages_beside_top(source);
    for (const auto& [path, f] : folders) messages += f->messages.size();
    expect_passed(r, out, messages);
    expect_same_content(in, out);
    EXPECT_EQ(messages_beside_top(open_for_test(out)), messages_beside_top(source));
  }
}

// readpst over source and copy writes the same files, once its random MIME
// boundaries, NID-made UIDs and the time of the export are set aside.
// readpst runs with -j 0: its child processes race on the output (a folder's
// file missing or doubled, a body written another way), seen a few times in
// a hundred runs over an unchanged file on a loaded machine.
std::string normalised(const std::string& text) {
  static const std::regex boundary("iamunique-[0-9]+_");
  static const std::regex uid("\n(UID|DTSTAMP):[^\n]*");
  return std::regex_replace(std::regex_replace(text, boundary, "iamunique-N_"), uid, "\n$1:N");
}

std::map<std::string, std::string> exported(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(dir).string()] = normalised(pstb::testing::read_text(entry.path()));
    }
  }
  return files;
}

TEST(Convert, ReadpstFindsTheSameMail) {
  if (!pstb::testing::tool_available("readpst")) GTEST_SKIP() << "readpst is not installed";
  TempDir dir;
  std::vector<std::string> inputs = fixture_stores();
  // readpst lists a folder's associated messages among its mail; convert
  // leaves them behind by design, so this source has none.
  pstb::Store store = large_store();
  store.folders[0].associated.clear();
  inputs.push_back(save(pstb::build(store, pstb::Layout::Unicode4K), dir / "large.pst"));
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    const std::string out = dir / "out.pst";
    fs::remove(out);
    ASSERT_EQ(convert(in, out).exit, 0);
    const fs::path a = dir / "a", b = dir / "b";
    fs::remove_all(a);
    fs::remove_all(b);
    fs::create_directories(a);
    fs::create_directories(b);
    using pstb::testing::shell_quoted;
    const auto ra = pstb::testing::run("readpst -q -r -D -j 0 -o " + shell_quoted(a.string()) + " " + shell_quoted(in));
    const auto rb =
        pstb::testing::run("readpst -q -r -D -j 0 -o " + shell_quoted(b.string()) + " " + shell_quoted(out));
    ASSERT_EQ(rb.status, 0) << rb.output;
    if (ra.status != 0) continue;  // a source readpst cannot read says nothing of the copy
    const auto fa = exported(a), fb = exported(b);
    for (const auto& [name, text] : fa) {
      ASSERT_TRUE(fb.contains(name)) << name;
      EXPECT_TRUE(fb.at(name) == text) << name;
    }
    EXPECT_EQ(fa.size(), fb.size());
  }
}

// pffexport over a copy finds each folder with its messages, and every
// message's body and attachment bytes as in the source.
TEST(Convert, PffexportFindsTheSameMail) {
  if (!pstb::testing::tool_available("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  TempDir dir;
  pstb::Store store = sample_store();
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "in.pst");
  const std::string out = dir / "out.pst";
  ASSERT_EQ(convert(in, out).exit, 0);
  using pstb::testing::shell_quoted;
  for (const std::string& file : {in, out}) {
    const auto r = pstb::testing::run("pffexport -q -m all -t " + shell_quoted(file) + " " + shell_quoted(file));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  auto mail_files = [](const fs::path& root) {
    std::map<std::string, std::string> files;
    const fs::path top = root / "Top of Personal Folders";
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file()) continue;
      const std::string rel = entry.path().lexically_relative(top).string();
      if (name == "Message.txt" || rel.find("/Attachments/") != std::string::npos) {
        files[rel] = pstb::testing::read_text(entry.path());
      }
    }
    return files;
  };
  const auto fa = mail_files(in + ".export"), fb = mail_files(out + ".export");
  EXPECT_GE(fa.size(), 5u);
  EXPECT_EQ(fa, fb);
}

TEST(Convert, PasswordsOpenTheInputAndStayOutOfEveryOutput) {
  const std::string secret = "S3cret-pass";
  pstb::Store store = sample_store();
  store.password = secret;
  TempDir dir;
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "in.pst");
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> refused = {
      {std::nullopt, {"PST-M008", "PST-E009"}},
      {"wrong\n", {"PST-M009", "PST-E009"}},
      {"", {"PST-M008", "PST-E009"}},
  };
  for (const auto& [stdin_text, codes] : refused) {
    std::vector<std::string> extra;
    if (stdin_text) extra = {"--password-file", "-"};
    const Result r = convert(in, dir / "refused.pst", extra, stdin_text);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(error_codes(r.report), codes);
    EXPECT_FALSE(fs::exists(dir / "refused.pst"));
  }

  // Every password is tried in order; the output keeps the password.
  const std::string kept = dir / "kept.pst";
  const Result r = convert(in, kept, {"--password-file", "-"}, "first wrong\r\n" + secret + "\r\n");
  expect_passed(r, kept, 5);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  EXPECT_THAT(pstb::testing::read_text(kept), Not(HasSubstr(secret)));
  expect_same_content(in, kept, secret);
  EXPECT_EQ(error_codes(convert(kept, dir / "again.pst").report), (std::vector<std::string>{"PST-M008", "PST-E009"}));

  // From a file too, and without the password in the output.
  const std::string pw_file = dir / "pw";
  std::ofstream(pw_file) << secret;
  const std::string open_copy = dir / "open.pst";
  expect_passed(convert(in, open_copy, {"--password-file", pw_file, "--remove-password"}), open_copy, 5);
  expect_passed(convert(open_copy, dir / "again.pst"), dir / "again.pst", 5);
}

// The builder stores the CRC of a password in the code page Outlook writes it
// in; the engine opens such a store with the password typed as UTF-8.
TEST(Convert, ANonAsciiPasswordOpensTheInput) {
  const std::string secret =
      "S\xC3\xA9"
      "cret-1";
  pstb::Store store = sample_store();
  store.password = secret;
  TempDir dir;
  const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "in.pst");
  EXPECT_EQ(error_codes(convert(in, dir / "refused.pst", {"--password-file", "-"}, "Secret-1\n").report),
            (std::vector<std::string>{"PST-M009", "PST-E009"}));
  const std::string kept = dir / "kept.pst";
  expect_passed(convert(in, kept, {"--password-file", "-"}, secret + "\n"), kept, 5);
  expect_passed(convert(kept, dir / "again.pst", {"--password-file", "-"}, secret + "\n"), dir / "again.pst", 5);
}

// The layouts a store is tried in: both page sizes of a PST, and an OST's.
struct LayoutCase {
  std::string label;
  pstb::Layout layout;
  bool ost;
};
const LayoutCase kLayouts[] = {{"v23", pstb::Layout::Unicode512, false},
                               {"v36", pstb::Layout::Unicode4K, false},
                               {"ost v36", pstb::Layout::Unicode4K, true}};

// `s` as an OST keeps it: its top under "Root - Mailbox", no entry IDs.
void as_ost(pstb::Store& s) {
  s.file.client = pstb::Client::Ost;
  s.layout = pstb::StoreLayout::OstMailbox;
  s.entry_ids = false;
}

// A folder whose name holds a lone UTF-16 surrogate: convert and export read
// the store (pypff and readpst do), each with a PST-W002 warning naming the
// input and the folder; the name reads with U+FFFD, and convert's copy keeps
// the name's stored bytes. In both page layouts and an OST's.
TEST(Convert, AFolderNameWithALoneSurrogateReadsWithAWarning) {
  const pstb::Bytes stored = {'O', 0, 'd', 0, 'd', 0, ' ', 0, 0x3D, 0xD8};  // "Odd " and a high surrogate alone
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.label);
    pstb::Store s = sample_store();
    if (c.ost) as_ost(s);
    s.folders.push_back({.name = "Odd \xEF\xBF\xBD",
                         .messages = {mail("In the odd folder", "kept")},
                         .extra = pstb::Props().set(0x3001, 0x001F, stored)});
    TempDir dir;
    const pstb::BuiltStore built = pstb::build(s, c.layout);
    const std::string in = save(built, dir / (c.ost ? "in.ost" : "in.pst"));
    const auto expect_warned = [&](const Result& r) {
      EXPECT_EQ(r.exit, 3) << r.err << r.out;
      EXPECT_EQ(r.report["status"], "warnings");
      EXPECT_TRUE(r.report["errors"].empty()) << r.report["errors"].dump();
      std::vector<std::string> named;
      for (const Json& w : r.report["warnings"]) {
        if (w["code"] == "PST-W002" && w.value("item", "") == in) named.push_back(w["message"]);
      }
      char nid[16];
      std::snprintf(nid, sizeof nid, "%X", built.store.folder("Odd \xEF\xBF\xBD"));
      EXPECT_EQ(named,
                (std::vector<std::string>{"node 0x" + std::string(nid) + ": " + std::string(kMendedNameFinding)}))
          << r.report["warnings"].dump();
      EXPECT_EQ(r.report["counts"]["input_items"], 6);
      EXPECT_EQ(r.report["counts"]["output_items"], 6);
    };

    const std::string out = dir / "out.pst";
    const Result converted = convert(in, out);
    expect_warned(converted);
    const OpenedFile copy = open_for_test(out);
    ASSERT_TRUE(copy.file);
    std::map<std::string, const StoreFolder*> folders;
    collect(copy.store.folders, "", folders);
    ASSERT_TRUE(folders.contains("Odd \xEF\xBF\xBD"));
    EXPECT_EQ(folders.at("Odd \xEF\xBF\xBD")->messages.size(), 1u);
    auto ctx = open_node_context(*copy.file, folders.at("Odd \xEF\xBF\xBD")->nid, "folder");
    ASSERT_TRUE(ctx) << ctx.error();
    auto name = pc_find_property(*ctx, 0x3001, 0x001F);
    ASSERT_TRUE(name && *name);
    EXPECT_EQ(**name, stored) << "the copy keeps the stored bytes";

    const Result exported = run_pst({"export", "--json", "--format", "eml", "--out", dir / "out.zip", "--", in});
    expect_warned(exported);
  }
}

// A store with folders of its root beside the top of the personal folders,
// as Outlook keeps free/busy data and views there: a folder with a message,
// one whose only item is associated (a view) with a subfolder holding a
// message, and a search folder, which stays behind.
pstb::Store store_with_root_folders(bool ost) {
  pstb::Store s = sample_store();
  if (ost) as_ost(s);
  s.root_folders.push_back({.name = "Freebusy Data", .container_class = "", .messages = {mail("Free busy", "slots")}});
  pstb::Folder views{.name = "IPM_VIEWS", .container_class = ""};
  views.associated.push_back(mail("a view", ""));
  views.folders.push_back({.name = "Nested", .messages = {mail("Nested root", "deep")}});
  s.root_folders.push_back(views);
  s.root_folders.push_back({.name = "Reminders", .search = true});
  return s;
}

// What pffexport writes of every folder outside the top of the personal
// folders (and the finder): each message's text and attachments, by path.
std::map<std::string, std::string> pff_outside_top(const std::string& file) {
  using pstb::testing::shell_quoted;
  fs::remove_all(file + ".export");
  const auto r = pstb::testing::run("pffexport -q -m all -t " + shell_quoted(file) + " " + shell_quoted(file));
  EXPECT_EQ(r.status, 0) << r.output;
  std::map<std::string, std::string> files;
  const fs::path root = file + ".export";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = entry.path().lexically_relative(root).string();
    if (rel.find("Top of Personal Folders") != std::string::npos || rel.find("IPM_SUBTREE") != std::string::npos)
      continue;
    // A PST keeps under its root what an OST keeps under "Root - Mailbox".
    if (rel.starts_with("Root - Mailbox/")) rel.erase(0, 15);
    const std::string name = entry.path().filename().string();
    if (name == "Message.txt" || rel.find("/Attachments/") != std::string::npos) {
      files[rel] = pstb::testing::read_text(entry.path());
    }
  }
  return files;
}

// The root's folders beside the top come across with their items, in both
// page layouts and the OST's; search folders and associated items stay
// behind and are counted. pffexport finds the same items in them.
TEST(Convert, FoldersBesideTheTopComeAcross) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string in =
        save(pstb::build(store_with_root_folders(c.ost), c.layout), dir / (c.ost ? "in.ost" : "in.pst"));
    for (const std::string op : {"convert", "repair"}) {
      SCOPED_TRACE(op);
      const std::string out = dir / (op + ".pst");
      const Result r = run_pst({op, "--json", "--out", out, "--", in});
      expect_passed(r, out, 7);
      const Json& left_out = r.report["details"]["left_out"];
      EXPECT_EQ(left_out["search_folders"], 2) << left_out.dump();
      EXPECT_EQ(left_out["associated_items"], 2) << left_out.dump();
      expect_same_content(in, out);
      if (pstb::testing::tool_available("pffexport")) {
        const auto source = pff_outside_top(in), copy = pff_outside_top(out);
        EXPECT_EQ(source.size(), 2u);
        EXPECT_EQ(source, copy);
      }
    }
  }
}

// An OST stores a password CRC that nothing checks: the PST made from it
// opens with no password, for our reader and for pffinfo.
TEST(Convert, AnOstsStoredPasswordStaysBehind) {
  for (const pstb::Layout layout : {pstb::Layout::Unicode512, pstb::Layout::Unicode4K}) {
    SCOPED_TRACE(layout == pstb::Layout::Unicode4K ? "v36" : "v23");
    pstb::Store store = sample_store();
    store.file.client = pstb::Client::Ost;
    store.layout = pstb::StoreLayout::OstMailbox;
    store.entry_ids = false;
    store.password_crc = 0xFFFFFFFF;
    TempDir dir;
    const std::string in = save(pstb::build(store, layout), dir / "in.ost");
    const std::string out = dir / "out.pst";
    expect_passed(convert(in, out), out, 5);
    expect_passed(convert(out, dir / "again.pst"), dir / "again.pst", 5);
    expect_same_content(in, out);
    if (pstb::testing::tool_available("pffinfo")) {
      const auto info = pstb::testing::run("pffinfo " + pstb::testing::shell_quoted(out));
      EXPECT_EQ(info.status, 0) << info.output;
      EXPECT_THAT(info.output, HasSubstr("Message store:"));
      EXPECT_THAT(info.output, Not(HasSubstr("Password checksum:\t0x")));
    }
  }
}

TEST(Convert, DryRunPlansAndWritesNothing) {
  TempDir dir;
  const std::string in = save(pstb::build(sample_store(), pstb::Layout::Unicode512), dir / "in.pst");
  const std::string out = dir / "out.pst";
  const Result r = convert(in, out, {"--dry-run"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.report["status"], "passed");
  EXPECT_EQ(r.report["dry_run"], true);
  EXPECT_EQ(r.report["counts"]["input_items"], 5);
  EXPECT_TRUE(r.report["outputs"].empty());
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out + ".partial"));
}

// --progress lines follow the grammar the application parses; without
// --json the summary is for a person.
TEST(Convert, ProgressLinesAndSummary) {
  TempDir dir;
  const std::string in = save(pstb::build(large_store(), pstb::Layout::Unicode512), dir / "in.pst");
  const Result r = convert(in, dir / "out.pst");
  ASSERT_EQ(r.exit, 0);
  const auto lines = r.err_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "pst convert: started");
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("pst convert: finished in [0-9]+\\.[0-9] s")));
  const std::regex stage("pst convert: [a-z][a-z ]*[a-z] [0-9]+/[0-9]+");
  std::vector<std::string> stages;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], stage)) << lines[i];
    const std::string name = lines[i].substr(13, lines[i].rfind(' ') - 13);
    if (stages.empty() || stages.back() != name) stages.push_back(name);
  }
  EXPECT_THAT(stages, Contains("copying messages"));
  EXPECT_THAT(stages, Contains("checking the output"));
  EXPECT_THAT(stages, Contains("comparing messages"));

  const Result human = run_pst({"convert", "--out", dir / "human.pst", "--", in});
  EXPECT_EQ(human.exit, 0);
  EXPECT_THAT(human.out, HasSubstr("pst convert: passed"));
  EXPECT_THAT(human.out, HasSubstr(dir / "human.pst"));
  EXPECT_TRUE(human.err.empty()) << human.err;  // not a terminal: no bar
}

// "checking the output" counts in one total from its start to its end,
// though the check under it hashes bytes, then counts blocks, then nodes.
TEST(Convert, TheOutputsCheckKeepsOneProgressTotal) {
  TempDir dir;
  const std::string in = (fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "pst" / "outlook-3mb.pst").string();
  const Result r = run_pst({"convert", "--progress", "--out", dir / "c.pst", "--", in});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::set<std::string> totals;
  std::string last;
  for (const std::string& line : r.err_lines()) {
    const std::string stage = "pst convert: checking the output ";
    if (!line.starts_with(stage)) continue;
    last = line.substr(stage.size());
    totals.insert(last.substr(last.find('/') + 1));
  }
  EXPECT_EQ(totals.size(), 1u) << ::testing::PrintToString(totals);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.substr(0, last.find('/')), last.substr(last.find('/') + 1)) << "it ends at its total";
}

// What a copy leaves behind is said in the summary as in the details, by
// every operation that copies a store.
TEST(Convert, EveryCopyingOperationSaysWhatItLeavesOut) {
  TempDir dir;
  const std::string in = (fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "pst" / "outlook-3mb.pst").string();
  const std::string line = "\n  left out: 6 search folders, 10 associated items\n";
  // Merged with a copy of itself: one file given twice is refused.
  const std::string copy = dir / "copy.pst";
  fs::copy_file(in, copy);
  const std::vector<std::vector<std::string>> commands = {
      {"convert", "--out", dir / "c.pst", "--", in},
      {"split", "--by", "month", "--dry-run", "--out", dir.path().string(), "--", in},
      {"merge", "--folders", "merge", "--dry-run", "--out", dir / "m.pst", "--", in, copy},
      {"dedup", "--mode", "exact", "--scope", "store", "--", in},
      {"repair", "--", in},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    const Result text = run_pst(args);
    EXPECT_THAT(text.out,
                HasSubstr(args.front() == "merge" ? "\n  left out: 12 search folders, 20 associated items\n" : line));
    std::vector<std::string> json_args = args;
    json_args.insert(json_args.begin() + 1, "--json");
    std::replace(json_args.begin(), json_args.end(), dir / "c.pst", dir / "again.pst");
    const Result json = run_pst(json_args);
    ASSERT_TRUE(json.report.is_object()) << json.err;
    const auto& left_out = json.report["details"]["left_out"];
    EXPECT_EQ(left_out["search_folders"], args.front() == "merge" ? 12 : 6);
    EXPECT_EQ(left_out["associated_items"], args.front() == "merge" ? 20 : 10);
  }
}

}  // namespace
}  // namespace pst::engine::testing

namespace pst::engine::testing {
namespace {

// python3-pypff over source and copy: the same folders with the same counts,
// and per message the same subject, body and attachment bytes.
TEST(Convert, PypffFindsTheSameMail) {
  const std::string python = "/usr/bin/python3";
  const std::string script = std::string(QUELLBOX_SOURCE_DIR) + "/tests/engine/pypff_summary.py";
  if (pstb::testing::run(python + " -c 'import pypff'").status != 0) GTEST_SKIP() << "python3-pypff is not installed";
  TempDir dir;
  pstb::Store store = sample_store();
  store.folders.pop_back();  // a search folder stays behind by design
  std::vector<std::string> inputs = {save(pstb::build(store, pstb::Layout::Unicode4K), dir / "in.pst")};
  for (const char* name : {"outlook-4-items.pst", "outlook-3mb.pst", "dist-list.pst"}) {
    inputs.push_back((fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "pst" / name).string());
  }
  using pstb::testing::shell_quoted;
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    const std::string out = dir / "out.pst";
    fs::remove(out);
    ASSERT_EQ(convert(in, out).exit, 0);
    const auto a = pstb::testing::run(python + " " + shell_quoted(script) + " " + shell_quoted(in));
    const auto b = pstb::testing::run(python + " " + shell_quoted(script) + " " + shell_quoted(out));
    ASSERT_EQ(a.status, 0) << a.output;
    ASSERT_EQ(b.status, 0) << b.output;
    EXPECT_THAT(a.output, HasSubstr("message"));
    EXPECT_EQ(a.output, b.output);
  }
}

// Stores that some writers make against the format's rules, but whole: each
// mutation of a sound store that the reader reads leniently.
struct Lenience {
  std::string label;
  std::function<void(pstb::Store&)> apply;
};

const std::vector<Lenience>& whole_leniences() {
  static const std::vector<Lenience> all = {
      // Contents, associated contents, attachment and recipient tables give
      // their 4-byte integers 8-byte cells.
      {"widened cells",
       [](pstb::Store& s) {
         s.widened_cells = {0x0E, 0x0F, 0x11, 0x12};
       }},
      // Every property context's and row index's records stored in reverse.
      {"keys out of order",
       [](pstb::Store& s) { s.pc.bth.order = s.table.row_index.order = pstb::KeyOrder::Reversed; }},
      // Each leaf's last record stored twice, alike.
      {"keys repeated alike",
       [](pstb::Store& s) { s.pc.bth.order = s.table.row_index.order = pstb::KeyOrder::Repeated; }},
  };
  return all;
}

const Variant kLenientVariants[] = {
    {"v23", pstb::Layout::Unicode512},
    {"v36 zlib", pstb::Layout::Unicode4K, pstb::Crypt::None, pstb::Compression::Always},
    {"ost v23", pstb::Layout::Unicode512, pstb::Crypt::Permute, pstb::Compression::Default, true},
};

pstb::Store lenient_sample(const Variant& v) { return in_variant(sample_store(), v); }

// A store read leniently converts whole: its copy holds what the sound
// store holds, and the copy is sound.
TEST(Convert, StoresReadLenientlyConvertWhole) {
  for (const Variant& v : kLenientVariants) {
    for (const Lenience& l : whole_leniences()) {
      SCOPED_TRACE(v.label + ", " + l.label);
      TempDir dir;
      pstb::Store store = lenient_sample(v);
      const std::string sound = save(pstb::build(store, v.layout), dir / "sound.pst");
      l.apply(store);
      const std::string in = save(pstb::build(store, v.layout), dir / "in.pst");
      ASSERT_NE(sha256_of(in), sha256_of(sound));
      const std::string out = dir / "out.pst";
      expect_passed(convert(in, out), out, 5);
      expect_same_content(sound, out);
    }
  }
}

// Where a lenient read finds the data not whole, the message is refused with
// the reader's code, as before.
TEST(Convert, LenientReadsThatAreNotWholeStayErrors) {
  const std::vector<std::pair<Lenience, std::string>> cases = {
      {{"widened cells holding more",
        [](pstb::Store& s) {
          s.widened_cells = {0x12};
          s.widened_fill = 0x5A;
        }},
       "invalid table context: column 0x0C150003 is 8 bytes wide, type needs 4; row 0x0 holds more than "
       "its 4 bytes"},
      {{"keys repeated, differing", [](pstb::Store& s) { s.pc.bth.order = pstb::KeyOrder::RepeatedDiffering; }},
       "invalid heap B-tree: keys not strictly ascending: a key repeated with different data"},
  };
  for (const auto& [l, text] : cases) {
    SCOPED_TRACE(l.label);
    TempDir dir;
    pstb::Store store = lenient_sample(kLenientVariants[0]);
    l.apply(store);
    const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "in.pst");
    const Result r = convert(in, dir / "out.pst");
    EXPECT_NE(r.exit, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr(text));
  }
}

// What pffexport read, by folder: each top-level message's subject and
// body, its own numbering of messages and attachments set aside (it follows
// the order it meets the rows in).
using PffMail = std::map<std::string, std::multiset<std::string>>;

PffMail pff_mail(const std::map<std::string, std::string>& files) {
  static const std::regex headers("^(.*?)/Message[0-9]{5}/OutlookHeaders.txt$");
  static const std::regex subject("\nSubject:\t+([^\n]*)");
  PffMail out;
  for (const auto& [name, text] : files) {
    std::smatch m;
    if (name.find("/Attachments/") != std::string::npos || !std::regex_match(name, m, headers)) continue;
    const std::string dir = name.substr(0, name.size() - std::string("OutlookHeaders.txt").size());
    std::smatch found;
    const std::string title = std::regex_search(text, found, subject) ? found[1].str() : "";
    const auto body = files.find(dir + "Message.txt");
    out[m[1]].insert(title + "\n" + (body == files.end() ? "" : body->second));
  }
  return out;
}

// readpst reads the same mail from each lenient store as from the sound
// one, as we do; so does pffexport, which only meets the rows in another
// order where a row index is out of order, and reads a repeated row twice
// (a key of a heap B-tree names one record, so the copy is no second row).
TEST(Convert, PeersReadLenientStoresAsTheSoundOnes) {
  const bool readpst = pstb::testing::tool_available("readpst");
  const bool pffexport = pstb::testing::tool_available("pffexport");
  if (!readpst && !pffexport) GTEST_SKIP() << "neither readpst nor pffexport is installed";
  using pstb::testing::shell_quoted;
  for (const Lenience& l : whole_leniences()) {
    SCOPED_TRACE(l.label);
    TempDir dir;
    pstb::Store store = lenient_sample(kLenientVariants[0]);
    store.folders[0].associated.clear();
    const std::string sound = save(pstb::build(store, pstb::Layout::Unicode512), dir / "sound.pst");
    l.apply(store);
    const std::string in = save(pstb::build(store, pstb::Layout::Unicode512), dir / "in.pst");
    if (readpst) {
      const fs::path a = dir / "readpst-sound", b = dir / "readpst-in";
      fs::create_directories(a);
      fs::create_directories(b);
      for (const auto& [out, file] : {std::pair{a, sound}, std::pair{b, in}}) {
        const auto r =
            pstb::testing::run("readpst -q -r -D -j 0 -o " + shell_quoted(out.string()) + " " + shell_quoted(file));
        ASSERT_EQ(r.status, 0) << r.output;
      }
      const auto fa = exported(a);
      EXPECT_GE(fa.size(), 3u);
      EXPECT_EQ(exported(b), fa);
    }
    if (pffexport) {
      for (const std::string& file : {sound, in}) {
        const auto r =
            pstb::testing::run("pffexport -q -m all -f all -t " + shell_quoted(file) + " " + shell_quoted(file));
        ASSERT_EQ(r.status, 0) << r.output;
      }
      const PffMail a = pff_mail(exported(fs::path(sound + ".export")));
      const PffMail b = pff_mail(exported(fs::path(in + ".export")));
      EXPECT_EQ(a.size(), 3u);  // Inbox, Projects, Deleted Items
      if (l.label == "keys repeated alike") {
        // Nothing lost; it reads some twice.
        for (const auto& [folder, messages] : a) {
          for (const std::string& m : messages)
            EXPECT_TRUE(b.contains(folder) && b.at(folder).contains(m)) << folder << ": " << m;
        }
      } else {
        EXPECT_EQ(b, a);
      }
    }
  }
}

}  // namespace
}  // namespace pst::engine::testing
