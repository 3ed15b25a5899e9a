// The import's read-ahead against itself: however many threads, however
// long the runs and however small a window, the writer gets the same items
// in input order, each notice before the message it came with, and a
// message with named properties left for the writer to lay out.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/import/read.h"
#include "engine_harness.h"

namespace pst::engine::testing {
namespace {

const fs::path kFixtures = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string eml(int n, std::size_t body) {
  return "From: a@example.com\r\nSubject: message " + std::to_string(n) + "\r\n\r\n" + std::string(body, 'x') + "\r\n";
}

// What the writer sees of an item, in words.
std::string seen(const ReadItem& item) {
  std::string out = std::to_string(item.file) + " " + item.item;
  for (const ReadNotice& n : item.notices)
    out += " [" + n.item + ": " + n.message + (n.skipped ? " (skipped)" : "") + "]";
  if (item.read) out += item.message ? " parsed" : item.tree ? " laid out" : " counted";
  if (item.tree) out += " " + std::to_string(item.digest[0]) + std::to_string(item.digest[1]);
  return out;
}

TEST(ImportReadAhead, SameItemsInInputOrderWhateverTheThreads) {
  TempDir dir;
  const fs::path in = dir.path() / "in";
  std::string mbox;
  for (int i = 0; i < 60; ++i) {
    // Bodies of very different sizes, so that threads finish out of order.
    write(in / ("m" + std::to_string(100 + i) + ".eml"), eml(i, (i % 7) * 20000));
    mbox += "From a@example.com Tue Nov 14 22:13:20 2023\n";
    mbox += i % 10 == 3 ? "not a header line\n\n" : eml(i, (i % 5) * 30000);
    mbox += "\n";
  }
  write(in / "box.mbox", mbox);
  write(in / "empty.eml", "");
  fs::copy_file(kFixtures / "msg" / "Simple.msg", in / "simple.msg");
  const ImportSources sources = find_import_sources({in.string()}, {});
  ASSERT_EQ(sources.files.size(), 62u);

  const auto run = [&](ReadOptions options) {
    std::vector<std::string> out;
    MailReadAhead ahead(sources, options);
    while (auto item = ahead.next()) out.push_back(seen(*item));
    return out;
  };
  const std::vector<std::string> serial = run({.threads = 1, .window = 1});
  ASSERT_EQ(serial.size(), 61u + 60u);
  std::size_t skipped = 0, parsed = 0;
  for (std::size_t i = 0; i < serial.size(); ++i) {
    skipped += serial[i].find("(skipped)") != std::string::npos;
    parsed += serial[i].ends_with(" parsed");
    if (i > 0) {
      EXPECT_LE(std::stoul(serial[i - 1]), std::stoul(serial[i])) << "out of input order";
    }
  }
  EXPECT_EQ(skipped, 6u);
  EXPECT_EQ(parsed, 1u);  // the MSG names its properties
  // Runs cut by count and by bytes, longer than the window, over several threads.
  EXPECT_EQ(run({.threads = 8, .window = 3, .window_bytes = 50000}), serial);
  EXPECT_EQ(run({.threads = 4, .run = 5, .window = 64}), serial);
  EXPECT_EQ(run({.threads = 3, .run = 7, .window = 4}), serial);
  EXPECT_EQ(run({.threads = 6, .run = 4, .window = 40, .window_bytes = 200000}), serial);
  EXPECT_EQ(run({}), serial);

  // Only counting, as a dry run does: the same messages, none laid out.
  const std::vector<std::string> counted = run({.lay_out = false, .threads = 4, .window = 5});
  ASSERT_EQ(counted.size(), serial.size());
  for (std::size_t i = 0; i < counted.size(); ++i) {
    EXPECT_EQ(counted[i].ends_with(" counted"),
              serial[i].find(" parsed") != std::string::npos || serial[i].find(" laid out") != std::string::npos);
  }

  // Stopped early: the threads end with the read-ahead.
  MailReadAhead ahead(sources, {.threads = 4, .window = 2});
  EXPECT_TRUE(ahead.next());
}

// A folder of more entries than one thread looks at: each entry is looked
// up and sniffed on the walk's threads, yet files, subfolders and what is
// skipped come out in name order, each with its own kind and reason.
TEST(ImportSourceFiles, WideFolderWalkedInNameOrder) {
  TempDir dir;
  const fs::path in = dir.path() / "in";
  std::vector<std::string> mail, skipped_names, subfolders = {"in"};
  for (int i = 0; i < 120; ++i) {
    const std::string name = "e" + std::to_string(1000 + i);
    switch (i % 6) {
      case 0:  // a link to nothing: its stat fails
        fs::create_directories(in);
        fs::create_symlink(in / "nowhere", in / name);
        skipped_names.push_back(name);
        break;
      case 1:
        write(in / name / "inner.eml", eml(i, 10));
        subfolders.push_back("in/" + name);
        break;
      case 2:
        write(in / name, "not mail at all\n");
        skipped_names.push_back(name);
        break;
      default: write(in / name, eml(i, 10)); mail.push_back((in / name).string());
    }
  }
  const ImportSources sources = find_import_sources({in.string()}, {});
  std::vector<std::string> folders;
  for (const SourceFolder& f : sources.folders) folders.push_back(f.path);
  EXPECT_EQ(folders, subfolders);
  SourceFiles::Reader files(sources.files);
  for (const std::string& path : mail) {
    const auto next = files.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->path, path);
    EXPECT_EQ(next->folder, 0u);
  }
  for (std::size_t i = 1; i < subfolders.size(); ++i) {
    const auto next = files.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->folder, i);
  }
  EXPECT_FALSE(files.next());
  ASSERT_EQ(sources.skipped.size(), skipped_names.size());
  for (std::size_t i = 0; i < skipped_names.size(); ++i) {
    EXPECT_EQ(fs::path(sources.skipped[i].path).filename(), skipped_names[i]);
    EXPECT_EQ(sources.skipped[i].reason, i % 2 == 0 ? "skipped: cannot be read: No such file or directory"
                                                    : "skipped: not a mail file (EML, MSG or MBOX)");
  }
}

// The list of files to read gives back what was added, in order, whether
// it waits in memory or beside the output, for paths of any length (some
// cross the reader's buffer), with two readers at once.
TEST(ImportSourceFiles, ReadBackAsAddedSpooledOrNot) {
  TempDir dir;
  std::vector<MailSource> added;
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::size_t length = i % 997 == 5 ? 300000 : i % 13 == 0 ? 0 : 1 + (i * 37) % 400;
    added.push_back({std::string(length, static_cast<char>('a' + i % 26)), static_cast<MailKind>(i % 3), i % 7,
                     std::uint64_t{i} << 33});
  }
  const auto same = [](const MailSource& a, const MailSource& b) {
    return a.path == b.path && a.kind == b.kind && a.folder == b.folder && a.size == b.size;
  };
  for (const bool spooled : {false, true}) {
    SourceFiles files;
    for (std::size_t i = 0; i < added.size(); ++i) {
      // The spool begins part way: what was added before goes with it.
      if (spooled && i == 100) {
        ASSERT_TRUE(files.spool_beside((dir.path() / "out.pst").string()));
      }
      files.add(added[i]);
    }
    ASSERT_EQ(files.size(), added.size());
    SourceFiles::Reader first(files), second(files);
    for (std::size_t i = 0; i < added.size(); ++i) {
      const auto a = first.next();
      const auto b = second.next();
      ASSERT_TRUE(a && b) << "spooled " << spooled << " at " << i;
      EXPECT_TRUE(same(*a, added[i]) && same(*b, added[i])) << "spooled " << spooled << " at " << i;
    }
    EXPECT_FALSE(first.next());
    EXPECT_FALSE(files.failure());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));  // the spool has no name
}

}  // namespace
}  // namespace pst::engine::testing
