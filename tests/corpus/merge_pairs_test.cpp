// Merge over the real stores of the shared fixtures: every store as the
// main file with every other as the further input (so each pair in both
// orders), the preview against the run. A preview that passes promises the
// run: the run passes too, with the messages the preview counted, and its
// output is proven by the engine; a preview that fails names what the run
// fails with. And each store merged with a copy of itself, folders apart,
// then rid of its exact copies: the main file's folders keep every message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../engine/engine_harness.h"

namespace {

namespace fs = std::filesystem;
using pst::engine::testing::error_codes;
using pst::engine::testing::Json;
using pst::engine::testing::run_pst;
using pst::engine::testing::TempDir;

const fs::path kFixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";

std::vector<std::string> stores() {
  std::vector<std::string> out;
  for (const char* folder : {"pst", "ost", "corpus/pst"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kFixtures / folder, ec)) {
      if (e.is_regular_file()) out.push_back((fs::path(folder) / e.path().filename()).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string codes_text(const Json& report) {
  std::string out;
  for (const std::string& c : error_codes(report)) out += c + " ";
  return out;
}

class MergePairs : public ::testing::TestWithParam<std::string> {};

TEST_P(MergePairs, ThePreviewPromisesWhatTheRunKeeps) {
  const std::string main = (kFixtures / GetParam()).string();
  TempDir dir;
  int n = 0;
  for (const std::string& rel : stores()) {
    if (rel == GetParam()) continue;
    const std::string other = (kFixtures / rel).string();
    for (const char* folders : {"merge", "separate"}) {
      // Both folder modes map the names alike: the second for every tenth
      // pair only, to keep the run short.
      if (std::string(folders) == "separate" && n % 10 != 0) continue;
      SCOPED_TRACE(GetParam() + " + " + rel + " --folders " + folders);
      const std::string out = dir / ("m" + std::to_string(n) + ".pst");
      const pst::engine::testing::Result preview =
          run_pst({"merge", "--json", "--dry-run", "--folders", folders, "--out", out, "--", main, other});
      const pst::engine::testing::Result r =
          run_pst({"merge", "--json", "--folders", folders, "--out", out, "--", main, other});
      ASSERT_TRUE(preview.report.is_object() && r.report.is_object()) << preview.err << r.err;
      if (preview.exit == 1) {
        EXPECT_EQ(r.exit, 1) << "the preview failed, the run did not: " << codes_text(preview.report);
        EXPECT_EQ(error_codes(r.report), error_codes(preview.report));
        EXPECT_FALSE(fs::exists(out));
      } else {
        EXPECT_NE(r.exit, 1) << "the preview passed, the run failed: " << r.report["errors"].dump();
        EXPECT_EQ(r.report["counts"]["output_items"], preview.report["counts"]["output_items"]);
        EXPECT_EQ(r.report["details"]["folders"], preview.report["details"]["folders"]);
        for (const Json& check : r.report["checks"]) EXPECT_EQ(check["passed"], true) << check.dump();
        fs::remove(out);
      }
      ++n;
    }
  }
}

TEST_P(MergePairs, DedupAfterMergingWithACopyKeepsTheMainFilesMessages) {
  const std::string main = (kFixtures / GetParam()).string();
  TempDir dir;
  const std::string copy = dir / "copy.pst", merged = dir / "merged.pst", out = dir / "clean.pst";
  fs::copy_file(main, copy);
  const auto m = run_pst({"merge", "--json", "--folders", "separate", "--out", merged, "--", main, copy});
  if (m.exit == 1) {
    // A store that does not open (a password, damage) merges with nothing.
    const auto alone = run_pst({"convert", "--json", "--out", dir / "alone.pst", "--", main});
    EXPECT_EQ(alone.exit, 1) << "the store converts but does not merge with its copy: " << m.report["errors"].dump();
    return;
  }
  const std::uint64_t total = m.report["counts"]["output_items"];
  const auto r = run_pst({"dedup", "--json", "--mode", "exact", "--scope", "store", "--out", out, "--", merged});
  ASSERT_NE(r.exit, 1) << r.report["errors"].dump();
  // Every survivor lies in the main file's folders, every copy under the
  // copy's top folder ("copy", after its file, where the two stores share
  // their name).
  std::set<std::string> tops;
  for (const Json& f : m.report["details"]["folders"]) tops.insert(f["name"]);
  const std::string apart = tops.contains("copy") ? "copy" : "";
  ASSERT_FALSE(apart.empty()) << m.report["details"]["folders"].dump();
  std::uint64_t removed = 0;
  for (const Json& g : r.report["details"]["plan"]["groups"]) {
    const std::string kept = g["survivor"]["folder"];
    EXPECT_FALSE(kept == apart || kept.starts_with(apart + "/")) << g.dump();
    removed += g["removed"].size();
  }
  // A store may hold exact copies of its own; at least its copy's are gone.
  EXPECT_GE(removed, total / 2);
  EXPECT_EQ(r.report["counts"]["output_items"].get<std::uint64_t>(), total - removed);
}

std::string param_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(CorpusMerge, MergePairs, ::testing::ValuesIn(stores()), param_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MergePairs);

}  // namespace
