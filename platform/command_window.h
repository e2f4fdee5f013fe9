// The command window: a terminal of the installer's own that a command's
// output is interpreted into, a grid of CP437 cells the console draws like
// any other, so that nothing the command sends reaches the user's terminal
// as it was sent.
//
// What it understands, as a VT100/xterm does: the controls (BS, HT, LF,
// VT, FF, CR, SO, SI; BEL counted), ESC 7/8 D E M H c, ESC ( and ) with
// the ASCII and line-drawing sets, and the CSI sequences that move the
// cursor (A-H, a, d, e, f, `), erase (J, K, X), insert and delete (@, P,
// L, M), scroll (S, T, r), repeat (b), tabulate (I, Z, g), save and
// restore it (s, u), set modes (h, l: insert mode; with '?': origin mode,
// autowrap, cursor shown, the alternate screen 47/1047/1049, and any other
// remembered for DECRQM), and SGR (m: reverse video kept, every other
// rendition taken and dropped, since the console sets no colours). OSC,
// DCS, APC, PM and SOS strings, and screen's title (ESC k), are taken
// whole and dropped. Queries are
// answered from the window's state into reply: device attributes (c, >c),
// status and cursor position (n), mode reports (DECRQM, $p). Text is UTF-8
// in a UTF-8 locale, else Latin-1, each character kept as CP437 has it
// ('?' where it has none); a wide character takes two cells, a combining
// one none.
#ifndef PLATFORM_COMMAND_WINDOW_H_
#define PLATFORM_COMMAND_WINDOW_H_

#include <stddef.h>
#include <stdint.h>

const int WINDOW_MAX_ROWS = 25;
const int WINDOW_MAX_COLUMNS = 80;
const int WINDOW_REPLY_SIZE = 256;
const int WINDOW_PARAMETERS = 16;
const int WINDOW_REMEMBERED_MODES = 16;
const unsigned char WINDOW_REVERSE = 1;

struct WindowCursor {
  int row;  // from 0
  int column;
  bool origin_mode;
  bool line_drawing[2];  // G0, G1
  int shift;             // 0: G0 in use (SI), 1: G1 (SO)
  unsigned char attribute;
};

struct CommandWindow {
  // The size in use, and the sizes of the two screens: the command area
  // and, while the alternate screen is in use, the whole view.
  int rows;
  int columns;
  int window_rows;
  int window_columns;
  int full_rows;
  int full_columns;
  bool alternate;
  unsigned char cells[WINDOW_MAX_ROWS][WINDOW_MAX_COLUMNS];
  unsigned char attributes[WINDOW_MAX_ROWS][WINDOW_MAX_COLUMNS];
  // The command area's cells while the alternate screen is in use.
  unsigned char main_cells[WINDOW_MAX_ROWS][WINDOW_MAX_COLUMNS];
  unsigned char main_attributes[WINDOW_MAX_ROWS][WINDOW_MAX_COLUMNS];
  WindowCursor main_cursor;

  WindowCursor cursor;
  WindowCursor saved;
  // A character written in the last column: the next one goes to the
  // next row first (when autowrap is on).
  bool wrap_pending;
  int top;  // the scroll region, rows from 0, inclusive
  int bottom;
  bool autowrap;
  bool insert_mode;
  bool cursor_visible;
  bool tab_stop[WINDOW_MAX_COLUMNS];
  unsigned char last_glyph;
  // Private modes set that the window does nothing with (mouse tracking,
  // bracketed paste), for DECRQM's answer.
  int remembered_modes[WINDOW_REMEMBERED_MODES];
  int remembered_count;

  // The parser: its state, a sequence's parameters, its private marker
  // ('?', '>', '=' or 0) and intermediate byte, a UTF-8 character so far.
  bool utf8;
  int state;
  int parameters[WINDOW_PARAMETERS];
  int parameter_count;
  char marker;
  char intermediate;
  uint32_t code;
  int missing;

  char reply[WINDOW_REPLY_SIZE];
  int reply_length;
  int bells;
};

// A window of rows x columns (at most the maxima) holding cells and their
// attributes (cells[row][column], WINDOW_MAX_COLUMNS to a row; none:
// blank), cursor at its top left.
void command_window_start(CommandWindow* window, int rows, int columns, bool utf8,
                          const unsigned char (*cells)[WINDOW_MAX_COLUMNS],
                          const unsigned char (*attributes)[WINDOW_MAX_COLUMNS]);

// The size of the alternate screen, for a program that switches to it.
void command_window_set_full_size(CommandWindow* window, int rows, int columns);

// New sizes for both screens, as after a resize of the terminal: what fits
// is kept.
void command_window_resize(CommandWindow* window, int rows, int columns);

// Interprets what the command wrote; answers go to reply.
void command_window_feed(CommandWindow* window, const char* bytes, size_t length);

#endif  // PLATFORM_COMMAND_WINDOW_H_
