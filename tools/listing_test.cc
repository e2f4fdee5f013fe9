// Tests of how the listing shows names and the product's texts.
#include "tools/listing.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "installer/format/listing.h"
#include "installer/format/product_text.h"

namespace {

// The entry a record makes alone, as the walk makes it.
ScriptEntry entry_of(const InstallRecord& record) {
  EntryAttributes none;
  clear_entry_attributes(&none);
  ScriptEntry entry;
  take_entry_record(record, &none, &entry);
  return entry;
}

TEST(ListingTest, NamesNeverReachTheTerminalAsControlBytes) {
  struct Case {
    std::string name;
    std::string shown;
  };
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

// The texts met are shown whole after the table, each behind its kind,
// wrapped at a blank within 80 columns, in UTF-8 or in ASCII; a kind not
// met is not shown.
TEST(ListingTest, ProductTextsAreShownWholeWithinEightyColumns) {
  // 79 CP437 characters: the longest banner.
  const std::string banner =
      "   Caf\x82 Syst\x8Ames \xC4 the office suite for every caf\x82, bar and "
      "restaurant, v4.10.0";
  ASSERT_EQ(banner.size(), 79u);
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "ASCII");
    ListingState state;
    begin_listing(&state, utf8);
    char out[1024];
    EXPECT_FALSE(format_listing_texts(state, out, sizeof out));
    EXPECT_STREQ(out, "");
    InstallRecord records[TEXT_PIECES_MAX];
    int count = encode_product_text(TEXT_BANNER, banner.c_str(), records);
    InstallRecord start[TEXT_PIECES_MAX];
    encode_product_text(TEXT_START, "CAFE", start);
    char line[LISTING_LINE_SIZE];
    for (int i = 0; i < count; i++) {
      ScriptEntry entry = entry_of(records[i]);
      ASSERT_TRUE(format_listing_record(&state, 0, records[i], &entry, line, sizeof line));
      EXPECT_NE(std::string(line).find("piece " + std::to_string(i + 1)), std::string::npos);
    }
    ScriptEntry start_entry = entry_of(start[0]);
    format_listing_record(&state, 0, start[0], &start_entry, line, sizeof line);
    ASSERT_TRUE(format_listing_texts(state, out, sizeof out));
    const std::string cafe = utf8 ? "Caf\xC3\xA9" : "Cafe";
    const std::string dash = utf8 ? "\xE2\x94\x80" : "-";
    const std::string systems = utf8 ? "Syst\xC3\xA8mes" : "Systemes";
    EXPECT_EQ(std::string(out), "banner     " + cafe + " " + systems + " " + dash +
                                    " the office suite for every " +
                                    (utf8 ? "caf\xC3\xA9" : "cafe") +
                                    ", bar and restaurant,\n           v4.10.0\nstart      CAFE\n");
  }
}

}  // namespace
