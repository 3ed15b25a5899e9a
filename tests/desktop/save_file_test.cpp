// Saving a picked file: the cleaned suggested name, and a write that never
// leaves a truncated file where the user's file was.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/save_file.h"
#include "tempdir.h"

namespace quellbox::testing {
namespace {

namespace fs = std::filesystem;
using commands::clean_file_name;
using commands::save_file_whole;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Only the files the test made itself; no temporary file stays behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CleanFileName, ReplacesForbiddenAndControlCharactersOnly) {
  struct Case {
    const char* name;
    const char* cleaned;
  };
  for (const Case& c : {
           Case{"a/b:c?.txt", "a_b_c_.txt"},
           Case{"q|r*.doc", "q_r_.doc"},
           Case{"\\\"<>", "____"},
           Case{"tab\there\nline", "tab_here_line"},
           Case{"del\x7F"
                "c1\xC2\x85"
                "c1end\xC2\x9F",
                "del_c1_c1end_"},
           Case{"\xC2\xA0nbsp stays", "\xC2\xA0nbsp stays"},
           Case{"Gr\xC3\xA4\xC3\x9F"
                "e.pdf",
                "Gr\xC3\xA4\xC3\x9F"
                "e.pdf"},
           Case{" spaced ", " spaced "},
           Case{"\t", "_"},
           Case{"", ""},
           Case{"..", ".."},
           Case{"bad\xFF"
                "byte",
                "bad\xEF\xBF\xBD"
                "byte"},
           Case{"\xF0\x9F\x93\x8E clip", "\xF0\x9F\x93\x8E clip"},
       }) {
    EXPECT_EQ(clean_file_name(c.name), c.cleaned) << c.name;
  }
  EXPECT_EQ(clean_file_name(std::string("nul\0end", 7)), "nul_end");
}

TEST(SaveFileWhole, CreatesAndReplacesAFile) {
  TempDir dir;
  const fs::path target = dir.path() / "report.pdf";
  ASSERT_TRUE(save_file_whole(target, bytes_of("first version")));
  EXPECT_EQ(read(target), "first version");

  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(save_file_whole(target, bytes_of("second")));
  EXPECT_EQ(read(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_TRUE(save_file_whole(target, {}));
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.pdf"});
}

TEST(SaveFileWhole, ALinkKeepsPointingAtTheReplacedFile) {
  TempDir dir;
  const std::string real = dir.write("real.txt", "old");
  fs::create_symlink(real, dir.path() / "link.txt");
  ASSERT_TRUE(save_file_whole(dir.path() / "link.txt", bytes_of("new")));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.txt"));
  EXPECT_EQ(read(real), "new");
}

TEST(SaveFileWhole, FailuresSayWhyAndLeaveNothingBehind) {
  TempDir dir;
  auto missing = save_file_whole(dir.path() / "no" / "such" / "a.txt", bytes_of("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not save: No such file or directory");

  fs::create_directory(dir.path() / "folder");
  auto folder = save_file_whole(dir.path() / "folder", bytes_of("x"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Could not save: Is a directory");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
}

// A pipe, a socket and a device are never swapped for a plain file: the
// save is refused and the node stays what it was.
TEST(SaveFileWhole, OnlyAPlainFileIsReplaced) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<fs::path> nodes{fifo};
  // A device of our own (the "full" device's numbers) where the system lets us make one.
  const fs::path device = dir.path() / "full";
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) == 0) nodes.push_back(device);
  fs::create_symlink(fifo, dir.path() / "link-to-pipe");
  nodes.push_back(dir.path() / "link-to-pipe");
  for (const fs::path& node : nodes) {
    auto saved = save_file_whole(node, bytes_of("x"));
    ASSERT_FALSE(saved) << node;
    EXPECT_EQ(saved.error(), "Could not save: the chosen path is not a plain file");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link-to-pipe"));
  if (nodes.size() == 3) {
    EXPECT_TRUE(fs::is_character_file(device));
  }
  EXPECT_EQ(names_in(dir.path()).size(), nodes.size());
}

// Runs `check` as a user that permissions apply to: a child process that
// drops root when the tests run as root. True when `check` held.
bool as_plain_user(const fs::path& dir, bool (*check)(const fs::path&)) {
  if (::geteuid() != 0) return check(dir);
  fs::permissions(dir, fs::perms::all);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(dropped && check(dir) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder the user may not write, and a file the user may not write, are
// refused as a write in place would refuse them; the file keeps its content.
TEST(SaveFileWhole, PermissionsAreHonoured) {
  TempDir dir;
  fs::create_directory(dir.path() / "locked");
  fs::permissions(dir.path() / "locked",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string read_only = dir.write("read-only.txt", "keep");
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::others_read);
  EXPECT_TRUE(as_plain_user(dir.path(), [](const fs::path& d) {
    auto locked = save_file_whole(d / "locked" / "a.txt", bytes_of("x"));
    auto refused = save_file_whole(d / "read-only.txt", bytes_of("x"));
    return !locked && locked.error() == "Could not save: Permission denied" && !refused &&
           refused.error() == "Could not save: Permission denied";
  }));
  EXPECT_EQ(read(read_only), "keep");
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

// A write that fails half way (here: the file size limit) keeps the user's
// old file whole.
TEST(SaveFileWhole, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string target = dir.write("keep.bin", "the old content");
  const std::string big(64 * 1024, 'n');

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = save_file_whole(target, bytes_of(big));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not save: File too large");
  EXPECT_EQ(read(target), "the old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.bin"});
}

}  // namespace
}  // namespace quellbox::testing
