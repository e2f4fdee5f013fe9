// The license on the installation screen; see license_screen.h.
#include "display/license_screen.h"

#include <stdio.h>
#include <string.h>

#include "installer/format/product_text.h"
#include "platform/console.h"

static const int FIRST_TEXT_ROW = 4;
static const int LAST_TEXT_ROW = 23;
static const int STATUS_ROW = 25;
// How long a read waits before the view looks for a new size.
static const int KEY_WAIT_MS = 100;
static const int ESC = 0x1B;

int wrap_license(const char* text, int length, int width, int* starts, int max_lines) {
  int count = 0;
  int at = 0;
  while (at < length && count < max_lines) {
    starts[count++] = at;
    int end = at;
    int blank = -1;
    while (end < length && text[end] != '\n' && end - at < width) {
      blank = text[end] == ' ' ? end : blank;
      end++;
    }
    if (end < length && text[end] == '\n') {
      at = end + 1;
      continue;
    }
    if (end < length && text[end] != ' ' && blank > at) {
      end = blank;
    }
    at = end;
    while (at < length && text[at] == ' ') {
      at++;
    }
  }
  return count;
}

LicenseKey license_key(int byte, int* state) {
  // state: 0 none, ESC after ESC, '[' or 'O' after ESC [ or ESC O, then
  // the digit of a ESC [ N ~ key.
  int so_far = *state;
  *state = 0;
  if (so_far == ESC) {
    *state = byte == '[' || byte == 'O' ? byte : 0;
    return LICENSE_NOTHING;
  }
  if (so_far == '[' || so_far == 'O') {
    switch (byte) {
      case 'A':
        return LICENSE_LINE_UP;
      case 'B':
        return LICENSE_LINE_DOWN;
      case 'H':
        return LICENSE_TOP;
      case 'F':
        return LICENSE_BOTTOM;
      default:
        *state = so_far == '[' && byte >= '1' && byte <= '6' ? byte : 0;
        return LICENSE_NOTHING;
    }
  }
  if (so_far >= '1' && so_far <= '6') {
    if (byte != '~') {
      return LICENSE_NOTHING;
    }
    static const LicenseKey NUMBERED[] = {LICENSE_TOP,    LICENSE_NOTHING, LICENSE_NOTHING,
                                          LICENSE_BOTTOM, LICENSE_PAGE_UP, LICENSE_PAGE_DOWN};
    return NUMBERED[so_far - '1'];
  }
  switch (byte) {
    case ESC:
      *state = ESC;
      return LICENSE_NOTHING;
    case 'y':
    case 'Y':
      return LICENSE_ACCEPT;
    case 'n':
    case 'N':
    case 'q':
    case 'Q':
    case 0x03:  // ^C, read as a key
    case 0x04:  // ^D
      return LICENSE_DECLINE;
    case ' ':
    case 'f':
      return LICENSE_PAGE_DOWN;
    case 'b':
      return LICENSE_PAGE_UP;
    case 'j':
    case '\r':
    case '\n':
      return LICENSE_LINE_DOWN;
    case 'k':
      return LICENSE_LINE_UP;
    case 'g':
      return LICENSE_TOP;
    case 'G':
      return LICENSE_BOTTOM;
    default:
      return LICENSE_NOTHING;
  }
}

// The lines of the text as the view wraps them, up to one a byte.
static int line_starts[LICENSE_MAX_LENGTH + 1];

// The text's rows that the terminal shows (a small one leaves some of the
// screen's rows out), from FIRST_TEXT_ROW to LAST_TEXT_ROW; their count,
// at least one.
static int text_rows[SCREEN_ROWS];

static int find_text_rows() {
  int count = 0;
  for (int row = FIRST_TEXT_ROW; row <= LAST_TEXT_ROW; row++) {
    if (console_row_shown(row)) {
      text_rows[count++] = row;
    }
  }
  if (count == 0) {
    text_rows[count++] = LAST_TEXT_ROW;
  }
  return count;
}

// The text's lines from top on, one on each row the terminal shows, each
// padded with blanks, and the status line.
static void draw_page(const char* text, int length, int lines, int top, int page, int width) {
  char blanks[SCREEN_COLUMNS];
  memset(blanks, ' ', sizeof blanks);
  for (int index = 0; index < page; index++) {
    int line = top + index;
    int shown = 0;
    console_move(1, text_rows[index]);
    if (line < lines) {
      int end = line + 1 < lines ? line_starts[line + 1] : length;
      shown = end - line_starts[line];
      while (shown > 0 && (text[line_starts[line] + shown - 1] == '\n' ||
                           text[line_starts[line] + shown - 1] == ' ')) {
        shown--;
      }
      shown = shown < width ? shown : width;
      console_write_glyphs(text + line_starts[line], static_cast<size_t>(shown));
    }
    console_write(blanks, static_cast<size_t>(SCREEN_COLUMNS - shown));
  }
  int last = top + page;
  char status[SCREEN_COLUMNS + 1];
  int used = snprintf(status, sizeof status,
                      "Accept the license? y/n  Lines %d-%d of %d: Space, b, arrows", top + 1,
                      last < lines ? last : lines, lines);
  used = used < SCREEN_COLUMNS ? used : SCREEN_COLUMNS - 1;
  memset(status + used, ' ', static_cast<size_t>(SCREEN_COLUMNS - 1 - used));
  console_move(1, STATUS_ROW);
  console_write(status, SCREEN_COLUMNS - 1);
}

LicenseAnswer ask_license(const char* text, int length) {
  if (!console_begin_keys()) {
    return LICENSE_NOT_ASKED;
  }
  int generation = -1;
  int lines = 0;
  int top = 0;
  int page = 1;
  int state = 0;
  LicenseKey key = LICENSE_NOTHING;
  while (key != LICENSE_ACCEPT && key != LICENSE_DECLINE) {
    // A new size wraps the text anew, at what the terminal shows.
    if (console_view_generation() != generation) {
      generation = console_view_generation();
      int width = console_view_columns();
      lines = wrap_license(text, length, width, line_starts, LICENSE_MAX_LENGTH + 1);
      page = find_text_rows();
      key = LICENSE_NOTHING;
    }
    int bottom = lines > page ? lines - page : 0;
    switch (key) {
      case LICENSE_LINE_DOWN:
        top++;
        break;
      case LICENSE_LINE_UP:
        top--;
        break;
      case LICENSE_PAGE_DOWN:
        top += page;
        break;
      case LICENSE_PAGE_UP:
        top -= page;
        break;
      case LICENSE_TOP:
        top = 0;
        break;
      case LICENSE_BOTTOM:
        top = bottom;
        break;
      default:
        break;
    }
    top = top > bottom ? bottom : top < 0 ? 0 : top;
    draw_page(text, length, lines, top, page, console_view_columns());
    int byte;
    do {
      byte = console_read_key(KEY_WAIT_MS);
    } while (byte == -1 && console_view_generation() == generation);
    key = byte == -2 ? LICENSE_DECLINE : byte >= 0 ? license_key(byte, &state) : LICENSE_NOTHING;
  }
  console_end_keys();
  return key == LICENSE_ACCEPT ? LICENSE_ACCEPTED : LICENSE_DECLINED;
}
