// Debian's independent PST readers over the writer's files: pffexport
// (pff-tools), readpst (pst-utils) and python3-pypff each read a copy
// exactly as they read its source, folders, subjects, bodies, recipients
// and attachment bytes alike.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "../builder-tests/external.h"
#include "copy.h"
#include "pstb/store.h"

namespace pst::writer::testing {
namespace {

using pstb::testing::run;
using pstb::testing::shell_quoted;
using pstb::testing::TempDir;
using pstb::testing::tool_available;

// Bytes wrap modulo 256. 2048 * 13 is a multiple of 256, so the shifted term makes each 2048-byte
// stretch one higher than the last: with seed 1, b[0] is 1 and b[2048] is 2. Stretches that were
// swapped or repeated would therefore show.
pstb::Bytes pattern(std::size_t size, std::uint8_t seed) {
  pstb::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 11));
  return b;
}

// Bob keeps the builder's default recipient type and Cy gets type 2, so a reader's output covers
// two kinds.
pstb::Message message(const std::string& subject, const std::string& body) {
  pstb::Message m;
  m.subject = subject;
  m.body = body;
  m.sender = {.name = "Ann", .address = "ann@example.com"};
  m.recipients.push_back({.address = {.name = "Bob", .address = "bob@example.com"}});
  m.recipients.push_back({.address = {.name = "Cy", .address = "cy@example.com"}, .type = 2});
  return m;
}

// A store that crosses a block, an XBLOCK and a subnode tree's first level.
pstb::Store store() {
  pstb::Store s;
  pstb::Folder inbox{.name = "Inbox"};
  inbox.messages.push_back(message("Plain", "Hello there"));
  pstb::Message files = message("Files", std::string(30000, 'q'));
  files.attachments.push_back({.filename = "big.bin", .data = pattern(200000, 1)});
  files.attachments.push_back({.filename = "small.txt", .data = pattern(10, 2)});
  inbox.messages.push_back(files);
  // The embedded message is held by shared pointer, so the copy of outer pushed into the inbox
  // still refers to this one.
  auto inner = std::make_shared<pstb::Message>(message("Inner", "inside"));
  inner->attachments.push_back({.filename = "inner.bin", .data = pattern(9000, 3)});
  pstb::Message outer = message("Outer", "carries a message");
  outer.attachments.push_back({.filename = "inner.msg", .embedded = inner});
  inbox.messages.push_back(outer);
  pstb::Message crowd = message("Crowd", "many");
  // With Bob and Cy this makes 402 recipients. They share an address and differ by name, R0 to
  // R399, so a lost or reordered row changes the output.
  for (int i = 0; i < 400; ++i)
    crowd.recipients.push_back({.address = {.name = "R" + std::to_string(i), .address = "r@example.com"}});
  inbox.messages.push_back(crowd);
  inbox.folders.push_back({.name = "Sub", .messages = {message("Deep", "down")}});
  // push_back copies the folder, so the inbox must be complete by now; later changes to it would
  // not reach the store.
  s.folders.push_back(inbox);
  s.folders.push_back({.name = "Empty"});
  s.deleted_items.messages.push_back(message("Gone", "bye"));
  return s;
}

// Every file under `dir` by its relative path, with readpst's random MIME
// boundaries made equal.
std::string without_boundaries(std::string text) {
  static constexpr std::string_view kMark = "iamunique-";
  // The mark and the run of hex digits, '_' and '-' after it become "B", so "iamunique-1f_2;"
  // turns into "B;". The dashes closing a last boundary go too, alike in both outputs. The search
  // resumes behind the "B", which keeps the loop moving forward.
  for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
    std::size_t end = at + kMark.size();
    while (end < text.size() &&
           (std::isxdigit(static_cast<unsigned char>(text[end])) || text[end] == '_' || text[end] == '-'))
      ++end;
    text.replace(at, end - at, "B");
  }
  return text;
}

// Keys are relative to dir, so trees in differently named folders compare equal. Directories get
// an entry of their own, which makes a missing empty folder show up as a difference.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    out[name] = entry.is_regular_file() ? without_boundaries(pstb::testing::read_text(entry.path())) : "<dir>";
  }
  return out;
}

class External : public ::testing::Test {
 protected:
  // Builds source.pst, reads it back from disk and writes copy.pst through the writer. A failed
  // copy ends in a fatal assertion here, and the test body then does not run.
  void SetUp() override {
    pstb::build(store(), pstb::Layout::Unicode512).save((dir_ / "source.pst").string());
    std::ifstream in(dir_ / "source.pst", std::ios::binary);
    const PstFile source = open_bytes(Bytes(std::istreambuf_iterator<char>(in), {}));
    auto written = copy_store(source, dir_ / "copy.pst");
    ASSERT_TRUE(written) << written.error();
  }

  // A tool's output for both files, in folders of their own.
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> both(const std::string& command) {
    std::map<std::string, std::string> out[2];
    const char* names[] = {"source", "copy"};
    for (int i = 0; i < 2; ++i) {
      const std::filesystem::path work = dir_ / (std::string(names[i]) + ".out");
      std::filesystem::create_directories(work);
      // The command runs after a cd into the work folder, so this path must not depend on the
      // directory the test started in.
      const std::string file = shell_quoted((dir_ / (std::string(names[i]) + ".pst")).string());
      std::string line = command;
      // Only the first FILE is replaced. A command without it makes find return npos, and replace
      // then throws.
      line.replace(line.find("FILE"), 4, file);
      auto r = run("cd " + shell_quoted(work.string()) + " && " + line);
      // Not fatal, so the second file is still run and both trees are returned for comparison.
      EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
      out[i] = tree_contents(work);
    }
    return {out[0], out[1]};
  }

  // Each test has its own fixture object, so each builds its own pair of stores here.
  TempDir dir_;
};

TEST_F(External, PffexportExportsTheSame) {
  if (!tool_available("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  // The fixed target name x keeps "source" and "copy" out of the exported names, which would
  // otherwise never match.
  auto [source, copy] = both("pffexport -q -f all -t x FILE");
  // Guards against two exports that are equal only because both are almost empty.
  EXPECT_GT(source.size(), 40u);
  // Compared as a bool so that a failure does not print both maps, attachments included. The loop
  // below names the entries instead; it walks the source's, so an entry found only in the copy
  // fails here alone.
  EXPECT_TRUE(source == copy);
  for (const auto& [name, text] : source) {
    auto at = copy.find(name);
    if (at == copy.end())
      ADD_FAILURE() << "missing in the copy: " << name;
    else if (at->second != text)
      ADD_FAILURE() << "differs: " << name;
  }
}

TEST_F(External, ReadpstWritesTheSameMessages) {
  if (!tool_available("readpst")) GTEST_SKIP() << "readpst is not installed";
  auto [source, copy] = both("readpst -q -D -S -b -j 0 -o . FILE");
  EXPECT_GT(source.size(), 8u);
  EXPECT_TRUE(source == copy);
  for (const auto& [name, text] : source)
    if (!copy.contains(name) || copy.at(name) != text) ADD_FAILURE() << "differs or missing: " << name;
}

TEST_F(External, PypffReadsTheSame) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no system python";
  const std::string script = shell_quoted(std::string(QUELLBOX_SOURCE_DIR) + "/tests/writer/pypff_dump.py");
  auto source = run("/usr/bin/python3 " + script + " " + shell_quoted((dir_ / "source.pst").string()));
  auto copy = run("/usr/bin/python3 " + script + " " + shell_quoted((dir_ / "copy.pst").string()));
  // This comes before the status checks because a failed import also ends the script with an
  // error, which would count as a failure instead of a skip.
  if (source.output.find("No module named") != std::string::npos) GTEST_SKIP() << "python3-pypff is not installed";
  ASSERT_EQ(source.status, 0) << source.output;
  ASSERT_EQ(copy.status, 0) << copy.output;
  // big.bin has 200000 bytes; finding it proves that the script reached the attachments before the
  // two dumps are compared.
  EXPECT_NE(source.output.find("attachment size=200000"), std::string::npos) << source.output;
  EXPECT_EQ(source.output, copy.output);
}

// pst-extractor comes from npm, installed for the tests beside this program
// (never into the product); without npm or the registry the test is skipped.
std::optional<std::filesystem::path> pst_extractor() {
  const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "npm";
  const std::filesystem::path modules = dir / "node_modules";
  // An earlier installation is reused, so npm and the network are needed only the first time.
  if (std::filesystem::exists(modules / "pst-extractor")) return modules;
  if (!tool_available("npm") || !tool_available("node")) return std::nullopt;
  auto r = run("timeout 120 npm install --no-audit --no-fund --prefix " + shell_quoted(dir.string()) +
               " pst-extractor@1.12.0");
  // Both are checked: the time limit ends npm with a non-zero status, and a half-made installation
  // may lack the package.
  if (r.status != 0 || !std::filesystem::exists(modules / "pst-extractor")) return std::nullopt;
  return modules;
}

// The IPM subtree's part of a dump: its folders and what they hold.
std::string ipm_part(const std::string& dump) {
  static constexpr std::string_view kTop = "folder /Top of Personal Folders";
  std::string out;
  std::size_t at = 0;
  bool inside = false;
  while (at < dump.size()) {
    std::size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    // Only folder lines switch the state; the lines after one belong to it. Subfolders stay inside
    // because their paths start with the same prefix, as in "folder /Top of Personal
    // Folders/Inbox".
    if (line.starts_with("folder ")) inside = line.starts_with(kTop);
    // The newline is added even when the dump's last line had none, so that alone never makes two
    // parts differ.
    if (inside) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// pst-extractor reads neither the builder's files (it takes an empty name
// stream for a subnode) nor all of our samples, so it reads a real store and
// its copy; their IPM subtrees read the same.
TEST(ExternalSample, PstExtractorReadsACopyAsItsSource) {
  const std::filesystem::path sample = std::filesystem::path(QUELLBOX_SHARED_DIR) / "fixtures/pst/outlook-4-items.pst";
  if (!std::filesystem::exists(sample)) GTEST_SKIP() << sample << " is not here";
  auto modules = pst_extractor();
  if (!modules) GTEST_SKIP() << "pst-extractor could not be installed";
  TempDir dir;
  std::filesystem::copy_file(sample, dir / "source.pst");
  std::ifstream in(sample, std::ios::binary);
  const PstFile source = open_bytes(Bytes(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(copy_store(source, dir / "copy.pst"));
  const std::string script = std::string(QUELLBOX_SOURCE_DIR) + "/tests/writer/pst_extractor_dump.js";
  auto dump = [&](const char* name) {
    // NODE_PATH lets the script, which lives in the source tree, find the package installed beside
    // the test program.
    return run("NODE_PATH=" + shell_quoted(modules->string()) + " timeout 60 node " + shell_quoted(script) + " " +
               shell_quoted((dir / name).string()));
  };
  auto a = dump("source.pst");
  auto b = dump("copy.pst");
  ASSERT_EQ(b.status, 0) << b.output;
  // Two parts without any content would also compare equal, so the source's must show at least one
  // attachment.
  EXPECT_NE(ipm_part(a.output).find("attachment size="), std::string::npos) << a.output;
  EXPECT_EQ(ipm_part(a.output), ipm_part(b.output));
}

}  // namespace
}  // namespace pst::writer::testing
