// Tests of the CP437 glyphs as a terminal outside a UTF-8 locale receives
// them: one printable ASCII character each, the frame's lines and shades
// from the line-drawing set, the solid block in reverse video.
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Cp437ToAsciiTest, EveryByteHasOnePrintableStandIn) {
  for (int byte = 0; byte < 256; byte++) {
    int stand_in = cp437_to_ascii(static_cast<unsigned char>(byte));
    int character = stand_in & 0x7F;
    EXPECT_GE(character, 0x20) << byte;
    EXPECT_LT(character, 0x7F) << byte;
    // An unflagged character may be any printable one, but a flagged one must lie in 0x60-0x7E,
    // where the line-drawing set has its symbols.
    if (stand_in & CP437_LINE_DRAWING) {
      EXPECT_GE(character, 0x60) << byte << ": outside the line-drawing set's letters";
    }
    if (byte >= 0x20 && byte < 0x7F) {
      EXPECT_EQ(stand_in, byte) << "ASCII stands for itself";
    }
  }
}

TEST(Cp437ToAsciiTest, TheFrameAndTheBar) {
  struct Case {
    unsigned char byte;
    int stand_in;
  };
  const Case cases[] = {
      {0xC4, CP437_LINE_DRAWING | 'q'},  // horizontal line
      {0xB3, CP437_LINE_DRAWING | 'x'},  // vertical line
      {0xDA, CP437_LINE_DRAWING | 'l'},
      {0xBF, CP437_LINE_DRAWING | 'k'},
      {0xC0, CP437_LINE_DRAWING | 'm'},
      {0xD9, CP437_LINE_DRAWING | 'j'},
      {0xCD, CP437_LINE_DRAWING | 'q'},  // double lines as single ones
      {0xC9, CP437_LINE_DRAWING | 'l'},
      {0xB1, CP437_LINE_DRAWING | 'a'},   // the track
      {0xDB, CP437_REVERSE_VIDEO | ' '},  // the bar
      {0x80, 'C'},
      {0x81, 'u'},
      {0xA5, 'N'},
      {0xFF, ' '},
      {0x00, ' '},
      {0x7F, '?'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp437_to_ascii(c.byte), c.stand_in) << static_cast<int>(c.byte);
  }
}

TEST(Cp437ToTextTest, PlainAsciiForLogs) {
  for (int byte = 0; byte < 256; byte++) {
    char text = cp437_to_text(static_cast<unsigned char>(byte));
    // Where char is signed, a value of 0x80 or more is negative and fails this check; where it is
    // unsigned, the next one catches it.
    EXPECT_GE(text, 0x20) << byte;
    EXPECT_LT(text, 0x7F) << byte;
  }
  // The range checks alone would pass a line-drawing letter left untranslated, such as 'q' for
  // 0xC4, so one byte of each main kind is checked by value.
  EXPECT_EQ(cp437_to_text(0xC4), '-');
  EXPECT_EQ(cp437_to_text(0xB3), '|');
  EXPECT_EQ(cp437_to_text(0xD9), '+');
  EXPECT_EQ(cp437_to_text(0xDB), '#');
  EXPECT_EQ(cp437_to_text(0x81), 'u');
  EXPECT_EQ(cp437_to_text('A'), 'A');
}

TEST(LocaleIsUtf8Test, TheFirstLocaleVariableSetNamesTheCharacterSet) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  };
  // The order of the variables is tested both ways: "C" in LC_ALL and ISO-8859-1 in LC_CTYPE each
  // win over a UTF-8 LANG, while empty strings are passed over. "UTF-16" and "UTF-8x" are near
  // misses, both six characters long.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},      {"C", nullptr, "en_US.UTF-8", false},
      {"POSIX", nullptr, nullptr, false},      {"C.UTF-8", nullptr, nullptr, true},
      {nullptr, nullptr, "en_US.UTF-8", true}, {nullptr, nullptr, "de_DE.utf8@euro", true},
      {"", "", "sv_SE.UTF-8", true},           {"", "fr_FR.ISO-8859-1", "en_US.UTF-8", false},
      {nullptr, "en_US", nullptr, false},      {nullptr, nullptr, "en_US.UTF-16", false},
      {nullptr, nullptr, "xx.UTF-8x", false},
  };
  for (const Case& c : cases) {
    // A std::string cannot be built from a null pointer, so an unset variable is traced as "-".
    SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + " " + (c.lc_ctype ? c.lc_ctype : "-") +
                 " " + (c.lang ? c.lang : "-"));
    EXPECT_EQ(locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8);
  }
}

TEST(Cp437PlainTextTest, GlyphsAsTheLocaleTakesThemAndControlBytesEscaped) {
  struct Case {
    const char* text;
    bool utf8;
    size_t size;
    const char* plain;
  };
  // The sizes of the cut cases are one byte short of a fit: 'a' and the two bytes of byte 0x82
  // need 3 plus the NUL, so size 3 keeps only "a". Size 1 has room for the NUL alone.
  const Case cases[] = {
      {"Caf\x82 Systems", true, 64, "Caf\xC3\xA9 Systems"},
      {"Caf\x82 Systems", false, 64, "Cafe Systems"},
      {"\xC9\xCD\xBB", true, 64, "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"},
      {"\xC9\xCD\xBB", false, 64, "+-+"},
      {"\x1B]0;PWN\x07\x1B[2J", true, 64, "\\x1B]0;PWN\\x07\\x1B[2J"},
      {"tab\there\x7F", false, 64, "tab\\x09here\\x7F"},
      // Cut where a whole piece no longer fits, never inside one.
      {"ab\x1B", true, 5, "ab"},
      {"a\x82", true, 3, "a"},
      {"", true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The buffer has exactly the size passed and starts without a zero byte, so a terminator must
    // come from the function itself.
    std::vector<char> out(c.size, 'X');
    cp437_to_plain_text(c.text, c.utf8, out.data(), out.size());
    EXPECT_STREQ(out.data(), c.plain);
  }
}

// Each glyph above ASCII is found again from its character; characters
// that only controls show, or that CP437 lacks, have no byte.
TEST(Cp437FromUnicodeTest, FindsEachGlyphsByte) {
  // As the search returns the lowest matching byte, this round trip also proves that no two bytes
  // from 0x80 up share a character.
  for (int byte = 0x80; byte < 256; byte++) {
    EXPECT_EQ(cp437_from_unicode(CP437_TO_UNICODE[byte]), byte) << byte;
  }
  EXPECT_EQ(cp437_from_unicode('A'), 'A');
  EXPECT_EQ(cp437_from_unicode(0x263A), -1) << "the smiling face is byte 1, a control";
  EXPECT_EQ(cp437_from_unicode(0x20AC), -1) << "no euro sign";
  // A line feed is below the printable range and no upper glyph has its code, so it is not taken
  // for byte 0x0A.
  EXPECT_EQ(cp437_from_unicode('\n'), -1);
}

}  // namespace
