// Tests of how the listing shows names.
#include "tools/listing.h"

#include <gtest/gtest.h>

namespace {

// Runs quote_name over a table of names: plain ones, even with a backslash, come back unchanged,
// while an empty name or one with a blank, quote, number sign, control or non-ASCII byte comes
// back quoted.
TEST(ListingTest, NamesNeverReachTheTerminalAsControlBytes) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // One literal below is split after \x9b because the B would otherwise be read as another
  // hexadecimal digit.
  const Case cases[] = {
      {"FSHELP.BBS", "FSHELP.BBS"},
      {"MISC\\FSHELP", "MISC\\FSHELP"},
      {"", "\"\""},
      {"UPDATE1 /Q", "\"UPDATE1 /Q\""},
      {"\x1b[2J", "\"\\x1B[2J\""},
      {"A\x9b"
       "B",
       "\"A\\x9BB\""},
      {"\xc2\x9b", "\"\\xC2\\x9B\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"#1", "\"#1\""},
      {"\x7f", "\"\\x7F\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_name(c.name), c.shown);
  }
}

}  // namespace
