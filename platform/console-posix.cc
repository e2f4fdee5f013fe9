// The text console on a POSIX terminal; see console.h.
//
// Escape sequences sent to the terminal, and nothing else:
//   ESC [ row ; col H    move the cursor (CUP)
//   ESC [ H ESC [ 2 J    home and erase the display (clear screen)
//   ESC [ t ; b r        scroll region: rows t to b (DECSTBM): the view's,
//                        for ESC D, or the window of a child process that
//                        shares the terminal
//   ESC D                scroll it up one row (IND) at its last row, then
//   ESC [ r              reset the scroll region; a child process that
//                        shares the terminal (one with no terminal of its
//                        own: see command_terminal.h) runs with its window
//                        as the region (rows 16-23 for a command), or on a
//                        terminal taller than the screen with rows 1-25, so
//                        that its output scrolls where the screen's would
//   BEL                  sound
//   ESC [ ? 25 l         hide the cursor (DECTCEM reset)
//   ESC [ ? 25 h         show the cursor (DECTCEM set)
//   ESC ( 0              line-drawing characters into G0 (DEC special graphics)
//   ESC ( B              ASCII into G0
//   ESC [ 7 m            reverse video: a command window's reversed cells,
//                        and outside a UTF-8 locale a solid block
//   ESC [ 27 m           reverse video off
//   ESC [ 0 m            every video attribute off: with ESC [ r and
//                        ESC ( B, what a child process that shared the
//                        terminal may have left set is put back before the
//                        console draws again
// In a UTF-8 locale text is sent as the UTF-8 form of each cell's CP437
// glyph; in any other, as ASCII, with the frame's lines in the line-drawing
// set and a solid block as a reverse-video space, both switched back before
// the frame ends and when leaving. No colours are ever set. The terminal
// is never asked anything, so that no answer can arrive late on a slow
// link and land in the shell: the cursor is as the installer set it.
//
// The cells are the truth; the terminal is a view of them. Without a writer
// thread (no terminal, or a test that attached its own) every update is
// sent at once. With one, an update only changes the cells, and the writer
// sends what the terminal lacks at most once a frame; the terminal is
// brought up to date at once before and after a command, at a shape
// change, and at exit. The writer also takes the job-control signals and
// the terminal's resizes, so that no signal handler ever draws except the
// one for a signal that ends the program.
//
// A command with a terminal of its own is drawn in a window of cells like
// any other (console_show_window): the command area's rows, or the whole
// view for a full-screen program, with the command's cursor shown where
// and while the command shows it.
//
// The view is the part of the screen that fits the terminal: all of it on
// 80 x 25 or larger, its first 60 columns on a terminal 60 wide; on a
// terminal with fewer rows, the screen's rows less those dropped in
// DROPPED_ROWS' order (the blank rows first, so that on 80 x 24 only row 8
// goes and the banner stays; the final message's rows last). A terminal
// smaller than MIN_FRAME_ROWS x MIN_FRAME_COLUMNS is not drawn on: it gets
// the plain lines of a dumb one. The terminal's own cursor is moved
// lazily: only to write a cell, before a child process or a shown cursor
// takes the terminal, and at exit. Its line discipline is
// terminal_modes.h's.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/terminal_modes.h"

static const char CLEAR_SCREEN[] = "\x1b[H\x1b[2J";
static const char SCROLL_DOWN_ONE_ROW[] =
    "\x1b"
    "D";
static const char RESET_SCROLL_REGION[] = "\x1b[r";
static const char BELL[] = "\a";
static const char HIDE_CURSOR[] = "\x1b[?25l";
static const char SHOW_CURSOR[] = "\x1b[?25h";
static const char LINE_DRAWING_SET[] = "\x1b(0";
static const char ASCII_SET[] = "\x1b(B";
static const char REVERSE_VIDEO[] = "\x1b[7m";
static const char NORMAL_VIDEO[] = "\x1b[27m";
static const char PLAIN_VIDEO[] = "\x1b[0m";

// A start line with either bit set stands for a hidden cursor; a hidden
// cursor reads back with this start line.
static const uint8_t HIDING_BITS = 0x30;
static const uint8_t HIDDEN_START_LINE = 0x20;
static const uint8_t DEFAULT_START_LINE = 6;
static const uint8_t DEFAULT_END_LINE = 7;

// Opened for reading as well as writing: keys can be relayed to a command.
static bool terminal_readable;
// How often the writer refreshes the terminal at most.
static const long FRAME_NANOSECONDS = 20 * 1000 * 1000;

static const int OUTPUT_BUFFER_SIZE = 8192;
// Room kept free for one cell: a cursor move, a change of character set and
// of video, a glyph.
static const int OUTPUT_RESERVE = 32;
// Cells re-sent rather than moved over; a cursor move takes 6 bytes or more.
static const int SHORT_GAP = 2;

static int terminal_fd = -1;
// Set by a handler of a signal that ends the program: nothing more is sent.
// Shared by the handler (on the main thread) and the writer thread, as is
// leave_row below: each is read and written atomically.
static int terminal_released;
// Not a UTF-8 locale: ASCII, line drawing and reverse video are sent.
static bool ascii_terminal;
static bool writer_running;
// The signal mask the program started with, for its child processes.
static sigset_t child_signal_mask;
static sigset_t job_signals;

// The console's side, guarded by cells_lock: the screen and what has
// happened to it since the last frame.
static pthread_mutex_t cells_lock = PTHREAD_MUTEX_INITIALIZER;
static ConsoleScreen screen;
// The cells a command's window shows in reverse video.
static bool reversed[SCREEN_ROWS][SCREEN_COLUMNS];
static bool cell_written[SCREEN_ROWS][SCREEN_COLUMNS];
static bool any_written;
static int pending_scrolls;
static int pending_bells;
static bool clear_pending;
// A child has used the terminal since the last frame: no cell it shows is
// trusted.
static bool trust_lost;
// The terminal has been written over or resized: clear it and draw it all.
static bool redraw_pending;
static bool size_changed;
// A child process has the terminal: nothing is drawn.
static bool suspended;
static bool cursor_hidden;

// The terminal's side, guarded by terminal_lock (taken before cells_lock):
// what it shows, where its cursor stands, the frame being built.
static pthread_mutex_t terminal_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned char shown[SCREEN_ROWS][SCREEN_COLUMNS];
static bool shown_reversed[SCREEN_ROWS][SCREEN_COLUMNS];
static bool shown_known[SCREEN_ROWS][SCREEN_COLUMNS];
// Where the terminal's cursor stands, as a screen position; row 0 when
// unknown.
static int terminal_column;
static int terminal_row;
static bool line_drawing_on;
static bool reverse_video_on;
static bool scroll_region_set;
static int terminal_rows;
static int terminal_columns;
// The view: the screen rows shown, their terminal rows (view_row, 0 for a
// row not shown), columns 1..view_columns.
static int view_rows;
static int view_columns;
static int view_row[SCREEN_ROWS + 1];
static int first_view_row;
// The order in which a terminal with fewer rows than the screen loses
// them: the blank rows around the title, then those around the box, the
// command area from its bottom, the title, the rest of the frame; rows 13
// and 12, where the final message stands, go last (row 12 never).
static const int DROPPED_ROWS[SCREEN_ROWS - 1] = {8,  7, 6,  5, 4,  11, 10, 23, 22, 21, 20, 19,
                                                  18, 9, 17, 3, 16, 15, 14, 2,  24, 1,  25, 13};

static bool row_shown(int row) {
  return row >= 1 && row <= SCREEN_ROWS && view_row[row] != 0;
}
static char output[OUTPUT_BUFFER_SIZE];
static int output_length;

// The row below the view, where the cursor is left when the terminal is
// given up; kept whenever the view changes, so that a signal handler can
// compose what it sends.
static int leave_row;

// The shape last set, and the one last set visible.
static uint8_t cursor_start_line;
static uint8_t cursor_end_line;
static uint8_t visible_start_line;
static uint8_t visible_end_line;

// The command window while a command's terminal is relayed: its cursor as
// a screen position, and whether the command shows it.
static bool window_active;
static bool window_cursor_visible;
static int window_cursor_column;
static int window_cursor_row;
// The screen as it stood before a full-screen program took the view.
static unsigned char screen_before_full[SCREEN_ROWS][SCREEN_COLUMNS];
static bool reversed_before_full[SCREEN_ROWS][SCREEN_COLUMNS];
// Counts the view's changes of size, for the relay to follow.
static int view_generation;
// Whether the terminal's cursor is shown: 1 yes, 0 no, -1 not known.
static int terminal_cursor_shown = 1;

static int load_shared(const int* value) {
  return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}

static void store_shared(int* variable, int value) {
  __atomic_store_n(variable, value, __ATOMIC_RELEASE);
}

// Set by the writer thread while it writes. A handler that releases the
// terminal waits for such a write to end before it writes its own, so that
// no frame lands after the terminal was put back: each of the two stores
// its own flag before it reads the other's (in one order for both), so
// either the writer sees the terminal released or the handler sees it
// writing.
static int writer_writing;
static __thread bool on_writer_thread;

static void write_to_terminal(const char* bytes, int length) {
  if (on_writer_thread) {
    __atomic_store_n(&writer_writing, 1, __ATOMIC_SEQ_CST);
  }
  while (length > 0 && terminal_fd >= 0 && !__atomic_load_n(&terminal_released, __ATOMIC_SEQ_CST)) {
    ssize_t written = write(terminal_fd, bytes, static_cast<size_t>(length));
    if (written > 0) {
      bytes += written;
      length -= static_cast<int>(written);
    } else if (written < 0 && errno == EAGAIN) {
      struct pollfd ready = {terminal_fd, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else if (written == 0 || errno != EINTR) {
      break;
    }
  }
  if (on_writer_thread) {
    __atomic_store_n(&writer_writing, 0, __ATOMIC_SEQ_CST);
  }
}

static void send_output() {
  write_to_terminal(output, output_length);
  output_length = 0;
}

static void append(const char* bytes, int length) {
  if (output_length + length > OUTPUT_BUFFER_SIZE) {
    send_output();
  }
  memcpy(output + output_length, bytes, static_cast<size_t>(length));
  output_length += length;
}

static void append_text(const char* text) {
  append(text, static_cast<int>(strlen(text)));
}

static void append_number(int number) {
  char digits[12];
  int length = snprintf(digits, sizeof digits, "%d", number);
  append(digits, length);
}

// Moves the terminal's cursor to a screen position inside the view.
static void append_cursor_move(int column, int row) {
  append_text("\x1b[");
  append_number(view_row[row]);
  append_text(";");
  append_number(column);
  append_text("H");
  terminal_column = column;
  terminal_row = row;
}

// Brings the terminal's cursor to the console's, or to the nearest cell of
// the view, for whatever uses the terminal next at the cursor: a child
// process, a shown cursor, the shell after exit.
static void append_cursor_sync() {
  int column = screen.column < view_columns ? screen.column : view_columns;
  // A row not shown: the next one that is, else the last.
  int row = screen.row;
  while (row < SCREEN_ROWS && !row_shown(row)) {
    row++;
  }
  while (!row_shown(row)) {
    row--;
  }
  if (terminal_row != row || terminal_column != column) {
    append_cursor_move(column, row);
  }
}

static void append_video(bool reverse_video) {
  if (reverse_video != reverse_video_on) {
    append_text(reverse_video ? REVERSE_VIDEO : NORMAL_VIDEO);
    reverse_video_on = reverse_video;
  }
}

static void append_glyph(unsigned char byte, bool reverse) {
  if (!ascii_terminal) {
    append_video(reverse);
    char glyph[3];
    append(glyph, cp437_to_utf8(byte, glyph));
    return;
  }
  int stand_in = cp437_to_ascii(byte);
  bool line_drawing = (stand_in & CP437_LINE_DRAWING) != 0;
  if (line_drawing != line_drawing_on) {
    append_text(line_drawing ? LINE_DRAWING_SET : ASCII_SET);
    line_drawing_on = line_drawing;
  }
  append_video(((stand_in & CP437_REVERSE_VIDEO) != 0) != reverse);
  char character = static_cast<char>(stand_in & 0x7F);
  append(&character, 1);
}

// Whether the terminal shows the cell as the screen has it.
static bool cell_shown(int column, int row) {
  return shown_known[row - 1][column - 1] &&
         shown[row - 1][column - 1] == screen.cells[row - 1][column - 1] &&
         shown_reversed[row - 1][column - 1] == reversed[row - 1][column - 1];
}

static void append_plain_rendition() {
  if (line_drawing_on) {
    append_text(ASCII_SET);
    line_drawing_on = false;
  }
  if (reverse_video_on) {
    append_text(NORMAL_VIDEO);
    reverse_video_on = false;
  }
}

// Shows the cursor, puts back the character set, video and scroll region
// and leaves the cursor at the start of row, below the view. Composed by
// hand, without the C library's formatting, since a signal handler sends it.
static const int LEAVE_SEQUENCE_SIZE = 48;
static int compose_leave_sequence(int row, char out[LEAVE_SEQUENCE_SIZE]) {
  int length = 0;
  const char* const parts[] = {ASCII_SET, NORMAL_VIDEO, RESET_SCROLL_REGION, SHOW_CURSOR, "\x1b["};
  for (const char* part : parts) {
    for (; *part != '\0'; part++) {
      out[length++] = *part;
    }
  }
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + row % 10);
    row /= 10;
  } while (row > 0 && count < static_cast<int>(sizeof digits));
  while (count > 0) {
    out[length++] = digits[--count];
  }
  for (const char* part = ";1H\r\n"; *part != '\0'; part++) {
    out[length++] = *part;
  }
  return length;
}

// Ends the region a child process ran with; that homes the cursor.
static void append_scroll_region_reset() {
  if (scroll_region_set) {
    append_text(RESET_SCROLL_REGION);
    scroll_region_set = false;
    terminal_row = 0;
  }
}

// Asks the terminal's size; no answer, or none in a dimension, counts as the
// screen's.
static void read_terminal_size() {
  struct winsize size;
  memset(&size, 0, sizeof size);
  if (terminal_fd >= 0) {
    ioctl(terminal_fd, TIOCGWINSZ, &size);
  }
  terminal_rows = size.ws_row > 0 ? size.ws_row : SCREEN_ROWS;
  terminal_columns = size.ws_col > 0 ? size.ws_col : SCREEN_COLUMNS;
  view_rows = terminal_rows < SCREEN_ROWS ? terminal_rows : SCREEN_ROWS;
  view_columns = terminal_columns < SCREEN_COLUMNS ? terminal_columns : SCREEN_COLUMNS;
  bool dropped[SCREEN_ROWS + 1] = {};
  for (int i = 0; i < SCREEN_ROWS - view_rows; i++) {
    dropped[DROPPED_ROWS[i]] = true;
  }
  int shown_rows = 0;
  first_view_row = 0;
  for (int row = 1; row <= SCREEN_ROWS; row++) {
    view_row[row] = dropped[row] ? 0 : ++shown_rows;
    first_view_row = first_view_row == 0 && !dropped[row] ? row : first_view_row;
  }
  store_shared(&leave_row, view_rows);
}

// Moves the terminal's cursor forward over a short run of cells it already
// shows by sending them again, which is shorter than a cursor move (the
// spaces between the words of a line, say). False when that does not apply.
static bool resend_gap(int column, int row) {
  int gap = column - terminal_column;
  if (terminal_row != row || gap <= 0 || gap > SHORT_GAP) {
    return false;
  }
  for (int c = terminal_column; c < column; c++) {
    if (!cell_shown(c, row)) {
      return false;
    }
  }
  for (int c = terminal_column; c < column; c++) {
    append_glyph(screen.cells[row - 1][c - 1], reversed[row - 1][c - 1]);
  }
  terminal_column = column;
  return true;
}

static void send_cell(int column, int row) {
  if (output_length + OUTPUT_RESERVE > OUTPUT_BUFFER_SIZE) {
    send_output();
  }
  if (!resend_gap(column, row) && (terminal_row != row || terminal_column != column)) {
    append_cursor_move(column, row);
  }
  unsigned char byte = screen.cells[row - 1][column - 1];
  append_glyph(byte, reversed[row - 1][column - 1]);
  shown[row - 1][column - 1] = byte;
  shown_reversed[row - 1][column - 1] = reversed[row - 1][column - 1];
  shown_known[row - 1][column - 1] = true;
  // In the terminal's last column the cursor holds a pending wrap, so the
  // next cell always moves it explicitly.
  if (column < terminal_columns) {
    terminal_column = column + 1;
  } else {
    terminal_row = 0;
  }
}

static bool terminal_blank() {
  for (int row = first_view_row; row <= SCREEN_ROWS; row++) {
    if (!row_shown(row)) {
      continue;
    }
    for (int column = 1; column <= view_columns; column++) {
      if (!shown_known[row - 1][column - 1] || shown[row - 1][column - 1] != ' ' ||
          shown_reversed[row - 1][column - 1]) {
        return false;
      }
    }
  }
  return true;
}

// Makes terminal rows first to last the scroll region; that homes the
// cursor.
static void append_scroll_region(int first, int last) {
  append_text("\x1b[");
  append_number(first);
  append_text(";");
  append_number(last);
  append_text("r");
}

// The screen rows a child's output scrolls in; 0 for none.
static int child_window_first;
static int child_window_last;

static void send_scrolls() {
  if (pending_scrolls == 0) {
    return;
  }
  if (view_rows < SCREEN_ROWS) {
    // Rows left out of the view: the terminal cannot scroll it as the
    // screen scrolls, so every cell is sent again.
    memset(shown_known, 0, sizeof shown_known);
    memset(cell_written, 1, sizeof cell_written);
    any_written = true;
    pending_scrolls = 0;
    return;
  }
  append_scroll_region(1, view_rows);
  append_cursor_move(1, SCREEN_ROWS);
  // Scrolling the view by more rows than the screen has blanks it all the
  // same.
  int rows = pending_scrolls < SCREEN_ROWS ? pending_scrolls : SCREEN_ROWS;
  for (int i = 0; i < rows; i++) {
    append_text(SCROLL_DOWN_ONE_ROW);
  }
  append_text(RESET_SCROLL_REGION);
  pending_scrolls = 0;
  memmove(shown[0], shown[rows], sizeof shown[0] * (SCREEN_ROWS - rows));
  memmove(shown_reversed[0], shown_reversed[rows], sizeof shown_reversed[0] * (SCREEN_ROWS - rows));
  memset(shown_reversed[SCREEN_ROWS - rows], 0, sizeof shown_reversed[0] * rows);
  memmove(shown_known[0], shown_known[rows], sizeof shown_known[0] * (SCREEN_ROWS - rows));
  memset(shown[SCREEN_ROWS - rows], ' ', sizeof shown[0] * rows);
  memset(shown_known[SCREEN_ROWS - rows], 1, sizeof shown_known[0] * rows);
  // Resetting the scroll region homes the terminal's cursor.
  terminal_column = 1;
  terminal_row = first_view_row;
}

// Adds to the output everything the terminal lacks of the screen. The
// caller holds both locks.
static void build_frame() {
  if (terminal_fd < 0 || suspended) {
    return;
  }
  if (trust_lost) {
    // Whatever a child process set (a scroll region, a character set, video
    // attributes) goes, and is known to be gone.
    append_text(RESET_SCROLL_REGION);
    append_text(ASCII_SET);
    append_text(PLAIN_VIDEO);
    scroll_region_set = false;
    line_drawing_on = false;
    reverse_video_on = false;
    memset(shown_known, 0, sizeof shown_known);
    terminal_row = 0;
    trust_lost = false;
  }
  if (size_changed) {
    int rows = terminal_rows;
    int columns = terminal_columns;
    read_terminal_size();
    size_changed = false;
    if (rows != terminal_rows || columns != terminal_columns) {
      redraw_pending = true;
      store_shared(&view_generation, view_generation + 1);
    }
  }
  if (redraw_pending) {
    memset(shown_known, 0, sizeof shown_known);
    memset(cell_written, 1, sizeof cell_written);
    any_written = true;
    clear_pending = true;
    pending_scrolls = 0;
    terminal_cursor_shown = -1;
    redraw_pending = false;
  }
  if (clear_pending) {
    if (!terminal_blank()) {
      append_text(CLEAR_SCREEN);
      terminal_column = 1;
      terminal_row = first_view_row;
    }
    memset(shown, ' ', sizeof shown);
    memset(shown_reversed, 0, sizeof shown_reversed);
    memset(shown_known, 1, sizeof shown_known);
    clear_pending = false;
  }
  send_scrolls();
  for (; pending_bells > 0; pending_bells--) {
    append_text(BELL);
  }
  if (any_written) {
    for (int row = first_view_row; row <= SCREEN_ROWS; row++) {
      for (int column = 1; column <= view_columns && row_shown(row); column++) {
        if (cell_written[row - 1][column - 1] && !cell_shown(column, row)) {
          send_cell(column, row);
        }
      }
    }
    memset(cell_written, 0, sizeof cell_written);
    any_written = false;
  }
  append_plain_rendition();
}

// Shows the cursor where it belongs, or hides it: while a command's window
// is drawn, where and when the command shows it; else as the shape set
// says.
static void append_cursor_visibility() {
  bool visible = !cursor_hidden;
  if (window_active) {
    visible = window_cursor_visible && row_shown(window_cursor_row) &&
              window_cursor_column <= view_columns;
    if (visible && (terminal_row != window_cursor_row || terminal_column != window_cursor_column)) {
      append_cursor_move(window_cursor_column, window_cursor_row);
    }
  }
  if (terminal_cursor_shown != (visible ? 1 : 0)) {
    append_text(visible ? SHOW_CURSOR : HIDE_CURSOR);
    terminal_cursor_shown = visible ? 1 : 0;
  }
}

// Sends what the terminal lacks, then, when asked, brings its cursor to
// the console's, and shows or hides it, all in one write.
static void send_frame(bool sync_cursor) {
  pthread_mutex_lock(&terminal_lock);
  pthread_mutex_lock(&cells_lock);
  build_frame();
  if (terminal_fd >= 0 && !suspended) {
    if (sync_cursor) {
      append_cursor_sync();
    }
    append_cursor_visibility();
  }
  pthread_mutex_unlock(&cells_lock);
  send_output();
  pthread_mutex_unlock(&terminal_lock);
}

void console_draw_now() {
  send_frame(false);
}

// The end of an update: without a writer it reaches the terminal now.
static void update_done() {
  pthread_mutex_unlock(&cells_lock);
  if (!writer_running) {
    send_frame(false);
  }
}

// The screen as it stands is sent first, so that it is up to date for as
// long as the program is stopped.
static void stop_with_the_terminal_put_back() {
  pthread_mutex_lock(&terminal_lock);
  pthread_mutex_lock(&cells_lock);
  bool drawing = terminal_fd >= 0 && !suspended;
  if (drawing) {
    build_frame();
    char leave[LEAVE_SEQUENCE_SIZE];
    append(leave, compose_leave_sequence(load_shared(&leave_row), leave));
    terminal_row = 0;
  }
  pthread_mutex_unlock(&cells_lock);
  send_output();
  terminal_modes_for_stop();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  raise(SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, 0);
  pthread_sigmask(SIG_BLOCK, &stop, 0);
  terminal_modes_after_stop();
  pthread_mutex_lock(&cells_lock);
  redraw_pending = true;
  pthread_mutex_unlock(&cells_lock);
  pthread_mutex_unlock(&terminal_lock);
}

// The writer thread: a frame at most every FRAME_NANOSECONDS, and the
// job-control signals and resizes as they come.
static void* draw_frames(void*) {
  on_writer_thread = true;
  const struct timespec period = {0, FRAME_NANOSECONDS};
  for (;;) {
    int signal_number = sigtimedwait(&job_signals, 0, &period);
    if (signal_number == SIGTSTP) {
      stop_with_the_terminal_put_back();
    } else if (signal_number == SIGCONT || signal_number == SIGWINCH) {
      pthread_mutex_lock(&cells_lock);
      redraw_pending = true;
      size_changed = signal_number == SIGWINCH || size_changed;
      pthread_mutex_unlock(&cells_lock);
    }
    send_frame(false);
  }
  return 0;
}

// Starts the writer with every signal blocked; the program's other threads
// leave the job-control signals to it. A stop signal that was ignored when
// the program started stays ignored.
static void start_writer() {
  sigemptyset(&job_signals);
  sigaddset(&job_signals, SIGCONT);
  sigaddset(&job_signals, SIGWINCH);
  struct sigaction stop_action;
  if (sigaction(SIGTSTP, 0, &stop_action) == 0 && stop_action.sa_handler != SIG_IGN) {
    sigaddset(&job_signals, SIGTSTP);
  }
  sigset_t every_signal;
  sigfillset(&every_signal);
  pthread_sigmask(SIG_BLOCK, &every_signal, &child_signal_mask);
  pthread_t writer;
  writer_running = pthread_create(&writer, 0, draw_frames, 0) == 0;
  sigset_t program_mask = child_signal_mask;
  if (writer_running) {
    for (int number = 1; number < NSIG; number++) {
      if (sigismember(&job_signals, number) == 1) {
        sigaddset(&program_mask, number);
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &program_mask, 0);
}

void console_prepare_child() {
  if (writer_running) {
    pthread_sigmask(SIG_SETMASK, &child_signal_mask, 0);
  }
}

// The installer's process group, which had the terminal when it started.
static pid_t installer_group;

// A process in the background may change the terminal's foreground group
// and modes while SIGTTOU is blocked: blocks it, returning the mask to put
// back.
static sigset_t block_ttou() {
  sigset_t ttou, previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  return previous;
}

bool console_in_foreground() {
  return terminal_fd >= 0 && tcgetpgrp(terminal_fd) == installer_group;
}

void console_set_foreground(int group) {
  if (terminal_fd < 0) {
    return;
  }
  // Whichever of the two processes comes second asks from the background.
  sigset_t previous = block_ttou();
  tcsetpgrp(terminal_fd, group != 0 ? group : installer_group);
  pthread_sigmask(SIG_SETMASK, &previous, 0);
}

void console_attach(int fd) {
  pthread_mutex_lock(&terminal_lock);
  pthread_mutex_lock(&cells_lock);
  terminal_fd = fd;
  terminal_readable = false;
  output_length = 0;
  memset(screen.cells, ' ', sizeof screen.cells);
  memset(reversed, 0, sizeof reversed);
  screen.column = 1;
  screen.row = 1;
  memset(cell_written, 0, sizeof cell_written);
  memset(shown_known, 0, sizeof shown_known);
  any_written = false;
  pending_scrolls = 0;
  pending_bells = 0;
  clear_pending = false;
  trust_lost = false;
  redraw_pending = false;
  size_changed = false;
  suspended = false;
  terminal_row = 0;
  line_drawing_on = false;
  reverse_video_on = false;
  scroll_region_set = false;
  cursor_start_line = DEFAULT_START_LINE;
  cursor_end_line = DEFAULT_END_LINE;
  visible_start_line = DEFAULT_START_LINE;
  visible_end_line = DEFAULT_END_LINE;
  read_terminal_size();
  pthread_mutex_unlock(&cells_lock);
  pthread_mutex_unlock(&terminal_lock);
}

void console_restore_after_signal() {
  if (terminal_fd < 0 || load_shared(&terminal_released)) {
    return;
  }
  __atomic_store_n(&terminal_released, 1, __ATOMIC_SEQ_CST);
  // A frame the writer thread is sending ends first (for at most a fifth
  // of a second: a terminal that takes no more output is not waited for).
  const struct timespec moment = {0, 1000 * 1000};
  for (int waited = 0; waited < 200 && __atomic_load_n(&writer_writing, __ATOMIC_SEQ_CST);
       waited++) {
    nanosleep(&moment, 0);
  }
  terminal_modes_for_stop();
  char leave[LEAVE_SEQUENCE_SIZE];
  int length = compose_leave_sequence(load_shared(&leave_row), leave);
  ssize_t written = write(terminal_fd, leave, static_cast<size_t>(length));
  (void)written;
}

// While the screen is up, keys are neither echoed nor gathered into lines.
static void take_screen_modes() {
  if (terminal_readable) {
    terminal_modes_take_screen();
  }
}

// Gives the terminal up, drawn in full and with its cursor at the
// console's: to a child process (on a terminal taller than the screen with
// rows 1-25 as the scroll region) or, at exit, to whatever comes next.
static void hand_over_terminal(bool to_child) {
  pthread_mutex_lock(&terminal_lock);
  pthread_mutex_lock(&cells_lock);
  build_frame();
  if (terminal_fd >= 0) {
    // The window's terminal rows: from its first row shown to its last.
    int first = 0;
    int last = 0;
    for (int row = child_window_first; row > 0 && row <= child_window_last; row++) {
      first = first == 0 && row_shown(row) ? view_row[row] : first;
      last = row_shown(row) ? view_row[row] : last;
    }
    if (!to_child) {
      append_scroll_region_reset();
    } else if (!suspended && first > 0 && last > first) {
      append_scroll_region(first, last);
      scroll_region_set = true;
      terminal_row = 0;
    } else if (!suspended && terminal_rows > SCREEN_ROWS) {
      append_scroll_region(1, SCREEN_ROWS);
      scroll_region_set = true;
      terminal_row = 0;
    }
    append_cursor_sync();
  }
  suspended = true;
  pthread_mutex_unlock(&cells_lock);
  send_output();
  pthread_mutex_unlock(&terminal_lock);
  terminal_modes_put_back();
}

static void flush_at_exit() {
  hand_over_terminal(false);
}

// The smallest terminal the frame is drawn on; a smaller one gets the
// plain lines of a dumb terminal.
static const int MIN_FRAME_ROWS = 10;
static const int MIN_FRAME_COLUMNS = 40;

void console_open() {
  // The locale decides the terminal's character set and nothing else:
  // the program itself stays in the C locale, so that matching names
  // ignoring case is the same in every locale.
  ascii_terminal = !locale_is_utf8(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG"));
  // A terminal that says it is dumb cannot place the cursor: it gets the
  // plain lines of a run with no terminal.
  const char* terminal_type = getenv("TERM");
  bool dumb = terminal_type != 0 && strcmp(terminal_type, "dumb") == 0;
  int fd = dumb ? -1 : open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  bool readable = fd >= 0;
  if (fd < 0 && !dumb) {
    fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  struct winsize size;
  if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0 &&
      (size.ws_row < MIN_FRAME_ROWS || size.ws_col < MIN_FRAME_COLUMNS)) {
    close(fd);
    fd = -1;
    readable = false;
  }
  console_attach(fd);
  terminal_readable = readable;
  if (fd < 0) {
    return;
  }
  installer_group = getpgrp();
  terminal_modes_open(readable ? fd : -1);
  atexit(flush_at_exit);
  start_writer();
  take_screen_modes();
}

int console_view_columns() {
  pthread_mutex_lock(&terminal_lock);
  int columns = terminal_fd >= 0 ? view_columns : SCREEN_COLUMNS;
  pthread_mutex_unlock(&terminal_lock);
  return columns;
}

bool console_row_shown(int row) {
  pthread_mutex_lock(&terminal_lock);
  bool shown = terminal_fd < 0 || row_shown(row);
  pthread_mutex_unlock(&terminal_lock);
  return shown;
}

// The console draws on the controlling terminal (/dev/tty, whose own
// device numbers tell nothing), the one terminal that names its
// foreground group to the installer.
static bool draws_on(int fd) {
  return terminal_fd >= 0 && tcgetpgrp(fd) >= 0;
}

bool console_has_standard_streams() {
  return draws_on(STDOUT_FILENO) && draws_on(STDERR_FILENO);
}

void console_clear() {
  pthread_mutex_lock(&cells_lock);
  memset(screen.cells, ' ', sizeof screen.cells);
  memset(reversed, 0, sizeof reversed);
  memset(cell_written, 0, sizeof cell_written);
  any_written = false;
  pending_scrolls = 0;
  clear_pending = true;
  screen.column = 1;
  screen.row = 1;
  update_done();
}

void console_move(int column, int row) {
  if (column < 1 || column > SCREEN_COLUMNS || row < 1 || row > SCREEN_ROWS) {
    return;
  }
  pthread_mutex_lock(&cells_lock);
  screen.column = column;
  screen.row = row;
  pthread_mutex_unlock(&cells_lock);
}

static void line_feed() {
  if (screen.row < SCREEN_ROWS) {
    screen.row++;
    return;
  }
  memmove(screen.cells[0], screen.cells[1], sizeof screen.cells[0] * (SCREEN_ROWS - 1));
  memset(screen.cells[SCREEN_ROWS - 1], ' ', sizeof screen.cells[0]);
  memmove(reversed[0], reversed[1], sizeof reversed[0] * (SCREEN_ROWS - 1));
  memset(reversed[SCREEN_ROWS - 1], 0, sizeof reversed[0]);
  memmove(cell_written[0], cell_written[1], sizeof cell_written[0] * (SCREEN_ROWS - 1));
  memset(cell_written[SCREEN_ROWS - 1], 0, sizeof cell_written[0]);
  pending_scrolls++;
}

static void put_cell(unsigned char byte) {
  screen.cells[screen.row - 1][screen.column - 1] = byte;
  reversed[screen.row - 1][screen.column - 1] = false;
  cell_written[screen.row - 1][screen.column - 1] = true;
  any_written = true;
  screen.column++;
  if (screen.column > SCREEN_COLUMNS) {
    screen.column = 1;
    line_feed();
  }
}

void console_write(const char* text, size_t length) {
  pthread_mutex_lock(&cells_lock);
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
        pending_bells++;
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
  update_done();
}

void console_write_glyphs(const char* text, size_t length) {
  pthread_mutex_lock(&cells_lock);
  for (size_t i = 0; i < length; i++) {
    put_cell(static_cast<unsigned char>(text[i]));
  }
  update_done();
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
    return;
  }
  // A file or a pipe gets a line of text: UTF-8 in a UTF-8 locale, plain
  // ASCII in any other, control bytes escaped.
  char line[4 * SCREEN_COLUMNS + 1];
  cp437_to_plain_text(text, !ascii_terminal, line, sizeof line);
  fputs(line, stdout);
  fputc('\n', stdout);
}

void console_get_cursor_shape(uint8_t* start_line, uint8_t* end_line) {
  *start_line = cursor_start_line;
  *end_line = cursor_end_line;
}

void console_set_cursor_shape(uint8_t start_line, uint8_t end_line) {
  cursor_start_line = start_line;
  cursor_end_line = end_line;
  bool hidden = (start_line & HIDING_BITS) != 0;
  if (!hidden) {
    visible_start_line = start_line;
    visible_end_line = end_line;
  }
  pthread_mutex_lock(&cells_lock);
  cursor_hidden = hidden;
  pthread_mutex_unlock(&cells_lock);
  send_frame(!hidden);
}

// The terminal's modes as a command found them, put back once it has
// ended, whatever it left them as (stty raw -echo).
static struct termios modes_before_command;
static bool modes_before_command_known;

int console_relay_terminal() {
  return terminal_readable && console_in_foreground() ? terminal_fd : -1;
}

// Keys typed before the command started are not the command's.
bool console_begin_relay() {
  if (!terminal_modes_take_raw()) {
    return false;
  }
  pthread_mutex_lock(&cells_lock);
  window_active = true;
  pthread_mutex_unlock(&cells_lock);
  return true;
}

void console_pause_relay() {
  pthread_mutex_lock(&terminal_lock);
  pthread_mutex_lock(&cells_lock);
  build_frame();
  char leave[LEAVE_SEQUENCE_SIZE];
  append(leave, compose_leave_sequence(load_shared(&leave_row), leave));
  terminal_row = 0;
  suspended = true;
  pthread_mutex_unlock(&cells_lock);
  send_output();
  pthread_mutex_unlock(&terminal_lock);
  terminal_modes_for_stop();
}

void console_continue_relay() {
  terminal_modes_after_stop();
  pthread_mutex_lock(&cells_lock);
  suspended = false;
  redraw_pending = true;
  size_changed = true;
  pthread_mutex_unlock(&cells_lock);
}

bool console_begin_keys() {
  return console_relay_terminal() >= 0 && terminal_modes_take_raw();
}

int console_read_key(int wait_ms) {
  struct pollfd ready = {terminal_fd, POLLIN, 0};
  int polled = poll(&ready, 1, wait_ms);
  if (polled == 0 || (polled < 0 && errno == EINTR)) {
    return -1;
  }
  unsigned char key;
  ssize_t got = polled > 0 ? read(terminal_fd, &key, 1) : -1;
  return got == 1 ? key : got < 0 && (errno == EINTR || errno == EAGAIN) ? -1 : -2;
}

void console_end_keys() {
  take_screen_modes();
}

void console_end_relay() {
  pthread_mutex_lock(&cells_lock);
  window_active = false;
  pthread_mutex_unlock(&cells_lock);
  // The command's cursor goes with it at once.
  send_frame(false);
  take_screen_modes();
}

int console_window_place(bool full_screen, int rows[SCREEN_ROWS], int* columns, int* generation) {
  pthread_mutex_lock(&terminal_lock);
  int count = 0;
  int first = full_screen ? 1 : child_window_first;
  int last = full_screen ? SCREEN_ROWS : child_window_last;
  for (int row = first; row > 0 && row <= last; row++) {
    if (row_shown(row)) {
      rows[count++] = row;
    }
  }
  *columns = view_columns;
  *generation = load_shared(&view_generation);
  pthread_mutex_unlock(&terminal_lock);
  return count;
}

int console_view_generation() {
  return load_shared(&view_generation);
}

void console_take_size_now() {
  pthread_mutex_lock(&cells_lock);
  size_changed = true;
  pthread_mutex_unlock(&cells_lock);
  send_frame(false);
}

void console_read_rows(const int rows[], int count, unsigned char (*cells)[WINDOW_MAX_COLUMNS],
                       unsigned char (*attributes)[WINDOW_MAX_COLUMNS]) {
  pthread_mutex_lock(&cells_lock);
  for (int i = 0; i < count; i++) {
    memcpy(cells[i], screen.cells[rows[i] - 1], SCREEN_COLUMNS);
    for (int column = 0; column < SCREEN_COLUMNS; column++) {
      attributes[i][column] = reversed[rows[i] - 1][column] ? WINDOW_REVERSE : 0;
    }
  }
  pthread_mutex_unlock(&cells_lock);
}

void console_show_window(CommandWindow* window, const int rows[]) {
  pthread_mutex_lock(&cells_lock);
  for (int i = 0; i < window->rows; i++) {
    unsigned char* cells = screen.cells[rows[i] - 1];
    bool* reverse = reversed[rows[i] - 1];
    for (int column = 0; column < window->columns && column < SCREEN_COLUMNS; column++) {
      bool reverse_video = (window->attributes[i][column] & WINDOW_REVERSE) != 0;
      if (cells[column] != window->cells[i][column] || reverse[column] != reverse_video) {
        cells[column] = window->cells[i][column];
        reverse[column] = reverse_video;
        cell_written[rows[i] - 1][column] = true;
        any_written = true;
      }
    }
  }
  window_cursor_visible = window->cursor_visible;
  window_cursor_row = rows[window->cursor.row];
  window_cursor_column = window->cursor.column + 1;
  pending_bells += window->bells;
  window->bells = 0;
  update_done();
}

void console_begin_full_screen() {
  pthread_mutex_lock(&cells_lock);
  memcpy(screen_before_full, screen.cells, sizeof screen_before_full);
  memcpy(reversed_before_full, reversed, sizeof reversed_before_full);
  pthread_mutex_unlock(&cells_lock);
}

void console_end_full_screen() {
  pthread_mutex_lock(&cells_lock);
  memcpy(screen.cells, screen_before_full, sizeof screen.cells);
  memcpy(reversed, reversed_before_full, sizeof reversed);
  redraw_pending = true;
  update_done();
}

void console_set_child_window(int first_row, int last_row) {
  pthread_mutex_lock(&terminal_lock);
  child_window_first = first_row;
  child_window_last = last_row;
  pthread_mutex_unlock(&terminal_lock);
}

void console_suspend() {
  hand_over_terminal(true);
  modes_before_command_known =
      terminal_fd >= 0 && tcgetattr(terminal_fd, &modes_before_command) == 0;
}

void console_resume() {
  if (modes_before_command_known) {
    // From the background too.
    sigset_t previous = block_ttou();
    tcsetattr(terminal_fd, TCSANOW, &modes_before_command);
    pthread_sigmask(SIG_SETMASK, &previous, 0);
    modes_before_command_known = false;
  }
  take_screen_modes();
  pthread_mutex_lock(&cells_lock);
  suspended = false;
  trust_lost = true;
  // A resize while a command had the terminal was signalled to the
  // command's process group alone: the size is asked again.
  size_changed = true;
  pthread_mutex_unlock(&cells_lock);
}

const ConsoleScreen& console_screen() {
  return screen;
}
