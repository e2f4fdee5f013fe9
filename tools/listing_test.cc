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

// In a UTF-8 locale a name that is printable UTF-8 is shown as itself, as
// ls and tar -t show it; what would act on the terminal, turn text around
// or hide, and bytes that are no UTF-8, stay escaped.
TEST(ListingTest, UTF8NamesShowAsThemselvesInAUTF8Locale) {
  struct Case {
    const char* name;
    const char* in_utf8;
    const char* elsewhere;
  };
  const Case cases[] = {
      {"men\xC3\xBC.txt", "men\xC3\xBC.txt", "\"men\\xC3\\xBC.txt\""},
      {"men\xC3\xBC d\xC3\xA9j\xC3\xA0 vu.txt", "\"men\xC3\xBC d\xC3\xA9j\xC3\xA0 vu.txt\"",
       "\"men\\xC3\\xBC d\\xC3\\xA9j\\xC3\\xA0 vu.txt\""},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
       "\"\\xE6\\x97\\xA5\\xE6\\x9C\\xAC.txt\""},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\"\\xF0\\x9F\\x98\\x80\""},
      {"a\xC2\x9B"
       "b",
       "\"a\\xC2\\x9Bb\"", "\"a\\xC2\\x9Bb\""},  // C1 CSI
      {"a\xE2\x80\xAE"
       "b",
       "\"a\\xE2\\x80\\xAEb\"", "\"a\\xE2\\x80\\xAEb\""},  // right-to-left override
      {"a\xC3(b", "\"a\\xC3(b\"", "\"a\\xC3(b\""},         // cut short
      {"a\xC0\xAF"
       "b",
       "\"a\\xC0\\xAFb\"", "\"a\\xC0\\xAFb\""},                           // overlong
      {"a\xED\xA0\x80", "\"a\\xED\\xA0\\x80\"", "\"a\\xED\\xA0\\x80\""},  // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elsewhere);
    char out[QUOTED_NAME_SIZE * 2];
    quote_name_into(c.name, out, sizeof out, true);
    EXPECT_STREQ(out, c.in_utf8);
    quote_name_into(c.name, out, sizeof out, false);
    EXPECT_STREQ(out, c.elsewhere);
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
