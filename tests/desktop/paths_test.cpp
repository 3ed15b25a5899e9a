/*
 * Checks how paths are split into name and parent, how a name is replaced, and how path bytes
 * become valid UTF-8 text for display or JSON.
 */
#include <gtest/gtest.h>

#include "commands/paths.h"

namespace quellbox::commands {
namespace {

TEST(Paths, FileNameParentAndReplacement) {
  struct Case {
    const char* path;
    std::optional<std::string_view> name;
    std::optional<std::string_view> parent;
    const char* renamed;  // with_file_name(path, "N")
  };
  const auto none = std::nullopt;
  // An empty parent differs from none: "a.pst" has the parent "", while "/" and "" have no parent.
  // A trailing slash or "." is skipped, but ".." is no name, so the replacement is appended after
  // it instead of taking its place.
  for (const Case& c : {
           Case{"/home/u/a.pst", "a.pst", "/home/u", "/home/u/N"},
           Case{"/home/u/a.pst/", "a.pst", "/home/u", "/home/u/N"},
           Case{"/home//u/./a.pst", "a.pst", "/home//u", "/home//u/N"},
           Case{"/home/u/.", "u", "/home", "/home/N"},
           Case{"/home/u/..", none, "/home/u", "/home/u/../N"},
           Case{"a.pst", "a.pst", "", "N"},
           Case{"./a.pst", "a.pst", ".", "./N"},
           Case{".", none, "", "./N"},
           Case{"/a", "a", "/", "/N"},
           Case{"/", none, none, "/N"},
           Case{"", none, none, "N"},
       }) {
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
    EXPECT_EQ(parent(c.path), c.parent) << c.path;
    EXPECT_EQ(with_file_name(c.path, "N"), c.renamed) << c.path;
  }
}

TEST(Paths, TextReplacesIllFormedUtf8) {
  EXPECT_EQ(path_text("/m/\xC3\xA9\xF0\x9F\x93\xA7.pst"), "/m/\xC3\xA9\xF0\x9F\x93\xA7.pst");
  EXPECT_EQ(path_text("a\xff"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Each byte of a bad sequence gets its own U+FFFD, so two bytes give two marks and the
  // three-byte surrogate gives three.
  EXPECT_EQ(path_text("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(path_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(path_text("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // cut short
}

}  // namespace
}  // namespace quellbox::commands
