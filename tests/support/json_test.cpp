/*
 * Writes a value holding the stray byte FF as JSON and checks that it becomes U+FFFD, in text that
 * parses again.
 */
#include <gtest/gtest.h>

#include "support/json.h"

namespace {

TEST(JsonText, IllFormedUtf8NeverThrows) {
  const nlohmann::json value = {{"path", std::string("out\xff.pst")}, {"n", 1}};
  std::string text;
  ASSERT_NO_THROW(text = support::json_text(value));
  EXPECT_EQ(text, "{\"n\":1,\"path\":\"out\xEF\xBF\xBD.pst\"}");
  EXPECT_NO_THROW((void)nlohmann::json::parse(text));
  EXPECT_NE(support::json_text(value, 2).find("\n  \"n\": 1"), std::string::npos);
}

}  // namespace
