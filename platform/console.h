// The text console: an 80 x 25 screen of CP437 cells of our own, drawn on
// the controlling terminal.
//
// The console applies the PC screen's write rules itself (wrap after column
// 80, scroll when going below row 25, CR, LF, BEL, BS, every other byte shown
// as its glyph) and never relies on the terminal's width or auto-wrap. The
// terminal shows a view of the screen that fits it: a larger one the whole
// screen in its top-left corner, a smaller one the screen's bottom rows and
// first columns. Updates change the console's cells at once; the terminal
// is sent only the cells it lacks, at most once a frame (about 20 ms) on
// the controlling terminal and at once on a terminal attached with
// console_attach, and an update that changes nothing writes nothing. With
// no controlling terminal, or one too small for the frame, the console
// keeps its cells and draws nowhere. A command's output reaches the
// terminal only as the cells of its window.
#ifndef PLATFORM_CONSOLE_H_
#define PLATFORM_CONSOLE_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/command_window.h"

const int SCREEN_COLUMNS = 80;
const int SCREEN_ROWS = 25;

// Opens the controlling terminal for drawing, or draws nowhere without one
// (or with TERM=dumb, a terminal that cannot place the cursor, or one of
// fewer than 10 rows or 40 columns); takes the locale's character set and,
// from the foreground, the screen's terminal modes (keys unechoed). On a
// terminal it starts the frame writer, which also redraws after a resize
// or a stop (^Z) and puts the terminal back before the program stops.
void console_open();

// Draws on fd from now on (-1: nowhere), each update at once, forgetting
// what the screen shows.
void console_attach(int fd);

// How many of the screen's columns the terminal shows: 80 with no
// terminal or a terminal as wide or wider, fewer on a narrower one, for a
// text that must be seen whole to wrap within.
int console_view_columns();

// Whether the terminal shows a row of the screen (all of them with no
// terminal).
bool console_row_shown(int row);

// Whether standard output and standard error are both the terminal the
// console draws on, so that what they would say can be shown instead.
bool console_has_standard_streams();

// Every cell blank, cursor to (1,1).
void console_clear();

// Moves the cursor; a position outside the screen is ignored.
void console_move(int column, int row);

// Writes CP437 bytes at the cursor under the write rules.
void console_write(const char* text, size_t length);

// Writes CP437 bytes at the cursor, each one as its glyph, controls too.
void console_write_glyphs(const char* text, size_t length);

// printf-style formatting into console_write.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes text to standard output: when that is a terminal, at the console's
// cursor at once, as the console shows it; otherwise the bytes as they
// stand, buffered until the program ends.
void console_write_stdout(const char* text);

// The cursor shape as a start-line and an end-line byte.
void console_get_cursor_shape(uint8_t* start_line, uint8_t* end_line);
void console_set_cursor_shape(uint8_t start_line, uint8_t end_line);

// Brings the terminal up to date now, as before a command starts.
void console_draw_now();

// Around a child process that shares the terminal: before it, everything
// drawn is on the terminal and the terminal's cursor is the console's; after
// it, the console no longer trusts what the terminal shows, so every cell it
// writes next is sent again.
void console_suspend();
void console_resume();

// The rows a child process's output scrolls in while it has the terminal
// (a scroll region of their terminal rows), from first_row to last_row;
// 0, 0: none, the terminal's own (rows 1-25 on a taller one).
void console_set_child_window(int first_row, int last_row);

// In a child process before it runs a program: the signal mask the
// installer started with.
void console_prepare_child();

// Whether the terminal's foreground process group is the installer's own,
// so that a command run in a group of its own may have the terminal.
bool console_in_foreground();
// Makes group (a command's, from the command's process or the installer's)
// the terminal's foreground process group, so that the keys ^C, ^\ and ^Z
// reach the command alone; 0 gives the terminal back to the installer.
void console_set_foreground(int group);

// A command given a terminal of its own, a pseudo-terminal, whose output
// the installer interprets into the command window (command_window.h) and
// draws, and to which it relays keys (command_terminal.h).
// The terminal to read keys from: the installer's, when it is in the
// terminal's foreground and can read them; -1 otherwise (the command then
// shares the terminal).
int console_relay_terminal();
// From the command's start to its end: keys typed before it are
// discarded, the rest reach the installer one by one, unechoed and
// unsignalled, to be passed on (^C is the command's terminal's to act on);
// the window's cells are drawn with its cursor; a stop or a fatal signal
// puts the terminal's modes back first. False, and nothing changed, when
// the modes cannot be set.
bool console_begin_relay();
// Around a stop of the command (^Z at its terminal), while the installer
// stops with it: the terminal as the user had it (the screen drawn, the
// cursor shown below it, the user's modes), then the relay's again and
// the screen drawn anew.
void console_pause_relay();
void console_continue_relay();
void console_end_relay();

// Keys for the installer's own question: from console_begin_keys on, the
// keys typed before are discarded and the rest read raw, a byte at a time
// (^C and ^Z are keys too); false, nothing changed, with no terminal the
// installer may read keys from (console_relay_terminal). console_read_key
// waits at most wait_ms for the next: -1 when none came, -2 when the
// terminal has no more.
bool console_begin_keys();
int console_read_key(int wait_ms);
void console_end_keys();

// The screen rows that show the command window, top to bottom: those of
// the command area (console_set_child_window) the view shows, or, for a
// full-screen program, every row of the view; their count, the columns
// the view shows, and the view's generation, which changes whenever its
// size does.
int console_window_place(bool full_screen, int rows[SCREEN_ROWS], int* columns, int* generation);
// The view's generation now, without waiting for a frame being drawn.
int console_view_generation();
// The terminal's size taken now (and the view drawn anew if it changed),
// before keys are passed on: a resize is taken by the thread that draws,
// which may not have run yet, and a key typed after a resize must reach a
// command that sees the new size.
void console_take_size_now();
// The cells of count screen rows and their video (WINDOW_REVERSE), for a
// window to start from.
void console_read_rows(const int rows[], int count, unsigned char (*cells)[WINDOW_MAX_COLUMNS],
                       unsigned char (*attributes)[WINDOW_MAX_COLUMNS]);
// The window's cells onto the screen rows that show it (one for each of
// its rows), its cursor with them; takes the bells it rang.
void console_show_window(CommandWindow* window, const int rows[]);
// Around a full-screen program: the screen kept, then put back and drawn
// again whole.
void console_begin_full_screen();
void console_end_full_screen();

// For a handler of a signal that ends the program, and safe in one: shows
// the cursor, puts the terminal's modes back and leaves the cursor below
// the screen.
void console_restore_after_signal();

// What the console holds, for tests: cells[row - 1][column - 1].
struct ConsoleScreen {
  unsigned char cells[SCREEN_ROWS][SCREEN_COLUMNS];
  int column;
  int row;
};
const ConsoleScreen& console_screen();

#endif  // PLATFORM_CONSOLE_H_
