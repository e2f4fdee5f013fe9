// The text console on a POSIX terminal; see console.h.
//
// Escape sequences sent to the terminal, and nothing else:
//   ESC [ row ; col H    move the cursor (CUP)
//   ESC [ H ESC [ 2 J    home and erase the display (clear screen)
//   ESC [ 1 ; 25 r       scroll region rows 1-25 (DECSTBM), then
//   ESC D                scroll it up one row (IND) at row 25, then
//   ESC [ r              reset the scroll region
//   BEL                  sound
//   ESC [ ? 25 l         hide the cursor (DECTCEM reset)
//   ESC [ ? 25 h         show the cursor (DECTCEM set)
//   ESC [ ? 25 $ p       ask whether the cursor is shown (DECRQM), answered
//                        ESC [ ? 25 ; Ps $ y (Ps 1 shown, 2 hidden)
//   ESC [ c              ask for the device attributes (DA1), answered
//                        ESC [ ? ... c by every terminal
// Text is sent as the UTF-8 form of each cell's CP437 glyph. No colours are
// ever set. The terminal's own cursor is moved lazily: only to write a cell,
// before a child process or the cursor shape takes the terminal, and at
// exit. The one terminal mode changed is the line discipline while a query
// waits for its answer; it is put back at once, and a fatal signal puts it
// back and shows the cursor before the program dies (the file services
// catch the signal).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/console_reply.h"
#include "platform/cp437.h"
#include "platform/dos.h"

static const char CLEAR_SCREEN[] = "\x1b[H\x1b[2J";
static const char SCROLL_UP[] =
    "\x1b[1;25r\x1b[25;1H\x1b"
    "D\x1b[r";
static const char BELL[] = "\a";
static const char HIDE_CURSOR[] = "\x1b[?25l";
static const char SHOW_CURSOR[] = "\x1b[?25h";
static const char CURSOR_QUERY[] =
    "\x1b[?25$p"
    "\x1b[c";

// A start line with either bit set stands for a hidden cursor; a hidden
// cursor reads back with this start line.
static const uint8_t HIDING_BITS = 0x30;
static const uint8_t HIDDEN_START_LINE = 0x20;

// How long a query waits for the terminal's answer.
static const int QUERY_LIMIT_MS = 200;

static const int OUTPUT_BUFFER_SIZE = 8192;
// Room kept free for one cell: a cursor move or a short gap, and a glyph; or
// a scroll.
static const int OUTPUT_RESERVE = 32;
// Cells re-sent rather than moved over; a cursor move takes 6 bytes or more.
static const int SHORT_GAP = 2;

static ConsoleScreen screen;
// Cells whose contents the terminal is known to show.
static bool cell_known[SCREEN_ROWS][SCREEN_COLUMNS];
static int terminal_fd = -1;
// Where the terminal's own cursor stands; row 0 when unknown.
static int terminal_column;
static int terminal_row;
// The shape last set, and the one last set visible.
static uint8_t cursor_start_line = 6;
static uint8_t cursor_end_line = 7;
static uint8_t visible_start_line = 6;
static uint8_t visible_end_line = 7;

// The terminal's modes while a query has changed them, for the signal
// handler to put back.
static struct termios saved_modes;
static volatile sig_atomic_t modes_changed;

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

// Brings the terminal's cursor to the console's, for whatever uses the
// terminal next at the cursor: a child process, a shown cursor, the shell
// after exit.
static void append_cursor_sync() {
  if (terminal_row != screen.row || terminal_column != screen.column) {
    append_cursor_move(screen.column, screen.row);
  }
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

// Moves the terminal's cursor forward over a short run of cells it is known
// to show by sending them again, which is shorter than a cursor move (the
// spaces between the words of a line, say). False when that does not apply.
static bool resend_gap() {
  int gap = screen.column - terminal_column;
  if (terminal_row != screen.row || gap <= 0 || gap > SHORT_GAP) {
    return false;
  }
  const unsigned char* cells = screen.cells[screen.row - 1];
  const bool* known = cell_known[screen.row - 1];
  for (int column = terminal_column; column < screen.column; column++) {
    if (!known[column - 1]) {
      return false;
    }
  }
  for (int column = terminal_column; column < screen.column; column++) {
    char glyph[3];
    append(glyph, cp437_to_utf8(cells[column - 1], glyph));
  }
  terminal_column = screen.column;
  return true;
}

static void put_cell(unsigned char byte) {
  int row = screen.row - 1;
  int column = screen.column - 1;
  if (!cell_known[row][column] || screen.cells[row][column] != byte) {
    if (output_length + OUTPUT_RESERVE > OUTPUT_BUFFER_SIZE) {
      send_output();
    }
    if (!resend_gap()) {
      append_cursor_sync();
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

void console_restore_after_signal() {
  if (terminal_fd < 0) {
    return;
  }
  if (modes_changed) {
    tcsetattr(terminal_fd, TCSANOW, &saved_modes);
  }
  static const char LEAVE[] = "\x1b[?25h\x1b[25;1H\r\n";
  ssize_t written = write(terminal_fd, LEAVE, sizeof LEAVE - 1);
  (void)written;
}

static void flush_at_exit() {
  append_cursor_sync();
  send_output();
}

void console_open() {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd < 0) {
    fd = open("/dev/tty", O_WRONLY | O_NOCTTY);
  }
  console_attach(fd);
  if (fd < 0) {
    return;
  }
  atexit(flush_at_exit);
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
  send_output();
}

void console_move(int column, int row) {
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) {
    return;
  }
  screen.column = column;
  screen.row = row;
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
  send_output();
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
  struct termios modes;
  if (terminal_fd >= 0 && tcgetattr(STDOUT_FILENO, &modes) == 0) {
    console_write(text, strlen(text));
  } else {
    fputs(text, stdout);
  }
}

static int milliseconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                          (now.tv_nsec - start.tv_nsec) / 1000000);
}

// Asks the terminal whether its cursor is shown. Only a process in the
// terminal's foreground asks: any other would be stopped for reading it.
// Whatever else is waiting or arrives while the answer is awaited (keys the
// user typed ahead) is lost.
static CursorReply query_cursor() {
  if (terminal_fd < 0) {
    return CURSOR_REPLY_NONE;
  }
  pid_t foreground = tcgetpgrp(terminal_fd);
  if (foreground >= 0 && foreground != getpgrp()) {
    return CURSOR_REPLY_NONE;
  }
  struct termios modes;
  if (tcgetattr(terminal_fd, &modes) != 0) {
    return CURSOR_REPLY_NONE;
  }
  saved_modes = modes;
  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  modes.c_cc[VMIN] = 0;
  modes.c_cc[VTIME] = 0;
  modes_changed = 1;
  if (tcsetattr(terminal_fd, TCSANOW, &modes) != 0) {
    modes_changed = 0;
    return CURSOR_REPLY_NONE;
  }
  // A late answer to an earlier query must not be taken for this one's.
  tcflush(terminal_fd, TCIFLUSH);
  append(CURSOR_QUERY, sizeof CURSOR_QUERY - 1);
  send_output();

  CursorReplyParser parser;
  cursor_reply_start(&parser);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int waited = 0;
  while (!parser.complete && waited < QUERY_LIMIT_MS) {
    struct pollfd ready = {terminal_fd, POLLIN, 0};
    if (poll(&ready, 1, QUERY_LIMIT_MS - waited) > 0) {
      char answer[64];
      ssize_t got = read(terminal_fd, answer, sizeof answer);
      if (got <= 0) {
        break;
      }
      cursor_reply_feed(&parser, answer, static_cast<size_t>(got));
    }
    waited = milliseconds_since(start);
  }
  tcsetattr(terminal_fd, TCSANOW, &saved_modes);
  modes_changed = 0;
  return parser.reply;
}

void console_get_cursor_shape(uint8_t* start_line, uint8_t* end_line) {
  switch (query_cursor()) {
    case CURSOR_REPLY_SHOWN:
      *start_line = visible_start_line;
      *end_line = visible_end_line;
      break;
    case CURSOR_REPLY_HIDDEN:
      *start_line = HIDDEN_START_LINE;
      *end_line = 0;
      break;
    case CURSOR_REPLY_NONE:
      *start_line = cursor_start_line;
      *end_line = cursor_end_line;
      break;
  }
}

void console_set_cursor_shape(uint8_t start_line, uint8_t end_line) {
  cursor_start_line = start_line;
  cursor_end_line = end_line;
  if (start_line & HIDING_BITS) {
    append(HIDE_CURSOR, sizeof HIDE_CURSOR - 1);
  } else {
    visible_start_line = start_line;
    visible_end_line = end_line;
    append_cursor_sync();
    append(SHOW_CURSOR, sizeof SHOW_CURSOR - 1);
  }
  send_output();
}

void console_suspend() {
  append_cursor_sync();
  send_output();
}

void console_resume() {
  forget_terminal();
}

const ConsoleScreen& console_screen() {
  return screen;
}
