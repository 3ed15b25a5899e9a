// The real sample stores, copied through the writer: each copy checks clean
// and holds the same folders and messages as its source.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../builder-tests/external.h"
#include "copy.h"

namespace pst::writer::testing {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(QUELLBOX_SHARED_DIR) / "fixtures";

// A file that cannot be opened gives empty bytes and no error, so the test looks for the sample
// before calling this.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The parameter is a sample's path relative to kFixtures.
class Fixtures : public ::testing::TestWithParam<std::string> {};

TEST_P(Fixtures, CopyChecksCleanAndReadsTheSame) {
  const std::filesystem::path path = kFixtures / GetParam();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not here";
  pstb::testing::TempDir dir;
  const PstFile source = open_bytes(read_file(path));
  auto written = copy_store(source, dir / "copy.pst");
  ASSERT_TRUE(written) << written.error();
  expect_clean_check(dir / "copy.pst");
  // The copy is opened again from disk, so the comparison covers what was written and not the
  // writer's state in memory.
  expect_same_store(source, open_path(dir / "copy.pst"));
  // WRITER_KEEP names an existing directory that receives the copies. Their names are hashes of
  // the parameter, which avoids the slash in it. copy_file throws when the target is already
  // there, so the directory must not hold copies from an earlier run.
  if (const char* keep = std::getenv("WRITER_KEEP"))
    std::filesystem::copy_file(dir / "copy.pst",
                               std::string(keep) + "/" + std::to_string(std::hash<std::string>{}(GetParam())) + ".pst");
}

// Every sample but the two whose passwords nobody knows.
INSTANTIATE_TEST_SUITE_P(Samples, Fixtures,
                         ::testing::Values("pst/dist-list.pst", "pst/empty-store.pst", "pst/merge-input.pst",
                                           "pst/outlook-3mb.pst", "pst/outlook-4-items.pst", "pst/sample-contacts.pst",
                                           "pst/split-part0.pst", "pst/split-part1.pst", "pst/split-part2.pst",
                                           "ost/personal-storage.ost"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores:
                           // "pst/outlook-3mb.pst" becomes "pst_outlook_3mb_pst". Two samples must
                           // not become the same name.
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace pst::writer::testing
