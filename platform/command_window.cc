// A command's output interpreted into cells, as a terminal would; see
// command_window.h.
#include "platform/command_window.h"

#include <stdio.h>
#include <string.h>

#include "platform/cp437.h"

// The parser's state is kept in window->state between bytes, so a sequence cut in two by the end
// of one feed goes on in the next. STATE_GROUND is 0, so the memset in command_window_start leaves
// the parser there.
enum ParserState {
  STATE_GROUND,
  STATE_ESCAPE,         // after ESC
  STATE_DESIGNATE,      // ESC ( or ESC ): the set's final byte next
  STATE_INTERMEDIATE,   // ESC and another byte 0x20-0x2F: ends at a final byte
  STATE_CONTROL,        // ESC [: parameters up to a final byte 0x40-0x7E
  STATE_STRING,         // ESC ], P, X, ^ or _: up to BEL or ESC backslash
  STATE_STRING_ESCAPE,  // ESC inside a string
};

static const unsigned char ESC = 0x1B;
static const int TAB_WIDTH = 8;
// Parameters are held at this after each digit, so value * 10 + 9 reaches at most 99999, and a
// cursor position plus a parameter cannot overflow an int.
static const int MAX_PARAMETER = 9999;

// The DEC line-drawing set's characters 0x60-0x7E, as CP437 has them.
static const unsigned char LINE_DRAWING[31] = {
    0x04, 0xB1, '?',  '?',  '?',  '?',  0xF8, 0xF1, '?',  '?',  0xD9, 0xBF, 0xDA, 0xC0, 0xC5, 0xC4,
    0xC4, 0xC4, 0xC4, 0xC4, 0xC3, 0xB4, 0xC1, 0xC2, 0xB3, 0xF3, 0xF2, 0xE3, '!',  0x9C, 0xFA};

// Both ends are inclusive, and last < first does nothing; take_size relies on that when a row gets
// no wider. Blanked cells take attribute 0, whatever the cursor's attribute is.
static void blank(CommandWindow* window, int row, int first, int last) {
  if (last >= first) {
    memset(&window->cells[row][first], ' ', static_cast<size_t>(last - first + 1));
    memset(&window->attributes[row][first], 0, static_cast<size_t>(last - first + 1));
  }
}

static void copy_row(CommandWindow* window, int to, int from) {
  memcpy(window->cells[to], window->cells[from], WINDOW_MAX_COLUMNS);
  memcpy(window->attributes[to], window->attributes[from], WINDOW_MAX_COLUMNS);
}

// Rows top to bottom move up by count (down when count is negative),
// blank rows coming in.
static void scroll(CommandWindow* window, int top, int bottom, int count) {
  // A count beyond the region's height is cut to it, which blanks the whole region and keeps the
  // row numbers below inside it.
  int height = bottom - top + 1;
  if (count > height || -count > height) {
    count = count > 0 ? height : -height;
  }
  if (count > 0) {
    // With top 2, bottom 5 and count 1, rows 3 to 5 are copied to 2 to 4 and row 5 is blanked.
    // Going downwards reads each row before it is overwritten.
    for (int row = top; row + count <= bottom; row++) {
      copy_row(window, row, row + count);
    }
    for (int row = bottom - count + 1; row <= bottom; row++) {
      blank(window, row, 0, window->columns - 1);
    }
  } else if (count < 0) {
    // Here row + count lies above row, so the copy goes from the bottom up, or a source row would
    // be overwritten before it is read. With top 2, bottom 5 and count -2, row 5 takes row 3, row
    // 4 takes row 2, and rows 2 and 3 are blanked.
    for (int row = bottom; row + count >= top; row--) {
      copy_row(window, row, row + count);
    }
    for (int row = top; row < top - count; row++) {
      blank(window, row, 0, window->columns - 1);
    }
  }
}

static void reset_tab_stops(CommandWindow* window) {
  // Stops are set over the whole storage width, not just the present columns, so a window that
  // widens later has them too: 8, 16, 24 and on. Column 0 is no stop; put_tab treats it as one
  // itself when going back.
  for (int column = 0; column < WINDOW_MAX_COLUMNS; column++) {
    window->tab_stop[column] = column % TAB_WIDTH == 0 && column > 0;
  }
}

// Needs window->rows to be set already, since the scroll region is made from it. The cells stay as
// they are; full_reset blanks them itself.
static void reset_modes(CommandWindow* window) {
  window->top = 0;
  window->bottom = window->rows - 1;
  window->autowrap = true;
  window->insert_mode = false;
  window->cursor_visible = true;
  window->wrap_pending = false;
  memset(&window->cursor, 0, sizeof window->cursor);
  window->saved = window->cursor;
  window->remembered_count = 0;
  reset_tab_stops(window);
}

// The rows and columns given are not clamped here as they are on a resize: they must already be
// within WINDOW_MAX_ROWS and WINDOW_MAX_COLUMNS. A null cells or attributes leaves that part
// blank. The cursor starts at the top left, over whatever was copied in.
void command_window_start(CommandWindow* window, int rows, int columns, bool utf8,
                          const unsigned char (*cells)[WINDOW_MAX_COLUMNS],
                          const unsigned char (*attributes)[WINDOW_MAX_COLUMNS]) {
  memset(window, 0, sizeof *window);
  window->rows = window->window_rows = window->full_rows = rows;
  window->columns = window->window_columns = window->full_columns = columns;
  window->utf8 = utf8;
  // A blank cell is a space with attribute 0, so the zero fill above does for the attributes but
  // not for the cells.
  memset(window->cells, ' ', sizeof window->cells);
  for (int row = 0; row < rows && cells != 0; row++) {
    memcpy(window->cells[row], cells[row], static_cast<size_t>(columns));
  }
  for (int row = 0; row < rows && attributes != 0; row++) {
    memcpy(window->attributes[row], attributes[row], static_cast<size_t>(columns));
  }
  // A repeat sequence (CSI b) that comes before any character then writes spaces.
  window->last_glyph = ' ';
  reset_modes(window);
}

static int clamp(int value, int low, int high) {
  return value < low ? low : value > high ? high : value;
}

// Takes a new size for the screen in use: what fits is kept, and what
// comes in anew is blank.
static void take_size(CommandWindow* window, int rows, int columns) {
  rows = clamp(rows, 1, WINDOW_MAX_ROWS);
  columns = clamp(columns, 1, WINDOW_MAX_COLUMNS);
  for (int row = 0; row < rows; row++) {
    // The old size is still needed here, so it is replaced only below. Going from 10 by 80 to 12
    // by 100, rows 0 to 9 are blanked from column 80 to 99 and rows 10 and 11 from column 0.
    // Without this, cells left over from an earlier, larger size would show again.
    blank(window, row, row < window->rows ? window->columns : 0, columns - 1);
  }
  window->rows = rows;
  window->columns = columns;
  // A scroll region set for the old size may not fit the new one, so it goes back to the whole
  // screen.
  window->top = 0;
  window->bottom = rows - 1;
  window->cursor.row = clamp(window->cursor.row, 0, rows - 1);
  window->cursor.column = clamp(window->cursor.column, 0, columns - 1);
  window->wrap_pending = false;
}

// Both sizes are kept all the time, but just the one for the screen in use is applied. This
// function and command_window_resize test opposite states of alternate, so calling both, as
// follow_view does, resizes the current screen once.
void command_window_set_full_size(CommandWindow* window, int rows, int columns) {
  window->full_rows = clamp(rows, 1, WINDOW_MAX_ROWS);
  window->full_columns = clamp(columns, 1, WINDOW_MAX_COLUMNS);
  if (window->alternate) {
    take_size(window, window->full_rows, window->full_columns);
  }
}

void command_window_resize(CommandWindow* window, int rows, int columns) {
  window->window_rows = clamp(rows, 1, WINDOW_MAX_ROWS);
  window->window_columns = clamp(columns, 1, WINDOW_MAX_COLUMNS);
  // While the alternate screen is in use the new size is only noted; set_alternate applies it on
  // the way back.
  if (!window->alternate) {
    take_size(window, window->window_rows, window->window_columns);
  }
}

static void set_alternate(CommandWindow* window, bool on) {
  // Switching to the screen already in use must do nothing: a second switch on would copy the
  // alternate screen over the saved main one.
  if (on == window->alternate) {
    return;
  }
  window->alternate = on;
  if (on) {
    // The main screen is saved before take_size, which blanks cells and moves the cursor to fit
    // the full size.
    memcpy(window->main_cells, window->cells, sizeof window->cells);
    memcpy(window->main_attributes, window->attributes, sizeof window->attributes);
    window->main_cursor = window->cursor;
    take_size(window, window->full_rows, window->full_columns);
    for (int row = 0; row < window->rows; row++) {
      blank(window, row, 0, window->columns - 1);
    }
  } else {
    memcpy(window->cells, window->main_cells, sizeof window->cells);
    memcpy(window->attributes, window->main_attributes, sizeof window->attributes);
    window->cursor = window->main_cursor;
    // The window's size may have changed while the alternate screen was up, so the noted size is
    // used, not the one from before. take_size then gets the size already set: it pulls the
    // restored cursor inside and resets the scroll region.
    window->rows = window->window_rows;
    window->columns = window->window_columns;
    take_size(window, window->rows, window->columns);
  }
}

// Appends to what is waiting in window->reply, which relay_output writes to the command after each
// feed. Formats that use fewer than two numbers ignore the rest.
static void reply(CommandWindow* window, const char* format, int first, int second) {
  int room = WINDOW_REPLY_SIZE - window->reply_length;
  int length = snprintf(window->reply + window->reply_length, static_cast<size_t>(room), format,
                        first, second);
  // snprintf returns the length the whole text needs, without its terminator. A reply that does
  // not fit is dropped whole, as reply_length does not move: with 8 bytes of room, the 8
  // characters of ESC [24;80R are not sent.
  if (length > 0 && length < room) {
    window->reply_length += length;
  }
}

// Takes back a cursor saved earlier, kept inside the window, which may
// have shrunk since.
static void restore_cursor(CommandWindow* window, const WindowCursor& saved) {
  // The whole cursor comes back, with its attribute, character sets and origin mode, not just its
  // position.
  window->cursor = saved;
  window->cursor.row = clamp(saved.row, 0, window->rows - 1);
  window->cursor.column = clamp(saved.column, 0, window->columns - 1);
  window->wrap_pending = false;
}

static void line_feed(CommandWindow* window) {
  window->wrap_pending = false;
  // Only the last row of the scroll region scrolls. With a region of rows 0 to 4 in a window of
  // 10, a line feed on row 4 scrolls the region, while one on row 9 leaves the cursor where it is.
  // The column is kept.
  if (window->cursor.row == window->bottom) {
    scroll(window, window->top, window->bottom, 1);
  } else if (window->cursor.row < window->rows - 1) {
    window->cursor.row++;
  }
}

static void reverse_line_feed(CommandWindow* window) {
  window->wrap_pending = false;
  if (window->cursor.row == window->top) {
    scroll(window, window->top, window->bottom, -1);
  } else if (window->cursor.row > 0) {
    window->cursor.row--;
  }
}

static void put_glyph(CommandWindow* window, unsigned char glyph) {
  WindowCursor& cursor = window->cursor;
  // The wrap is put off until the next glyph. In 80 columns the 80th glyph goes into column 79 and
  // the cursor stays there; the 81st first moves to column 0 of the next row. A line that fills
  // the row exactly and then ends in CR LF thus leaves no empty row after it.
  if (window->wrap_pending) {
    cursor.column = 0;
    line_feed(window);
  }
  // These pointers are taken after the wrap above, which may have changed the cursor's row.
  unsigned char* row = window->cells[cursor.row];
  unsigned char* attributes = window->attributes[cursor.row];
  if (window->insert_mode) {
    // The cells from the cursor on move right by one, and the last cell of the row is lost.
    size_t moved = static_cast<size_t>(window->columns - cursor.column - 1);
    memmove(row + cursor.column + 1, row + cursor.column, moved);
    memmove(attributes + cursor.column + 1, attributes + cursor.column, moved);
  }
  row[cursor.column] = glyph;
  attributes[cursor.column] = cursor.attribute;
  window->last_glyph = glyph;
  if (cursor.column < window->columns - 1) {
    cursor.column++;
  } else {
    // Without autowrap nothing is pending, and further glyphs overwrite the last column.
    window->wrap_pending = window->autowrap;
  }
}

// Whether a character takes two cells, or none (one that combines with
// the character before it, or has no width): the main ranges of each.
static bool is_wide(uint32_t code) {
  return (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
         (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
         (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
         (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x1F300 && code <= 0x1FAFF) ||
         (code >= 0x20000 && code <= 0x3FFFD);
}

static bool is_zero_width(uint32_t code) {
  // The last range, 0x80 to 0x9F, holds the C1 control codes: as characters of no width they are
  // dropped by put_character rather than drawn as '?'.
  return (code >= 0x0300 && code <= 0x036F) || (code >= 0x1AB0 && code <= 0x1AFF) ||
         (code >= 0x1DC0 && code <= 0x1DFF) || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x20D0 && code <= 0x20FF) || (code >= 0xFE00 && code <= 0xFE0F) ||
         (code >= 0xFE20 && code <= 0xFE2F) || (code >= 0x80 && code < 0xA0);
}

static void put_character(CommandWindow* window, uint32_t code) {
  const WindowCursor& cursor = window->cursor;
  // The range test also keeps the index within LINE_DRAWING's 31 entries, 0 to 30. cursor.shift
  // chooses between the two sets that ESC ( and ESC ) designate.
  if (code >= 0x60 && code <= 0x7E && cursor.line_drawing[cursor.shift]) {
    put_glyph(window, LINE_DRAWING[code - 0x60]);
    return;
  }
  if (is_zero_width(code)) {
    return;
  }
  if (is_wide(code)) {
    if (window->columns < 2) {
      return;
    }
    if (cursor.column == window->columns - 1 && window->autowrap) {
      put_glyph(window, ' ');
    }
    // A wide character has no CP437 glyph, but it takes its two cells all the same, so that the
    // cursor stays in the column the command reckons with.
    put_glyph(window, '?');
    put_glyph(window, '?');
    return;
  }
  int glyph = cp437_from_unicode(code);
  put_glyph(window, static_cast<unsigned char>(glyph >= 0 ? glyph : '?'));
}

static void put_tab(CommandWindow* window, int count) {
  WindowCursor& cursor = window->cursor;
  // A positive count goes forward that many stops, up to the last column: from column 3, a count
  // of 1 ends at 8. A negative one goes back, with column 0 counting as a stop: from column 10, -1
  // ends at 8, and from 8 at 0. No cell is changed.
  while (count > 0 && cursor.column < window->columns - 1) {
    cursor.column++;
    count -= window->tab_stop[cursor.column] ? 1 : 0;
  }
  while (count < 0 && cursor.column > 0) {
    cursor.column--;
    count += window->tab_stop[cursor.column] || cursor.column == 0 ? 1 : 0;
  }
}

static void execute_control(CommandWindow* window, unsigned char byte) {
  WindowCursor& cursor = window->cursor;
  switch (byte) {
    case '\a':
      window->bells++;
      break;
    case '\b':
      window->wrap_pending = false;
      cursor.column -= cursor.column > 0 ? 1 : 0;
      break;
    case '\t':
      window->wrap_pending = false;
      put_tab(window, 1);
      break;
    case '\n':
    case '\v':
    case '\f':
      line_feed(window);
      break;
    case '\r':
      window->wrap_pending = false;
      cursor.column = 0;
      break;
    case 0x0E:  // SO
      // Selects the set designated by ESC ), and SI the one designated by ESC (; the choice is
      // part of the cursor, so it is saved and restored with it.
      cursor.shift = 1;
      break;
    case 0x0F:  // SI
      cursor.shift = 0;
      break;
    default:
      break;
  }
}

// Parameter i, or otherwise when it is missing or 0.
static int parameter(const CommandWindow* window, int i, int otherwise) {
  // A 0 counts as missing, so CSI 0 A moves one row like CSI A. Sequences in which 0 has a meaning
  // of its own, such as J and K, use raw in execute_sequence instead.
  int value = i < window->parameter_count ? window->parameters[i] : 0;
  return value > 0 ? value : otherwise;
}

// Moves the cursor to a row and column of the window (of the scroll
// region in origin mode), kept inside it.
static void move_to(CommandWindow* window, int row, int column) {
  // In origin mode row 0 is the top of the scroll region, and the cursor cannot leave the region.
  // With a region of rows 5 to 9, row 0 becomes 5 and row 20 becomes 9.
  int top = window->cursor.origin_mode ? window->top : 0;
  int bottom = window->cursor.origin_mode ? window->bottom : window->rows - 1;
  window->cursor.row = clamp(row + top, top, bottom);
  window->cursor.column = clamp(column, 0, window->columns - 1);
  window->wrap_pending = false;
}

// Moves the cursor up or down within the scroll region when it starts
// inside it, else within the window.
static void move_rows(CommandWindow* window, int count) {
  WindowCursor& cursor = window->cursor;
  bool inside = cursor.row >= window->top && cursor.row <= window->bottom;
  int top = inside ? window->top : 0;
  int bottom = inside ? window->bottom : window->rows - 1;
  cursor.row = clamp(cursor.row + count, top, bottom);
  window->wrap_pending = false;
}

static void erase_display(CommandWindow* window, int how) {
  const WindowCursor& cursor = window->cursor;
  // With 24 rows and the cursor on row 10, 0 blanks the rest of row 10 and rows 11 to 23, 1 blanks
  // rows 0 to 9 and row 10 up to and including the cursor, and 2 blanks everything. The cursor
  // does not move.
  int first = how == 0 ? cursor.row + 1 : 0;
  int last = how == 1 ? cursor.row - 1 : window->rows - 1;
  if (how == 0) {
    blank(window, cursor.row, cursor.column, window->columns - 1);
  } else if (how == 1) {
    blank(window, cursor.row, 0, cursor.column);
  } else if (how != 2) {
    return;
  }
  for (int row = first; row <= last; row++) {
    blank(window, row, 0, window->columns - 1);
  }
}

static void erase_line(CommandWindow* window, int how) {
  const WindowCursor& cursor = window->cursor;
  blank(window, cursor.row, how == 0 ? cursor.column : 0,
        how == 1 ? cursor.column : window->columns - 1);
}

// Inserts (count > 0) or deletes blank cells at the cursor, the rest of the
// row moving right or left.
static void shift_cells(CommandWindow* window, int count) {
  const WindowCursor& cursor = window->cursor;
  int room = window->columns - cursor.column;
  // The count is held to the cells from the cursor to the end of the row, which keeps the sizes
  // below from going negative. With 80 columns and the cursor at 70, a count of 3 moves 7 cells
  // and blanks 70 to 72; -3 moves 7 cells back and blanks 77 to 79.
  count = count > room ? room : count < -room ? -room : count;
  unsigned char* cells = window->cells[cursor.row] + cursor.column;
  unsigned char* attributes = window->attributes[cursor.row] + cursor.column;
  if (count > 0) {
    memmove(cells + count, cells, static_cast<size_t>(room - count));
    memmove(attributes + count, attributes, static_cast<size_t>(room - count));
    blank(window, cursor.row, cursor.column, cursor.column + count - 1);
  } else {
    memmove(cells, cells - count, static_cast<size_t>(room + count));
    memmove(attributes, attributes - count, static_cast<size_t>(room + count));
    blank(window, cursor.row, window->columns + count, window->columns - 1);
  }
}

static void set_rendition(CommandWindow* window) {
  unsigned char& attribute = window->cursor.attribute;
  // CSI m without parameters means the same as CSI 0 m, so one pass is made with value 0.
  int count = window->parameter_count > 0 ? window->parameter_count : 1;
  for (int i = 0; i < count; i++) {
    int value = i < window->parameter_count ? window->parameters[i] : 0;
    if (value == 0) {
      attribute = 0;
    } else if (value == 7) {
      attribute |= WINDOW_REVERSE;
    } else if (value == 27) {
      attribute &= static_cast<unsigned char>(~WINDOW_REVERSE);
    } else if (value == 38 || value == 48 || value == 58) {
      // An extended colour: 5 and an index, or 2 and three components.
      int kind = i + 1 < window->parameter_count ? window->parameters[i + 1] : 0;
      // The colour's own numbers are skipped, or they would be taken as renditions: the 7 in
      // 38;5;7 would turn reverse on. The loop's i++ steps past the last of them.
      i += kind == 5 ? 2 : kind == 2 ? 4 : 1;
    }
  }
}

static bool remembered(const CommandWindow* window, int mode) {
  for (int i = 0; i < window->remembered_count; i++) {
    if (window->remembered_modes[i] == mode) {
      return true;
    }
  }
  return false;
}

static void remember_mode(CommandWindow* window, int mode, bool on) {
  for (int i = 0; i < window->remembered_count; i++) {
    if (window->remembered_modes[i] == mode) {
      if (!on) {
        // The last entry fills the gap, so the list has no order to rely on.
        window->remembered_modes[i] = window->remembered_modes[--window->remembered_count];
      }
      return;
    }
  }
  // Once the list is full a further mode is not noted, and mode_state reports it as reset.
  if (on && window->remembered_count < WINDOW_REMEMBERED_MODES) {
    window->remembered_modes[window->remembered_count++] = mode;
  }
}

static void set_private_mode(CommandWindow* window, int mode, bool on) {
  switch (mode) {
    case 6:
      window->cursor.origin_mode = on;
      // Changing origin mode homes the cursor: to the top of the scroll region when it goes on, to
      // the top of the window when it goes off.
      move_to(window, 0, 0);
      break;
    case 7:
      window->autowrap = on;
      window->wrap_pending = false;
      break;
    case 25:
      window->cursor_visible = on;
      break;
    case 1049:
      if (on) {
        // The cursor is saved while the main screen is still in use, and on the way back it is
        // restored after set_alternate has brought back the main size, so it is clamped to the
        // right one. Modes 47 and 1047 leave window->saved alone.
        window->saved = window->cursor;
        set_alternate(window, true);
      } else {
        set_alternate(window, false);
        restore_cursor(window, window->saved);
      }
      break;
    case 47:
    case 1047:
      set_alternate(window, on);
      break;
    default:
      // A mode with no effect in this switch is still noted, so that a command which sets it and
      // then asks gets the answer it expects.
      remember_mode(window, mode, on);
      break;
  }
}

// Whether a mode is set, for DECRQM: 1 set, 2 reset.
static int mode_state(const CommandWindow* window, int mode, bool private_mode) {
  bool on;
  if (!private_mode) {
    on = mode == 4 && window->insert_mode;
  } else if (mode == 6) {
    on = window->cursor.origin_mode;
  } else if (mode == 7) {
    on = window->autowrap;
  } else if (mode == 25) {
    on = window->cursor_visible;
  } else if (mode == 47 || mode == 1047 || mode == 1049) {
    on = window->alternate;
  } else {
    // A mode never seen is answered as reset, not as unknown.
    on = remembered(window, mode);
  }
  return on ? 1 : 2;
}

static void full_reset(CommandWindow* window) {
  // The main screen comes back first, so that the blanking and the new scroll region apply to its
  // size and not to the alternate screen's.
  set_alternate(window, false);
  for (int row = 0; row < window->rows; row++) {
    blank(window, row, 0, window->columns - 1);
  }
  reset_modes(window);
}

static void answer_status(CommandWindow* window, int which) {
  const WindowCursor& cursor = window->cursor;
  // Replies count rows from 1, and in origin mode from the top of the scroll region: with the
  // cursor on row 7 and top at 5 the answer is row 3, otherwise 8.
  int row = cursor.row - (cursor.origin_mode ? window->top : 0) + 1;
  if (which == 5) {
    reply(window, "\x1b[0n", 0, 0);
  } else if (which == 6) {
    reply(window, window->marker == '?' ? "\x1b[?%d;%dR" : "\x1b[%d;%dR", row, cursor.column + 1);
  }
}

static void execute_sequence(CommandWindow* window, unsigned char final) {
  WindowCursor& cursor = window->cursor;
  // first is for counts and positions, where nothing or 0 means 1; raw is for selectors, where 0
  // is a choice of its own.
  int first = parameter(window, 0, 1);
  int raw = window->parameter_count > 0 ? window->parameters[0] : 0;
  if (window->intermediate == '$' && final == 'p') {
    reply(window, window->marker == '?' ? "\x1b[?%d;%d$y" : "\x1b[%d;%d$y", raw,
          mode_state(window, raw, window->marker == '?'));
    return;
  }
  // An intermediate byte makes it another sequence, whatever its final byte: CSI 2 SP A is not
  // cursor up.
  if (window->intermediate != 0) {
    return;
  }
  // A marker also changes what the final byte means, so these never reach the switch below: CSI >
  // m must not reset the rendition.
  if (window->marker == '?' || window->marker == '>' || window->marker == '=') {
    if (final == 'h' || final == 'l') {
      // One sequence may carry several modes: CSI ? 7;25 h sets both.
      for (int i = 0; i < window->parameter_count && window->marker == '?'; i++) {
        set_private_mode(window, window->parameters[i], final == 'h');
      }
    } else if (final == 'c' && window->marker == '>') {
      reply(window, "\x1b[>1;%d;%dc", 10, 0);
    } else if (final == 'n' && window->marker == '?') {
      answer_status(window, raw);
    }
    return;
  }
  switch (final) {
    case 'A':
      move_rows(window, -first);
      break;
    case 'B':
    case 'e':
      move_rows(window, first);
      break;
    case 'C':
    case 'a':
      cursor.column = clamp(cursor.column + first, 0, window->columns - 1);
      window->wrap_pending = false;
      break;
    case 'D':
      cursor.column = clamp(cursor.column - first, 0, window->columns - 1);
      window->wrap_pending = false;
      break;
    case 'E':
      move_rows(window, first);
      cursor.column = 0;
      break;
    case 'F':
      move_rows(window, -first);
      cursor.column = 0;
      break;
    case 'G':
    case '`':
      cursor.column = clamp(first - 1, 0, window->columns - 1);
      window->wrap_pending = false;
      break;
    case 'H':
    case 'f':
      // Sequences count from 1 and the window from 0: CSI 5;10 H goes to row 4, column 9, and CSI
      // H to the top left.
      move_to(window, first - 1, parameter(window, 1, 1) - 1);
      break;
    case 'd':
      move_to(window, first - 1, cursor.column);
      break;
    case 'I':
      put_tab(window, first);
      break;
    case 'Z':
      put_tab(window, -first);
      break;
    case 'J':
      erase_display(window, raw);
      break;
    case 'K':
      erase_line(window, raw);
      break;
    case 'X':
      // The rest of the row does not move. With 80 columns and the cursor at 70, CSI 20 X blanks
      // 70 to 79.
      blank(window, cursor.row, cursor.column,
            clamp(cursor.column + first - 1, 0, window->columns - 1));
      break;
    case '@':
      shift_cells(window, first);
      break;
    case 'P':
      shift_cells(window, -first);
      break;
    case 'L':
    case 'M':
      // Inserting or deleting lines is a scroll of the part of the region from the cursor's row
      // down. Outside the region it does nothing.
      if (cursor.row >= window->top && cursor.row <= window->bottom) {
        scroll(window, cursor.row, window->bottom, final == 'L' ? -first : first);
        cursor.column = 0;
      }
      break;
    case 'S':
      scroll(window, window->top, window->bottom, first);
      break;
    case 'T':
      scroll(window, window->top, window->bottom, -first);
      break;
    case 'b':
      // The glyph is already in CP437, so it goes to put_glyph and is not converted again. A
      // screenful is the most it repeats, however large the parameter.
      for (int i = 0; i < first && i < window->rows * window->columns; i++) {
        put_glyph(window, window->last_glyph);
      }
      break;
    case 'g':
      if (raw == 0) {
        window->tab_stop[cursor.column] = false;
      } else if (raw == 3) {
        memset(window->tab_stop, 0, sizeof window->tab_stop);
      }
      break;
    case 'h':
    case 'l':
      for (int i = 0; i < window->parameter_count; i++) {
        window->insert_mode = window->parameters[i] == 4 ? final == 'h' : window->insert_mode;
      }
      break;
    case 'm':
      set_rendition(window);
      break;
    case 'n':
      answer_status(window, raw);
      break;
    case 'c':
      if (raw == 0) {
        reply(window, "\x1b[?%d;%dc", 62, 22);
      }
      break;
    case 'r': {
      // In 24 rows, CSI 5;20 r gives rows 4 to 19, and CSI r the whole window. A region of fewer
      // than two rows, or one past the window's end, is ignored and the old one stays. The cursor
      // is homed after the new limits are set, as move_to uses them in origin mode.
      int top = first - 1;
      int bottom = parameter(window, 1, window->rows) - 1;
      if (top < bottom && bottom < window->rows) {
        window->top = top;
        window->bottom = bottom;
        move_to(window, 0, 0);
      }
      break;
    }
    case 's':
      // The same place that ESC 7 and mode 1049 save to, so the latest save of the three is the
      // one restored.
      window->saved = cursor;
      break;
    case 'u':
      restore_cursor(window, window->saved);
      break;
    case 't':
      if (raw == 18) {
        reply(window, "\x1b[8;%d;%dt", window->rows, window->columns);
      }
      break;
    default:
      break;
  }
}

static void execute_escape(CommandWindow* window, unsigned char final) {
  WindowCursor& cursor = window->cursor;
  switch (final) {
    case '7':
      window->saved = cursor;
      break;
    case '8':
      restore_cursor(window, window->saved);
      break;
    case 'D':
      line_feed(window);
      break;
    case 'E':
      line_feed(window);
      cursor.column = 0;
      break;
    case 'M':
      reverse_line_feed(window);
      break;
    case 'H':
      window->tab_stop[cursor.column] = true;
      break;
    case 'c':
      full_reset(window);
      break;
    default:
      break;
  }
}

// Clears what the sequence before left, so that its parameters, marker or intermediate byte do not
// carry over.
static void start_sequence(CommandWindow* window, int state) {
  window->state = state;
  window->parameter_count = 0;
  window->marker = 0;
  window->intermediate = 0;
}

static void take_control_byte(CommandWindow* window, unsigned char byte) {
  if (byte >= '0' && byte <= '9') {
    // A count of 0 means no parameter was given, so the first digit or separator opens the first
    // one: "5;10" gives 5 and 10, ";5" gives 0 and 5.
    if (window->parameter_count == 0) {
      window->parameters[window->parameter_count++] = 0;
    }
    int& value = window->parameters[window->parameter_count - 1];
    value = value * 10 + (byte - '0');
    value = value > MAX_PARAMETER ? MAX_PARAMETER : value;
  } else if (byte == ';' || byte == ':') {
    if (window->parameter_count == 0) {
      window->parameters[window->parameter_count++] = 0;
    }
    // A separator past the last place opens nothing, which keeps the writes within the array.
    if (window->parameter_count < WINDOW_PARAMETERS) {
      window->parameters[window->parameter_count++] = 0;
    }
  } else if (byte >= '<' && byte <= '?') {
    window->marker = static_cast<char>(byte);
  } else if (byte >= 0x20 && byte <= 0x2F) {
    window->intermediate = static_cast<char>(byte);
  } else if (byte >= 0x40 && byte <= 0x7E) {
    window->state = STATE_GROUND;
    execute_sequence(window, byte);
  }
}

static void take_escape_byte(CommandWindow* window, unsigned char byte) {
  if (byte == '[') {
    start_sequence(window, STATE_CONTROL);
  } else if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_' ||
             byte == 'k') {
    // The contents of a string, such as a window title, are swallowed by take_byte and not kept.
    window->state = STATE_STRING;
  } else if (byte == '(' || byte == ')') {
    start_sequence(window, STATE_DESIGNATE);
    // Set after start_sequence, which clears it: it tells STATE_DESIGNATE which of the two sets
    // the next byte is for.
    window->intermediate = static_cast<char>(byte);
  } else if (byte >= 0x20 && byte <= 0x2F) {
    window->state = STATE_INTERMEDIATE;
  } else {
    window->state = STATE_GROUND;
    execute_escape(window, byte);
  }
}

static void take_byte(CommandWindow* window, unsigned char byte) {
  int state = window->state;
  // Strings come first, so that control bytes inside one are not executed. The tests after this
  // apply in the other states, before the byte is given to the state's own handling.
  if (state == STATE_STRING || state == STATE_STRING_ESCAPE) {
    // A string ends at BEL or ST (ESC \); an ESC with anything else ends
    // it too and starts a sequence.
    if (byte == '\a' || (state == STATE_STRING_ESCAPE && byte == '\\')) {
      window->state = STATE_GROUND;
    } else if (state == STATE_STRING_ESCAPE) {
      window->state = STATE_ESCAPE;
      take_escape_byte(window, byte);
    } else if (byte == ESC) {
      window->state = STATE_STRING_ESCAPE;
    }
    return;
  }
  if (byte == ESC) {
    window->state = STATE_ESCAPE;
    // A UTF-8 character cut short by the ESC is given up, or its count would still stand after the
    // sequence.
    window->missing = 0;
    return;
  }
  if (byte == 0x18 || byte == 0x1A) {  // CAN, SUB: a sequence ends unfinished
    window->state = STATE_GROUND;
    return;
  }
  if (byte < 0x20) {
    // A control byte in the middle of a sequence acts at once and leaves the sequence going: in
    // CSI 1 CR 0 C, the carriage return is done first and the cursor then moves right by 10.
    execute_control(window, byte);
    return;
  }
  switch (state) {
    case STATE_ESCAPE:
      take_escape_byte(window, byte);
      return;
    case STATE_DESIGNATE:
      // The final byte '0' picks line drawing; any other puts the set back to ordinary characters.
      window->cursor.line_drawing[window->intermediate == ')' ? 1 : 0] = byte == '0';
      window->state = STATE_GROUND;
      return;
    case STATE_INTERMEDIATE:
      window->state = byte >= 0x30 ? STATE_GROUND : STATE_INTERMEDIATE;
      return;
    case STATE_CONTROL:
      take_control_byte(window, byte);
      return;
    default:
      break;
  }
  if (byte == 0x7F) {
    return;
  }
  // Latin-1 bytes have the same numbers as their Unicode characters, so outside UTF-8 a byte is
  // its own code.
  if (!window->utf8 || byte < 0x80) {
    if (window->missing > 0) {
      window->missing = 0;
      put_character(window, '?');
    }
    put_character(window, byte);
    return;
  }
  if (byte >= 0xC0) {
    // A lead byte: a character before it that lacked bytes shows as '?'.
    if (window->missing > 0) {
      put_character(window, '?');
    }
    // The mask keeps the lead byte's own bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 bytes to come. For
    // E2 94 80, missing is 2 and code starts at 2, becomes 0x94 and then 0x2500, and the character
    // is drawn when missing reaches 0.
    window->missing = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    window->code = byte & (0x3F >> window->missing);
  } else if (window->missing > 0) {
    window->code = window->code << 6 | (byte & 0x3F);
    if (--window->missing == 0) {
      put_character(window, window->code);
    }
  } else {
    // A continuation byte with no lead byte before it shows as a '?' of its own.
    put_character(window, '?');
  }
}

// Bytes may be cut anywhere, even inside a character or a sequence, since what is unfinished stays
// in the window. Replies gather in window->reply meanwhile; the caller sends them and sets
// reply_length back to 0.
void command_window_feed(CommandWindow* window, const char* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    take_byte(window, static_cast<unsigned char>(bytes[i]));
  }
}
