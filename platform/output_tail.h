// What is left of a command's output once it has scrolled out of the
// command area: the last lines it wrote to its terminal, as plain CP437
// text for the screen. The bytes are read as a terminal would show them on
// an 80-column line: a carriage return goes back to the line's start and
// what follows writes over it, a backspace goes back one column, a tab to
// the next multiple of eight, erase-to-end-of-line (ESC [ K) cuts the line,
// a line longer than 80 columns goes on in the next; every other escape
// sequence and control byte leaves nothing. Characters are decoded as
// UTF-8 (or, outside a UTF-8 locale, each byte as its Latin-1 character)
// and kept as CP437 has them, '?' where it has nothing. Blank lines are
// not kept.
#ifndef PLATFORM_OUTPUT_TAIL_H_
#define PLATFORM_OUTPUT_TAIL_H_

#include <stddef.h>
#include <stdint.h>

const int OUTPUT_TAIL_LINES = 10;
const int OUTPUT_TAIL_COLUMNS = 80;

struct OutputTail {
  bool utf8;
  // The lines kept, a ring: the newest at (first + count - 1) % LINES.
  char lines[OUTPUT_TAIL_LINES][OUTPUT_TAIL_COLUMNS + 1];
  int first;
  int count;
  // The line being written: its cells, how many, the column written next.
  char line[OUTPUT_TAIL_COLUMNS];
  int length;
  int column;
  // Inside an escape sequence: which kind; inside a UTF-8 sequence: the
  // code point so far and the bytes it still lacks.
  int escape;
  uint32_t code;
  int missing;
};

void output_tail_start(OutputTail* tail, bool utf8);

// Takes bytes a command wrote to its terminal.
void output_tail_feed(OutputTail* tail, const char* bytes, size_t length);

// The end of a command's output: its unfinished last line counts as a line,
// and an escape or UTF-8 sequence it left open ends.
void output_tail_end(OutputTail* tail);

// The last lines kept, oldest first, at most room of them: their count.
int output_tail_last_lines(const OutputTail& tail, int room, const char* lines[]);

#endif  // PLATFORM_OUTPUT_TAIL_H_
