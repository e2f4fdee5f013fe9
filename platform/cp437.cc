// The CP437-to-Unicode table and its UTF-8 encoder; see cp437.h.
#include "platform/cp437.h"

#include <string.h>
#include <strings.h>

// clang-format off
const uint16_t CP437_TO_UNICODE[256] = {
  0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
  0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
  0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
  0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
  0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
  0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
  0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
  0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
  0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
  0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
  0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
  0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
  0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
  0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
  0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
  0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
  0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
  0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
  0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
  0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
  0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
  0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
  0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
  0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
  0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
  0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
  0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
  0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
  0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
  0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
  0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
  0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

int cp437_to_utf8(unsigned char byte, char out[3]) {
  // Each table entry fits in 16 bits, so three bytes always suffice. The result is not
  // NUL-terminated: callers must use the returned length. Byte 0x00 maps to U+0020, so it comes
  // out as a space, not as a NUL.
  unsigned code = CP437_TO_UNICODE[byte];
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    // Two-byte form: the top five bits go in the lead byte, the low six in the next. Byte 0x82 is
    // U+00E9: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  // Three-byte form, split 4, 6 and 6 bits: byte 0xC9 is U+2554, which becomes 0xE2 0x95 0x94.
  out[0] = static_cast<char>(0xE0 | (code >> 12));
  out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (code & 0x3F));
  return 3;
}

// The stand-ins of bytes 0x00-0x1F, 0x7F and 0x80-0xFF, in that order: an
// ASCII character, or a line-drawing one with the top bit set, or SOLID.
static const unsigned char SOLID = 0x01;
#define LD(c) static_cast<unsigned char>(0x80 | (c))
// clang-format off
static const unsigned char STAND_INS[161] = {
  ' ', '?', '?', '?', LD('`'), '?', '?', LD('~'),
  '?', 'o', '?', '?', '?', '?', '?', '*',
  '>', '<', '|', '!', '?', '?', '-', '|',
  '^', 'v', '>', '<', LD('m'), '-', '^', 'v',
  '?',
  'C', 'u', 'e', 'a', 'a', 'a', 'a', 'c', 'e', 'e', 'e', 'i', 'i', 'i', 'A', 'A',
  'E', 'a', 'A', 'o', 'o', 'o', 'u', 'u', 'y', 'O', 'U', 'c', LD('}'), 'Y', 'P', 'f',
  'a', 'i', 'o', 'u', 'n', 'N', 'a', 'o', '?', '-', '-', '?', '?', '!', '<', '>',
  LD('a'), LD('a'), LD('a'), LD('x'), LD('u'), LD('u'), LD('u'), LD('k'),
  LD('k'), LD('u'), LD('x'), LD('k'), LD('j'), LD('j'), LD('j'), LD('k'),
  LD('m'), LD('v'), LD('w'), LD('t'), LD('q'), LD('n'), LD('t'), LD('t'),
  LD('m'), LD('l'), LD('v'), LD('w'), LD('t'), LD('q'), LD('n'), LD('v'),
  LD('v'), LD('w'), LD('w'), LD('m'), LD('m'), LD('l'), LD('l'), LD('n'),
  LD('n'), LD('j'), LD('l'), SOLID, '#', '#', '#', '#',
  'a', 'B', 'G', LD('{'), 'S', 's', 'u', 't', 'F', 'O', 'O', 'd', '?', 'f', 'e', 'n',
  '=', LD('g'), LD('z'), LD('y'), '?', '?', '/', '~',
  LD('f'), LD('~'), LD('~'), 'v', 'n', '2', '#', ' ',
};
// clang-format on
#undef LD

int cp437_from_unicode(uint32_t code) {
  if (code >= 0x20 && code < 0x7F) {
    return static_cast<int>(code);
  }
  // The search starts at 0x80, so a glyph held only by a control byte or by 0x7F is not found:
  // U+263A (byte 0x01) and U+2302 (byte 0x7F) both give -1.
  for (int byte = 0x80; byte < 256; byte++) {
    if (CP437_TO_UNICODE[byte] == code) {
      return byte;
    }
  }
  return -1;
}

int cp437_to_ascii(unsigned char byte) {
  unsigned char stand_in;
  if (byte >= 0x20 && byte < 0x7F) {
    return byte;
  }
  if (byte < 0x20) {
    stand_in = STAND_INS[byte];
  } else if (byte == 0x7F) {
    stand_in = STAND_INS[0x20];
  } else {
    // Entries 0x00-0x1F are the controls and 0x20 is byte 0x7F, so the upper half starts at 0x21.
    // Byte 0xC4 reads entry 0x65, LD('q'), and the result is 0x171; byte 0xFF reads 0xA0, the last
    // of the 161 entries.
    stand_in = STAND_INS[byte - 0x80 + 0x21];
  }
  // Tested by value before the top bit is looked at: SOLID has that bit clear, so it would
  // otherwise be returned as the control character 0x01.
  if (stand_in == SOLID) {
    return CP437_REVERSE_VIDEO | ' ';
  }
  if (stand_in & 0x80) {
    return CP437_LINE_DRAWING | (stand_in & 0x7F);
  }
  return stand_in;
}

char cp437_to_text(unsigned char byte) {
  int stand_in = cp437_to_ascii(byte);
  // This must come first: a solid block carries a space in its low bits and no line-drawing flag,
  // so the next test would return it as a blank.
  if (stand_in & CP437_REVERSE_VIDEO) {
    return '#';
  }
  if ((stand_in & CP437_LINE_DRAWING) == 0) {
    return static_cast<char>(stand_in);
  }
  switch (stand_in & 0x7F) {
    case 'q':
      return '-';
    case 'x':
      return '|';
    // Corners, tees and the crossing all become '+', since ASCII has no closer shape for them.
    case 'j':
    case 'k':
    case 'l':
    case 'm':
    case 'n':
    case 't':
    case 'u':
    case 'v':
    case 'w':
      return '+';
    case 'a':
      return '#';
    case '~':
      return 'o';
    // The remaining line-drawing symbols have no ASCII form here: byte 0xF8, the degree sign, is
    // LD('f') and becomes '?'.
    default:
      return '?';
  }
}

void cp437_to_plain_text(const char* text, bool utf8, char* out, size_t size) {
  size_t used = 0;
  for (; *text != '\0'; text++) {
    unsigned char byte = static_cast<unsigned char>(*text);
    // The longest piece is the four-character escape. Pieces are copied by length and carry no
    // terminator.
    char piece[5];
    int length = 1;
    piece[0] = *text;
    // Controls are caught before any glyph lookup, in both character sets: 0x1B becomes the four
    // characters \x1B, not the arrow the table gives it. Printable ASCII falls through with the
    // one-byte piece set above.
    if (byte < 0x20 || byte == 0x7F) {
      static const char HEX[] = "0123456789ABCDEF";
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = HEX[byte >> 4];
      piece[3] = HEX[byte & 15];
      length = 4;
    } else if (byte >= 0x80) {
      if (utf8) {
        length = cp437_to_utf8(byte, piece);
      } else {
        piece[0] = cp437_to_text(byte);
      }
    }
    // Equality also stops the loop, because one byte must stay free for the NUL. With size 5 and
    // "ab" written, an escape would need 2 + 4 = 6, so the text ends at "ab". Stopping, rather
    // than skipping the piece, keeps the output a prefix of the full text and never splits a UTF-8
    // sequence.
    if (used + static_cast<size_t>(length) >= size) {
      break;
    }
    memcpy(out + used, piece, static_cast<size_t>(length));
    used += static_cast<size_t>(length);
  }
  // The check above keeps used at most size - 1, given a size of at least 1.
  out[used] = '\0';
}

bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* candidates[] = {lc_all, lc_ctype, lang};
  // With no variable set, this name has no '.', so the answer is false.
  const char* name = "C";
  for (const char* candidate : candidates) {
    // An empty variable counts as unset and the next one is tried. The first non-empty one decides
    // alone, even when it names no character set.
    if (candidate != 0 && *candidate != '\0') {
      name = candidate;
      break;
    }
  }
  const char* charset = strchr(name, '.');
  if (charset == 0) {
    return false;
  }
  charset++;
  // A modifier after '@' is not part of the character set: "de_DE.utf8@euro" leaves "utf8", length
  // 4.
  size_t length = strcspn(charset, "@");
  // The length is compared as well because strncasecmp looks at the first characters only and
  // would accept "UTF-8x".
  return (length == 5 && strncasecmp(charset, "UTF-8", 5) == 0) ||
         (length == 4 && strncasecmp(charset, "UTF8", 4) == 0);
}
