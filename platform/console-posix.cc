// The text console on a POSIX terminal; see console.h.
//
// Escape sequences sent to the terminal, and nothing else:
//   ESC [ row ; col H    move the cursor (CUP)
//   ESC [ H ESC [ 2 J    home and erase the display (clear screen)
//   ESC [ 1 ; 25 r       scroll region rows 1-25 (DECSTBM), then
//   ESC D                scroll it up one row (IND) at row 25, then
//   ESC [ r              reset the scroll region
//   BEL                  sound
// Text is sent as the UTF-8 form of each cell's CP437 glyph. No colours or
// modes are ever set, so there is no terminal state to restore.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dos.h"

static const char CLEAR_SCREEN[] = "\x1b[H\x1b[2J";
static const char SCROLL_UP[] =
    "\x1b[1;25r\x1b[25;1H\x1b"
    "D\x1b[r";
static const char BELL[] = "\a";

static const int OUTPUT_BUFFER_SIZE = 8192;
// Room kept free for one cell: a cursor move and a glyph, or a scroll.
static const int OUTPUT_RESERVE = 32;

static ConsoleScreen screen;
// Cells whose contents the terminal is known to show.
static bool cell_known[SCREEN_ROWS][SCREEN_COLUMNS];
static int terminal_fd = -1;
// Where the terminal's own cursor stands; row 0 when unknown.
static int terminal_column;
static int terminal_row;
static uint8_t cursor_start_line = 6;
static uint8_t cursor_end_line = 7;

// The append buffer of the update being built.
static char output[OUTPUT_BUFFER_SIZE];
static int output_length;

static void send_output() {
  if (terminal_fd >= 0 && output_length > 0) {
    dos_write(terminal_fd, output, output_length);
  }
  output_length = 0;
}

static void append(const char* bytes, int length) {
  if (terminal_fd < 0) {
    return;
  }
  if (output_length + length > OUTPUT_BUFFER_SIZE) {
    send_output();
  }
  memcpy(output + output_length, bytes, static_cast<size_t>(length));
  output_length += length;
}

static void append_cursor_move(int column, int row) {
  char move[16];
  int length = snprintf(move, sizeof move, "\x1b[%d;%dH", row, column);
  append(move, length);
  terminal_column = column;
  terminal_row = row;
}

// Ends an update: the terminal's cursor goes where the console's is, and the
// update leaves in one write.
static void finish_update() {
  if (terminal_fd < 0) {
    return;
  }
  if (output_length + OUTPUT_RESERVE > OUTPUT_BUFFER_SIZE) {
    send_output();
  }
  if (terminal_row != screen.row || terminal_column != screen.column) {
    append_cursor_move(screen.column, screen.row);
  }
  send_output();
}

static void forget_terminal() {
  memset(cell_known, 0, sizeof cell_known);
  terminal_row = 0;
  terminal_column = 0;
}

static void scroll_up() {
  memmove(screen.cells[0], screen.cells[1], sizeof screen.cells[0] * (SCREEN_ROWS - 1));
  memset(screen.cells[SCREEN_ROWS - 1], ' ', sizeof screen.cells[0]);
  memmove(cell_known[0], cell_known[1], sizeof cell_known[0] * (SCREEN_ROWS - 1));
  memset(cell_known[SCREEN_ROWS - 1], 1, sizeof cell_known[0]);
  append(SCROLL_UP, sizeof SCROLL_UP - 1);
  // Resetting the scroll region homes the terminal's cursor.
  terminal_column = 1;
  terminal_row = 1;
}

static void line_feed() {
  if (screen.row < SCREEN_ROWS) {
    screen.row++;
  } else {
    scroll_up();
  }
}

static void put_cell(unsigned char byte) {
  int row = screen.row - 1;
  int column = screen.column - 1;
  if (!cell_known[row][column] || screen.cells[row][column] != byte) {
    if (output_length + OUTPUT_RESERVE > OUTPUT_BUFFER_SIZE) {
      send_output();
    }
    if (terminal_row != screen.row || terminal_column != screen.column) {
      append_cursor_move(screen.column, screen.row);
    }
    char glyph[3];
    append(glyph, cp437_to_utf8(byte, glyph));
    screen.cells[row][column] = byte;
    cell_known[row][column] = true;
    // Past column 80 a terminal of exactly that width holds a pending wrap,
    // so the next cell always moves the cursor explicitly.
    if (screen.column < SCREEN_COLUMNS) {
      terminal_column = screen.column + 1;
    } else {
      terminal_column = 0;
      terminal_row = 0;
    }
  }
  screen.column++;
  if (screen.column > SCREEN_COLUMNS) {
    screen.column = 1;
    line_feed();
  }
}

void console_attach(int fd) {
  terminal_fd = fd;
  output_length = 0;
  memset(screen.cells, ' ', sizeof screen.cells);
  screen.column = 1;
  screen.row = 1;
  forget_terminal();
}

void console_open() {
  console_attach(open("/dev/tty", O_WRONLY | O_NOCTTY));
}

void console_clear() {
  bool blank = true;
  for (int row = 0; row < SCREEN_ROWS && blank; row++) {
    for (int column = 0; column < SCREEN_COLUMNS && blank; column++) {
      blank = cell_known[row][column] && screen.cells[row][column] == ' ';
    }
  }
  memset(screen.cells, ' ', sizeof screen.cells);
  memset(cell_known, 1, sizeof cell_known);
  screen.column = 1;
  screen.row = 1;
  if (!blank) {
    append(CLEAR_SCREEN, sizeof CLEAR_SCREEN - 1);
    terminal_column = 1;
    terminal_row = 1;
  }
  finish_update();
}

void console_move(int column, int row) {
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) {
    return;
  }
  screen.column = column;
  screen.row = row;
  finish_update();
}

void console_write(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\r':
        screen.column = 1;
        break;
      case '\n':
        line_feed();
        break;
      case '\a':
        append(BELL, sizeof BELL - 1);
        break;
      case '\b':
        if (screen.column > 1) {
          screen.column--;
        }
        break;
      default:
        put_cell(byte);
        break;
    }
  }
  finish_update();
}

void console_printf(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) {
    return;
  }
  if (length >= static_cast<int>(sizeof text)) {
    length = sizeof text - 1;
  }
  console_write(text, static_cast<size_t>(length));
}

void console_write_stdout(const char* text) {
  if (terminal_fd >= 0 && isatty(STDOUT_FILENO)) {
    console_write(text, strlen(text));
  } else {
    fputs(text, stdout);
  }
}

void console_get_cursor_shape(uint8_t* start_line, uint8_t* end_line) {
  *start_line = cursor_start_line;
  *end_line = cursor_end_line;
}

void console_set_cursor_shape(uint8_t start_line, uint8_t end_line) {
  cursor_start_line = start_line;
  cursor_end_line = end_line;
}

void console_suspend() {
  finish_update();
}

void console_resume() {
  forget_terminal();
}

const ConsoleScreen& console_screen() {
  return screen;
}
