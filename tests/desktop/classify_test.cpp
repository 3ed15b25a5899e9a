/*
 * Sends paths to the classify command and compares the path, name, kind, size and optional content
 * it answers, using real files, folders, links and FIFOs made in a temporary folder. Most tests go
 * through expect_one, which asks for a single path and checks the entry field by field. The entry
 * and depth limits of the folder walk are tested on commands::folder_total directly, where small
 * limits can be passed in. The last test compares the whole JSON text, because field lookups
 * cannot show the order of keys.
 */
#include <sys/stat.h>

#include <filesystem>

#include "commands/classify.h"
#include "harness.h"
#include "tempdir.h"

namespace quellbox::testing {
namespace {

namespace fs = std::filesystem;

// A rejected call is recorded as a failure and yields a default Answer, since an ASSERT cannot be
// used in a function that returns a value.
Answer classify(Harness& h, const std::vector<std::string>& paths) {
  auto reply = h.call("classify", Json{{"paths", paths}});
  EXPECT_TRUE(reply) << error_of(reply);
  return reply ? *reply : Answer();
}

// Leaving out the last field is a check too: the answer must then have no "content" key, not
// merely an empty one.
struct Expect {
  std::string name;
  std::string kind;
  std::uint64_t size;
  std::string content;  // empty: the answer has no "content"
};

void expect_one(Harness& h, const std::string& path, const Expect& e) {
  Answer answer = classify(h, {path});
  // Guards the answer[0] lookups below. It leaves only this helper, so the calling test goes on
  // with its next path.
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["path"], path);
  EXPECT_EQ(answer[0]["name"], e.name) << path;
  EXPECT_EQ(answer[0]["kind"], e.kind) << path;
  EXPECT_EQ(answer[0]["size"], e.size) << path;
  if (e.content.empty())
    EXPECT_FALSE(answer[0].contains("content")) << path;
  else
    EXPECT_EQ(answer[0]["content"], e.content) << path;
}

TEST(Classify, KindsByExtensionAndByTheFromSniff) {
  Harness h;
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    const char* kind;
    const char* sniffed = "";  // "content": an MBOX under another name
  };
  // The sniff wants "From" and a space at the very start, in that case: "From", "From: a" and
  // "from x" do not count. Without an extension a hit sets the kind to mbox, and "content" stays
  // away. With an extension the kind stands and the hit goes into "content", unless the kind is
  // already mail, as for mixed.eml and all2.mbox.
  for (const Case& c : {
           Case{"Archive.PST", "!BDN....", "pst"},
           Case{"offline.Ost", "", "ost"},
           Case{"one.eml", "From: a", "eml"},
           Case{"one.MSG", "", "msg"},
           Case{"all.mbox", "", "mbox"},
           Case{"inbox.MBX", "", "mbox"},
           Case{"archive.tar.pst", "", "pst"},
           Case{"notes.txt", "From someone", "other", "mbox"},  // the extension decides the kind
           Case{"mail.pst.bak", "From x", "other", "mbox"},
           Case{"SMTP_Outlook.pst", "From x@y Mon Jan  1", "pst", "mbox"},
           Case{"offline.ost", "From x", "ost", "mbox"},
           Case{"mixed.eml", "From x@y Mon Jan  1", "eml"},  // mail already
           Case{"all2.mbox", "From x", "mbox"},
           Case{"mailbox", "From x@y Mon Jan  1", "mbox"},
           Case{"mailbox4", "From", "other"},
           Case{"short.pst", "From", "pst"},
           Case{"empty", "", "other"},
           Case{"lower", "from x", "other"},
           Case{"mailbox.", "From x", "mbox"},  // an empty extension is sniffed
           Case{".pst", "From x", "mbox"},      // a leading dot is no extension
           Case{".hidden", "Subject", "other"},
       }) {
    std::string path = dir.write(c.name, c.content);
    expect_one(h, path, {c.name, c.kind, std::string_view(c.content).size(), c.sniffed});
  }
}

TEST(Classify, MissingPathsKeepTheirExtensionsKind) {
  Harness h;
  TempDir dir;
  expect_one(h, dir / "x.pst", {"x.pst", "pst", 0});
  expect_one(h, dir / "x", {"x", "other", 0});
  expect_one(h, "", {"", "other", 0});
  // A NUL would cut the path short to a file that exists.
  std::string mailbox = dir.write("mailbox", "From x");
  // The NUL is appended as a character because a literal would end at it when turned into a
  // string. Cut short, the path would name the mailbox just written and answer mbox with 6 bytes.
  expect_one(h, mailbox + std::string(1, '\0'), {std::string("mailbox") + '\0', "other", 0});
}

TEST(Classify, FoldersAreTotalledAndNamedWithoutTheTrailingSeparator) {
  Harness h;
  TempDir dir;
  dir.write("backup.pst/a.pst", "12345");
  dir.write("backup.pst/sub/b.eml", "123");
  dir.write("backup.pst/sub/deeper/c", "1");
  // The folder's extension does not make it a pst. Its size is the sum over all levels, 5 + 3 + 1
  // = 9; "sub" alone below has 3 + 1 = 4.
  expect_one(h, dir / "backup.pst", {"backup.pst", "folder", 9});
  expect_one(h, dir / "backup.pst/", {"backup.pst", "folder", 9});
  expect_one(h, dir / "backup.pst/sub/.", {"sub", "folder", 4});
  // Reached through a link, the folder itself is walked.
  fs::create_directory_symlink(dir / "backup.pst", dir / "link.pst");
  expect_one(h, dir / "link.pst", {"link.pst", "folder", 9});
}

TEST(Classify, LinksInsideAFolderAreNeitherFollowedNorSized) {
  Harness h;
  TempDir dir;
  dir.write("loop/file", "1234");
  dir.write("outside/big", std::string(1000, 'x'));
  fs::create_directory_symlink(dir / "loop", dir / "loop/self");
  fs::create_directory_symlink(dir / "outside", dir / "loop/away");
  fs::create_symlink(dir / "outside/big", dir / "loop/big-link");
  fs::create_symlink(dir / "loop/a", dir / "loop/b");  // a cycle of dangling links
  fs::create_symlink(dir / "loop/b", dir / "loop/a");
  // Only "file" counts, with its 4 bytes. Following "away" or "big-link" would add 1000, and
  // following "self" would walk the same folder again.
  expect_one(h, dir / "loop", {"loop", "folder", 4});
  // The cycle itself, given as a path, can be read by nobody.
  expect_one(h, dir / "loop/a", {"a", "other", 0});
}

TEST(Classify, AFifoIsNeverOpened) {
  Harness h;
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.pst").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe", dir / "to-pipe");
  // Opening either end of an unconnected FIFO for blocking reads would hang.
  expect_one(h, dir / "pipe", {"pipe", "other", 0});
  // The extension still decides the kind of a FIFO; only its size and content are left alone.
  expect_one(h, dir / "pipe.pst", {"pipe.pst", "pst", 0});
  expect_one(h, dir / "to-pipe", {"to-pipe", "other", 0});
  dir.write("with-pipe/a", "12");
  ASSERT_EQ(::mkfifo((dir / "with-pipe/p").c_str(), 0600), 0);
  expect_one(h, dir / "with-pipe", {"with-pipe", "folder", 2});
  expect_one(h, "/dev/null", {"null", "other", 0});
}

// Folders down to depth 64 are listed; those below are not.
TEST(Classify, TheWalkStopsAtDepthSixtyFour) {
  Harness h;
  TempDir dir;
  std::string level;
  // Writes one byte at each of the depths 0 to 70. Those at 0 to 64 are counted, which makes the
  // 65 expected below.
  for (int depth = 0; depth <= 70; ++depth) {
    dir.write("deep" + level + "/f", "1");
    level += "/d";
  }
  expect_one(h, dir / "deep", {"deep", "folder", 65});
}

TEST(Classify, TheWalkCountsEntriesUpToItsLimit) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) dir.write("flat/f" + std::to_string(i), "1");
  // "." and ".." are not counted.
  EXPECT_EQ(commands::folder_total(dir / "flat", {12, 63}), 12u);
  // The first limit is the number of entries, the second the depth. With 12 files of one byte
  // each, the total shows directly how many entries were taken.
  EXPECT_EQ(commands::folder_total(dir / "flat", {11, 63}), 11u);
  EXPECT_EQ(commands::folder_total(dir / "flat", {0, 63}), 0u);
  // A folder is an entry too: 2 files and "sub" first, then the 3 in "sub".
  for (const char* f : {"tree/a", "tree/b", "tree/sub/c", "tree/sub/d", "tree/sub/e"}) dir.write(f, "1");
  EXPECT_EQ(commands::folder_total(dir / "tree", {6, 63}), 5u);
  // The fifth entry is the second file in "sub": five entries less the folder itself leave 4
  // bytes.
  EXPECT_EQ(commands::folder_total(dir / "tree", {5, 63}), 4u);
  // A depth limit of 0 still lists the folders directly below the start, so the 3 bytes in "sub"
  // are included.
  EXPECT_EQ(commands::folder_total(dir / "tree", {6, 0}), 5u);
  EXPECT_EQ(commands::folder_total(dir / "tree/sub/c"), 0u);  // not a folder
}

TEST(Classify, AnswersEveryPathInOrderWithKeysInOrder) {
  Harness h;
  TempDir dir;
  std::string a = dir.write("a.pst", "1");
  auto answer = classify(h, {a, dir / "gone", a});
  // The path given twice is answered twice, and the missing one keeps its place between them.
  EXPECT_EQ(answer.dump(), R"([{"path":")" + a + R"(","name":"a.pst","kind":"pst","size":1},)" + R"({"path":")" +
                               (dir / "gone") + R"(","name":"gone","kind":"other","size":0},)" + R"({"path":")" + a +
                               R"(","name":"a.pst","kind":"pst","size":1}])");
  EXPECT_EQ(classify(h, {}).dump(), "[]");
}

}  // namespace
}  // namespace quellbox::testing
