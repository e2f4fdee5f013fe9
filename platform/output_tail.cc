// A command's last lines as a terminal shows them; see output_tail.h.
#include "platform/output_tail.h"

#include <string.h>

#include "platform/cp437.h"

// Where the reader stands in an escape sequence.
enum Escape {
  ESCAPE_NONE,
  ESCAPE_START,         // after ESC
  ESCAPE_INTERMEDIATE,  // ESC and bytes 0x20-0x2F: ends at the next byte
  ESCAPE_CONTROL,       // ESC [: parameters up to a final byte 0x40-0x7E
  ESCAPE_STRING,        // ESC ], P, X, ^ or _: up to BEL or ESC backslash
  ESCAPE_STRING_END,    // ESC inside a string
};

static const char ESC = 0x1B;
static const int TAB_WIDTH = 8;

void output_tail_start(OutputTail* tail, bool utf8) {
  memset(tail, 0, sizeof *tail);
  tail->utf8 = utf8;
}

static void end_line(OutputTail* tail) {
  int length = tail->length;
  while (length > 0 && tail->line[length - 1] == ' ') {
    length--;
  }
  if (length > 0) {
    int slot = (tail->first + tail->count) % OUTPUT_TAIL_LINES;
    if (tail->count == OUTPUT_TAIL_LINES) {
      tail->first = (tail->first + 1) % OUTPUT_TAIL_LINES;
    } else {
      tail->count++;
    }
    memcpy(tail->lines[slot], tail->line, static_cast<size_t>(length));
    tail->lines[slot][length] = '\0';
  }
  tail->length = 0;
  tail->column = 0;
}

// Writes one cell at the column, a line that is full going on in the next.
static void put_cell(OutputTail* tail, char cell) {
  if (tail->column == OUTPUT_TAIL_COLUMNS) {
    end_line(tail);
  }
  while (tail->length < tail->column) {
    tail->line[tail->length++] = ' ';
  }
  tail->line[tail->column++] = cell;
  tail->length = tail->column > tail->length ? tail->column : tail->length;
}

// A character decoded: CP437's own, '?' where it has none; C1 controls
// leave nothing.
static void put_character(OutputTail* tail, uint32_t code) {
  if (code >= 0x80 && code < 0xA0) {
    return;
  }
  int byte = cp437_from_unicode(code);
  put_cell(tail, static_cast<char>(byte >= 0 ? byte : '?'));
}

static void put_control(OutputTail* tail, unsigned char byte) {
  switch (byte) {
    case '\n':
      end_line(tail);
      break;
    case '\r':
      tail->column = 0;
      break;
    case '\b':
      tail->column = tail->column > 0 ? tail->column - 1 : 0;
      break;
    case '\t': {
      int next = (tail->column / TAB_WIDTH + 1) * TAB_WIDTH;
      tail->column = next < OUTPUT_TAIL_COLUMNS ? next : OUTPUT_TAIL_COLUMNS - 1;
      break;
    }
    case ESC:
      tail->escape = ESCAPE_START;
      break;
    default:
      break;
  }
}

// A byte inside an escape sequence; ESC [ K (and ESC [ 0 K) cuts the line at
// the column.
static void take_escape_byte(OutputTail* tail, unsigned char byte) {
  switch (tail->escape) {
    case ESCAPE_START:
      if (byte == '[') {
        tail->escape = ESCAPE_CONTROL;
        tail->code = 0;
      } else if (strchr("]PX^_", byte) != 0 && byte != '\0') {
        tail->escape = ESCAPE_STRING;
      } else if (byte >= 0x20 && byte <= 0x2F) {
        tail->escape = ESCAPE_INTERMEDIATE;
      } else {
        tail->escape = ESCAPE_NONE;
      }
      break;
    case ESCAPE_INTERMEDIATE:
      tail->escape = byte >= 0x20 && byte <= 0x2F ? ESCAPE_INTERMEDIATE : ESCAPE_NONE;
      break;
    case ESCAPE_CONTROL:
      if (byte >= 0x40 && byte <= 0x7E) {
        if (byte == 'K' && tail->code == 0 && tail->length > tail->column) {
          tail->length = tail->column;
        }
        tail->escape = ESCAPE_NONE;
      } else if (byte != '0') {
        // Any parameter but 0 makes K erase something other than the end.
        tail->code = 1;
      }
      break;
    case ESCAPE_STRING:
      tail->escape = byte == 0x07 ? ESCAPE_NONE : byte == ESC ? ESCAPE_STRING_END : ESCAPE_STRING;
      break;
    case ESCAPE_STRING_END:
      tail->escape = byte == '\\' ? ESCAPE_NONE : ESCAPE_STRING;
      break;
    default:
      tail->escape = ESCAPE_NONE;
      break;
  }
}

// A byte of a UTF-8 text: a sequence cut short or malformed stands as '?'.
static void take_utf8_byte(OutputTail* tail, unsigned char byte) {
  if (tail->missing > 0) {
    if ((byte & 0xC0) == 0x80) {
      tail->code = (tail->code << 6) | (byte & 0x3F);
      if (--tail->missing == 0) {
        put_character(tail, tail->code);
      }
      return;
    }
    tail->missing = 0;
    put_cell(tail, '?');
  }
  if (byte < 0x80) {
    put_character(tail, byte);
  } else if ((byte & 0xE0) == 0xC0) {
    tail->code = byte & 0x1F;
    tail->missing = 1;
  } else if ((byte & 0xF0) == 0xE0) {
    tail->code = byte & 0x0F;
    tail->missing = 2;
  } else if ((byte & 0xF8) == 0xF0) {
    tail->code = byte & 0x07;
    tail->missing = 3;
  } else {
    put_cell(tail, '?');
  }
}

void output_tail_feed(OutputTail* tail, const char* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (tail->escape != ESCAPE_NONE) {
      take_escape_byte(tail, byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      if (tail->missing > 0) {
        tail->missing = 0;
        put_cell(tail, '?');
      }
      put_control(tail, byte);
    } else if (tail->utf8) {
      take_utf8_byte(tail, byte);
    } else {
      put_character(tail, byte);
    }
  }
}

void output_tail_end(OutputTail* tail) {
  if (tail->missing > 0) {
    put_cell(tail, '?');
  }
  tail->missing = 0;
  tail->escape = ESCAPE_NONE;
  end_line(tail);
}

int output_tail_last_lines(const OutputTail& tail, int room, const char* lines[]) {
  int shown = tail.count < room ? tail.count : room;
  for (int i = 0; i < shown; i++) {
    lines[i] = tail.lines[(tail.first + tail.count - shown + i) % OUTPUT_TAIL_LINES];
  }
  return shown;
}
