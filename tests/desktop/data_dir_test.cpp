#include "commands/data_dir.h"
#include "harness.h"

namespace quellbox::testing {
namespace {

TEST(DataDir, TheVariableWinsAsItStands) {
  Harness h;
  h.desk.folders.app_data_dir = "/home/u/.local/share/app.quellbox.Quellbox";
  for (const char* value : {"/no/such/folder", "relative/data", " /padded "}) {
    ScopedEnv variable("QUELLBOX_DATA_DIR", value);
    EXPECT_EQ(commands::data_dir(h.app), std::filesystem::path(value));
  }
}

// An empty value would name the empty path, and the job file would land in
// whatever the current folder is; it names no data directory instead, and
// still not the desktop's.
TEST(DataDir, AnEmptyVariableNamesNoDirectory) {
  Harness h;
  h.desk.folders.app_data_dir = "/home/u/.local/share/app.quellbox.Quellbox";
  ScopedEnv variable("QUELLBOX_DATA_DIR", "");
  EXPECT_EQ(commands::data_dir(h.app), std::nullopt);
}

TEST(DataDir, WithoutTheVariableTheDesktopsFolderOrNone) {
  Harness h;
  ScopedEnv variable("QUELLBOX_DATA_DIR", nullptr);
  h.desk.folders.app_data_dir = "/home/u/.local/share/app.quellbox.Quellbox";
  EXPECT_EQ(commands::data_dir(h.app), std::filesystem::path("/home/u/.local/share/app.quellbox.Quellbox"));
  h.desk.folders.app_data_dir = std::nullopt;
  EXPECT_EQ(commands::data_dir(h.app), std::nullopt);
}

TEST(FileNameCharacters, TheWindowsSetSlashAndNul) {
  for (char32_t c : {U'\\', U'/', U':', U'*', U'?', U'"', U'<', U'>', U'|', U'\0'}) {
    EXPECT_TRUE(commands::is_forbidden_filename_char(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'a', U' ', U'\x1F', U'\x7F', U'.', U'\xFF0F', U'\x2215', U'\x10FFFF'}) {
    EXPECT_FALSE(commands::is_forbidden_filename_char(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace quellbox::testing
