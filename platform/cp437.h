// The CP437 character set of the PC text screen, as Unicode: every one of the
// 256 byte values has a glyph, control codes included (0x01 is a smiling
// face, 0x09 a circle, 0x7F a house), as the screen showed them.
#ifndef PLATFORM_CP437_H_
#define PLATFORM_CP437_H_

#include <stdint.h>

extern const uint16_t CP437_TO_UNICODE[256];

// Writes the UTF-8 form of the byte's glyph to out and returns its length
// (1 to 3 bytes).
int cp437_to_utf8(unsigned char byte, char out[3]);

#endif  // PLATFORM_CP437_H_
