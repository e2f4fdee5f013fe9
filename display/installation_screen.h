// The installation screen's static parts and texts: the frame drawn once
// (the product's banner and copyright, the rules, the title and the box
// with the bar's scale and track), the status line of row 25, the command
// area from row 16, and the final message on row 12. The bar itself is
// progress.h's.
#ifndef DISPLAY_INSTALLATION_SCREEN_H_
#define DISPLAY_INSTALLATION_SCREEN_H_

#include <stddef.h>

#include "platform/output_tail.h"

// Draws the frame on a cleared screen, banner and copyright on rows 1 and 2.
void draw_frame(const char* banner, const char* copyright);

// What the status line says the walk is doing, with the record's name,
// every byte of it shown as its glyph (a control byte acts on nothing). A
// name too long for the line is shown by its end, behind "..."; a command
// by its start (the program) and its end, "..." for the middle.
enum StatusAction { STATUS_CREATING_DIRECTORY, STATUS_UNPACKING, STATUS_EXECUTING };
void show_status(StatusAction action, const char* name);

// While a file written behind the walk (a large one on a writer thread)
// is not written yet, the status line names it (path) rather than the
// record the walk has reached; 0 puts the walk's status back.
void show_file_being_written(const char* path);

// Around a command: the command area, rows 16 to 23, made the window its
// output is shown in, the cursor on its first row, over the box's bottom
// edge; after it rows 17 to 23 blanked, and row 16 keeping what the
// command wrote there (the edge where it wrote nothing).
void begin_command_output();
void end_command_output();

// Clears the screen and writes the final message on row 12 (and on, for
// one wider than a row), on standard output: how to start the product
// (start, the word to type), or what failed ("1 file could not be
// written, 1 required command failed"). The cursor is left on row 24.
void show_complete(const char* start);
void show_incomplete(const char* what_failed);
// The final message of a run that a failed check stopped before it
// changed anything.
void show_stopped(const char* what_failed);

// Below the final message, after a blank row, up to row 23, each cut to
// what the terminal shows: what went wrong, as many of count lines
// (line_of gives each) as fit, the last row saying how many more there are
// when not all do; then, after a blank row, the last lines the commands
// wrote, which scrolled through the command area while they ran, as many
// as fit, the newest kept. The cursor is left on row 24.
void show_verdict_lines(int count, void (*line_of)(int index, char* out, size_t size));
void show_command_lines(const OutputTail& output);

#endif  // DISPLAY_INSTALLATION_SCREEN_H_
