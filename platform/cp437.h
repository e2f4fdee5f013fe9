// The CP437 character set of the PC text screen, as Unicode: every one of the
// 256 byte values has a glyph, control codes included (0x01 is a smiling
// face, 0x09 a circle, 0x7F a house), as the screen showed them; and their
// stand-ins on a terminal that has ASCII and line drawing alone.
#ifndef PLATFORM_CP437_H_
#define PLATFORM_CP437_H_

#include <stddef.h>
#include <stdint.h>

extern const uint16_t CP437_TO_UNICODE[256];

// Writes the UTF-8 form of the byte's glyph to out and returns its length
// (1 to 3 bytes).
int cp437_to_utf8(unsigned char byte, char out[3]);

// The byte whose glyph is the Unicode character code, for text that is not
// a control: the printable ASCII characters stand for themselves, and a
// character only a control byte shows (U+263A, the smiling face) has none;
// -1 for none.
int cp437_from_unicode(uint32_t code);

// For a terminal outside a UTF-8 locale: the byte's glyph as one ASCII
// character, alone (a close stand-in, or '?'), or flagged to be drawn from
// the terminal's line-drawing set (lines, corners, shades, a few symbols)
// or in reverse video (a solid block, as a reversed space).
const int CP437_LINE_DRAWING = 0x100;
const int CP437_REVERSE_VIDEO = 0x200;
int cp437_to_ascii(unsigned char byte);

// For plain text outside a UTF-8 locale (a log, a pipe): the same stand-in
// as one printable ASCII character, the line-drawing ones as the lines and
// corners they draw ('-', '|', '+'), a solid block as '#'.
char cp437_to_text(unsigned char byte);

// CP437 text as plain text for a terminal or a log: each glyph in UTF-8
// (when utf8) or as its ASCII stand-in (cp437_to_text), but a control byte
// (below 0x20, and 0x7F) as the escape \xNN, so that no byte of the text
// can act on a terminal. Cut to fit out (NUL-terminated, size at least 1).
void cp437_to_plain_text(const char* text, bool utf8, char* out, size_t size);

// Whether the terminal takes UTF-8, decided from the locale's name as the
// environment gives it (LC_ALL, then LC_CTYPE, then LANG; the first set and
// not empty counts; none is the C locale): its character set part, after
// the '.', names UTF-8. Read from the name alone, since a static C library
// knows no locale but C and UTF-8 and would call every name UTF-8.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

#endif  // PLATFORM_CP437_H_
