// Tests of the JSON report's strings.
#include "installer/json_report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What a program reading the report gets back is the text itself where
// it is UTF-8; every other byte is told, never passed on raw.
TEST(JsonReportTest, EscapesWhatAJsonStringCannotHold) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"plain/path.txt", "plain/path.txt"},
      {"say \"hi\" \\ there", "say \\\"hi\\\" \\\\ there"},
      {"tab\there\x1b[2J\x7f", "tab\\u0009here\\u001b[2J\\u007f"},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt"},
      {"latin1-\xe9.txt", "latin1-\\\\xE9.txt"},
      {"overlong-\xc0\xaf", "overlong-\\\\xC0\\\\xAF"},
      {"surrogate-\xed\xa0\x80", "surrogate-\\\\xED\\\\xA0\\\\x80"},
      {"cut-\xe6\x97", "cut-\\\\xE6\\\\x97"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[128];
    ASSERT_TRUE(json_escape(c.text, out, sizeof out));
    EXPECT_EQ(std::string(out), c.escaped);
  }
  char small[8];
  EXPECT_FALSE(json_escape("a longer text", small, sizeof small));
  EXPECT_TRUE(json_escape("1234567", small, sizeof small));
}

}  // namespace
