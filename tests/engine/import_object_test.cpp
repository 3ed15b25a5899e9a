// An OLE object of an MSG file (attachment method 6) survives import: the
// real file's and one made with libgsf alone, with storages inside storages
// and their classes. Olefile reads the same object storage in the source,
// in our MSG export of the imported store, and in the data python3-pypff and
// pffexport read out of that store; the import's proof finds one changed
// byte of an object, and an object storage past the reader's bounds is
// imported in part with a warning.
#include <gmock/gmock.h>

#include "../mail/ole_msg.h"
#include "mail_harness.h"

namespace pst::engine::testing {
namespace {

using pstb::testing::shell_quoted;
using ::testing::HasSubstr;

const fs::path kFixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";

bool peers_available() {
  return pstb::testing::tool_available("pffexport") &&
         pstb::testing::run("/usr/bin/python3 -c 'import pypff, olefile'").status == 0;
}

// What tests/engine/ole_objects.py prints of the files, in `mode`.
std::string objects(const std::string& mode, const std::vector<std::string>& files) {
  std::string command = "/usr/bin/python3 " +
                        shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/engine/ole_objects.py") + " " + mode;
  for (const std::string& f : files) command += " " + shell_quoted(f);
  const auto r = pstb::testing::run(command);
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

std::vector<std::string> files_under(const fs::path& dir, const std::function<bool(const fs::path&)>& take) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && take(e.path())) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void write_bytes(const fs::path& path, const mail::testing::OleBytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ImportObject, AnOleObjectReadsTheSameInEveryReaderOfTheStore) {
  if (!python_readers_available()) GTEST_SKIP() << "no olefile";
  const bool peers = peers_available();
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"real", [](const fs::path& to) { fs::copy_file(kFixtures / "msg" / "MSG_file_with_RTF_Formatting.msg", to); }},
      {"made",
       [](const fs::path& to) {
         write_bytes(to, mail::testing::msg_with_object("Nested", "Package", mail::testing::nested_object()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path source = dir.path() / "in" / (c.label + ".msg");
    fs::create_directories(source.parent_path());
    c.make(source);
    const std::string original = objects("msg", {source.string()});
    ASSERT_THAT(original, HasSubstr("object 0\nstorage '' "));
    EXPECT_THAT(original, ::testing::Not(HasSubstr("object 1")));

    const std::string out = dir / "out.pst";
    const Result r = import_to({source.string()}, out);
    expect_proven(r, out);
    EXPECT_EQ(r.exit, 0) << r.report["warnings"].dump();

    // Our MSG export of the store writes the object's storage back.
    const Result exported = export_to(out, "msg", dir / "msg.zip");
    expect_proven(exported, dir / "msg.zip");
    ASSERT_EQ(pstb::testing::run("/usr/bin/python3 -m zipfile -e " + shell_quoted(dir / "msg.zip") + " " +
                                 shell_quoted(dir / "msg"))
                  .status,
              0);
    const auto msgs = files_under(dir.path() / "msg", [](const fs::path& p) { return p.extension() == ".msg"; });
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(objects("msg", msgs), original);

    if (!peers) continue;
    // libpff's data of the attachment is the object's compound file, and
    // pffexport writes it as the attachment's file.
    EXPECT_EQ(objects("pypff", {out}), original);
    const fs::path target = dir.path() / "pff";
    const auto run =
        pstb::testing::run("pffexport -q -m all -f all -t " + shell_quoted(target.string()) + " " + shell_quoted(out));
    const auto attachments = files_under(target.string() + ".export",
                                         [](const fs::path& p) { return p.parent_path().filename() == "Attachments"; });
    ASSERT_EQ(attachments.size(), 1u) << run.output;
    EXPECT_EQ(objects("compound", attachments), original);
  }
}

// The engine with a fault built in changes the last byte of the laid-out
// object after its digest is taken: the proof names that message alone.
TEST(ImportObject, TheProofFindsAChangedObjectByte) {
  TempDir dir;
  const fs::path mail_dir = dir.path() / "Mail";
  fs::create_directories(mail_dir);
  fs::copy_file(kFixtures / "msg" / "MSG_file_with_RTF_Formatting.msg", mail_dir / "rtf.msg");
  fs::copy_file(kFixtures / "msg" / "Simple.msg", mail_dir / "simple.msg");
  const std::string out = dir / "out.pst";
  ::setenv("QUELLBOX_IMPORT_FAULT", "object:/rtf.msg", 1);
  const Result r =
      run_pst({"import", "--json", "--out", out, "--", mail_dir.string()}, std::nullopt, QUELLBOX_FAULTY_ENGINE);
  ::unsetenv("QUELLBOX_IMPORT_FAULT");
  ASSERT_TRUE(r.report.is_object()) << r.err << r.out;
  EXPECT_EQ(r.exit, 3) << r.out;
  std::vector<Json> differing;
  for (const Json& w : r.report["warnings"]) {
    if (w["code"] == "PST-E011") differing.push_back(w);
  }
  ASSERT_EQ(differing.size(), 1u) << r.report["warnings"].dump();
  EXPECT_EQ(differing[0]["item"], (mail_dir / "rtf.msg").string());
  // The attachment's object subnode (NID type 0x1F) is what differs.
  EXPECT_THAT(differing[0]["message"].get<std::string>(),
              HasSubstr("differs from its source: subnode 0x8025: subnode 0x803F differs"));
  EXPECT_EQ(r.report["counts"]["output_items"], 2);
}

// An object storage nested past the reader's bound imports with what lies
// above it and a warning naming the message; the output is proven.
TEST(ImportObject, AnObjectPastTheBoundsImportsInPart) {
  mail::testing::OleEntry deep{.name = {}, .stream = {}, .class_id = mail::testing::class_id(1), .children = {}};
  mail::testing::OleEntry* at = &deep;
  for (int level = 0; level < 30; ++level) {
    at->children.push_back({.name = "s" + std::to_string(level), .stream = {}, .class_id = {}, .children = {}});
    at = &at->children.back();
  }
  at->children.push_back({.name = "bottom", .stream = mail::testing::pattern(100, 1), .class_id = {}, .children = {}});
  TempDir dir;
  const fs::path source = dir.path() / "in" / "deep.msg";
  write_bytes(source, mail::testing::msg_with_object("Deep", "Package", deep));
  const std::string out = dir / "out.pst";
  const Result r = import_to({source.string()}, out);
  expect_proven(r, out);
  EXPECT_EQ(r.exit, 3);
  ASSERT_EQ(r.report["warnings"].size(), 1u) << r.report["warnings"].dump();
  const Json& w = r.report["warnings"][0];
  EXPECT_EQ(w["code"], "PST-E008");
  EXPECT_EQ(w["item"], source.string());
  EXPECT_EQ(
      w["message"],
      "read in part: the OLE object of attachment Package is kept without 1 storage nested deeper than 16 levels");
  EXPECT_EQ(r.report["counts"]["output_items"], 1);
}

}  // namespace
}  // namespace pst::engine::testing
