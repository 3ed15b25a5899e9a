// A path in JSON: text as it is when UTF-8, else lossy for people and exact
// for programs; every form reads back to the same bytes.
#include <gtest/gtest.h>

#include "support/json.h"
#include "support/path_json.h"

namespace support {
namespace {

TEST(PathJson, EveryPathReadsBackExactly) {
  struct Case {
    std::string path;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {"/tmp/out.pst", true},
      {"/tmp/Caf\xC3\xA9 100%.pst", true},
      {"/tmp/out\xFF.pst", false},
      {"/tmp/A\xC0\x80"
       "B",
       false},                           // an overlong NUL
      {"/tmp/\xED\xA0\x80.pst", false},  // a lone surrogate's bytes
      {"/tmp/cut\xE2\x82", false},       // a character cut short
      {std::string("/tmp/nul\0.pst", 13), true},
      {"/tmp/%FF literally.pst\xFE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(percent_encoded(c.path));
    EXPECT_EQ(is_utf8(c.path), c.utf8);
    nlohmann::json object = nlohmann::json::object();
    put_path(object, "path", c.path);
    EXPECT_EQ(object.contains("path_bytes"), !c.utf8);
    const std::string text = json_text(object);
    EXPECT_NO_THROW((void)object.dump()) << "the lossy text is text of its own";
    const auto back = path_at(nlohmann::json::parse(text), "path");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.path);
  }
  EXPECT_EQ(percent_decoded("a%2"), std::nullopt);
  EXPECT_EQ(percent_decoded("a%zz"), std::nullopt);
  EXPECT_EQ(path_at(nlohmann::json{{"path", 3}}, "path"), std::nullopt);
}

}  // namespace
}  // namespace support
