// The real files of ../shared/fixtures read up to their folder trees: every
// store opens (or asks for the password it has), and the tree below the top
// of the personal folders is the one pffexport (pff-tools) finds: the same
// folders, names, nesting and numbers of items.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "external_tools.h"
#include "fixture_files.h"
#include "pst/format/messaging/store.h"

namespace pst {
namespace {

namespace fs = std::filesystem;

// The two fixtures whose passwords nobody knows.
bool password_unknown(const fs::path& path) {
  const auto name = path.filename().string();
  return name == "password-protected.pst" || name == "passworded.pst";
}

// One line per folder, depth-first in the children's order: indent, name,
// NID and count, so a difference shows as a readable diff.
void outline(const std::vector<StoreFolder>& folders, int depth, std::ostringstream& out) {
  for (const StoreFolder& f : folders) {
    out << std::string(2 * static_cast<std::size_t>(depth), ' ') << f.name << " [0x" << std::hex << f.nid << std::dec
        << "] " << f.content_count << "\n";
    outline(f.children, depth + 1, out);
  }
}

std::string outline(const std::vector<StoreFolder>& folders) {
  std::ostringstream out;
  outline(folders, 0, out);
  return out.str();
}

// The folders pffexport exported (`-m items`, the tree below the root folder)
// read back from its log: each folder with its identifier (the NID) and the
// number of items it saved directly into it, embedded messages left out.
// The counts land in `content_count` so that both trees print alike.
std::optional<std::vector<StoreFolder>> pffexport_tree(const fs::path& file, const fs::path& work) {
  const fs::path log = work / "log.txt";
  if (!run({"pffexport", "-q", "-l", log.string(), "-t", (work / "out").string(), file.string()})) {
    return std::nullopt;
  }
  std::ifstream in(log);
  static const std::regex kProcessing(R"(^Processing ([a-z ]+): \d+ \(identifier: (\d+)\) in path: (.*)$)");
  static const std::regex kSaving(R"(^Saving folder with name: (.*) as: (.*)$)");
  struct Found {
    StoreFolder folder;
    std::string parent_dir;
  };
  std::map<std::string, Found> by_dir;  // the folder's export directory, with a final '/'
  std::map<std::string, std::uint64_t> items;
  std::string line;
  std::string root_dir;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_match(line, m, kProcessing)) continue;
    const std::string dir = m[3];
    if (m[1] != "folder") {
      ++items[dir];
      continue;
    }
    const auto nid = static_cast<std::uint32_t>(std::stoul(m[2]));
    std::string saving;
    if (!std::getline(in, saving) || !std::regex_match(saving, m, kSaving)) return std::nullopt;
    if (root_dir.empty() || dir.size() < root_dir.size()) root_dir = dir;
    by_dir[dir + m[2].str() + "/"] = {
        StoreFolder{.nid = nid, .name = m[1], .content_count = 0, .unread_count = 0, .children = {}}, dir};
  }
  // Children before parents: a longer directory is never an ancestor.
  std::vector<std::string> dirs;
  for (auto& [dir, found] : by_dir) {
    found.folder.content_count = items[dir];
    dirs.push_back(dir);
  }
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<StoreFolder> top;
  for (const auto& dir : dirs) {
    Found& found = by_dir.at(dir);
    sort_folder_children(found.folder.children);
    auto parent = by_dir.find(found.parent_dir);
    (parent == by_dir.end() ? top : parent->second.folder.children).push_back(std::move(found.folder));
  }
  sort_folder_children(top);
  return top;
}

const StoreFolder* find_folder(const std::vector<StoreFolder>& folders, std::uint32_t nid) {
  for (const StoreFolder& f : folders) {
    if (f.nid == nid) return &f;
    if (const StoreFolder* below = find_folder(f.children, nid)) return below;
  }
  return nullptr;
}

// Reads every fixture's store; a protected one must ask for its password.
void for_each_store(const std::function<void(const fs::path&, const MessageStore&)>& check) {
  for_each_fixture([&](const fs::path& path, const PstFile& file) {
    auto store = read_message_store(file);
    if (password_unknown(path)) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().to_string(), "PST-M008: the PST is password-protected: give its password to open it");
      return;
    }
    ASSERT_TRUE(store) << store.error();
    check(path, *store);
  });
}

TEST(FixturesStore, EveryStoreOpensOrAsksForItsPassword) {
  for_each_store([](const fs::path&, const MessageStore& store) {
    EXPECT_FALSE(store.name.empty());
    EXPECT_FALSE(store.folders.empty());
    EXPECT_NE(find_folder(store.folders, store.wastebasket), nullptr) << "the wastebasket is a folder of the tree";
    for (const FolderFinding& finding : store.findings)
      ADD_FAILURE() << std::hex << finding.nid << ": " << finding.message;
  });
}

TEST(FixturesStore, FolderTreesAgreeWithPffexport) {
  if (!run({"pffexport", "-V"})) GTEST_SKIP() << "pffexport (pff-tools) is not installed";
  std::string scratch = (fs::temp_directory_path() / "quellbox-pffexport-XXXXXX").string();
  ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
  for_each_store([&](const fs::path& path, const MessageStore& store) {
    const fs::path work = fs::path(scratch) / path.filename();
    fs::create_directories(work);
    auto theirs = pffexport_tree(path, work);
    ASSERT_TRUE(theirs) << "pffexport failed";
    const StoreFolder* top = find_folder(*theirs, store.ipm_subtree);
    ASSERT_NE(top, nullptr) << "pffexport has no folder 0x" << std::hex << store.ipm_subtree;
    EXPECT_EQ(outline(store.folders), outline(top->children));
  });
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace pst
