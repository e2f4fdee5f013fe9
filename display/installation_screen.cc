// The installation screen's static parts and texts; see
// installation_screen.h.
#include "display/installation_screen.h"

#include <stdio.h>
#include <string.h>

#include "platform/console.h"

// Status messages and final messages are composed in a line buffer of the
// screen's width.
static const int LINE_BUFFER_SIZE = 80;
static const int STATUS_ROW = 25;
// A command's output scrolls in rows 16 to 23, over the box's bottom edge.
static const int COMMAND_ROW = 16;
static const int LAST_COMMAND_ROW = 23;
static const int BLANKED_ROWS = 7;
static const int MESSAGE_ROW = 12;
static const int CURSOR_ROW_AT_END = 24;

static const unsigned char HORIZONTAL = 0xC4;
static const unsigned char VERTICAL = 0xB3;
static const unsigned char TOP_LEFT = 0xDA;
static const unsigned char TOP_RIGHT = 0xBF;
static const unsigned char BOTTOM_LEFT = 0xC0;
static const unsigned char BOTTOM_RIGHT = 0xD9;
static const unsigned char TRACK = 0xB1;

// An 80-character frame line: left corner, 78 times the fill, right corner.
static void draw_box_line(unsigned char left, unsigned char fill, unsigned char right) {
  char text[SCREEN_COLUMNS];
  memset(text, fill, sizeof text);
  text[0] = static_cast<char>(left);
  text[SCREEN_COLUMNS - 1] = static_cast<char>(right);
  console_write(text, sizeof text);
}

void draw_frame(const char* banner, const char* copyright) {
  static const char SCALE[] =
      "\xB3 0%                                  50%                                 100% \xB3";
  static const char TITLE[] = "SOFTWARE INSTALLATION";
  char rule[SCREEN_COLUMNS];
  memset(rule, HORIZONTAL, sizeof rule);

  console_printf("%s\r\n%s\r\n", banner, copyright);
  console_write(rule, sizeof rule);
  console_move(1, 24);
  console_write(rule, sizeof rule);
  console_move(30, 9);
  console_write(TITLE, sizeof TITLE - 1);
  // Five writes of 80 characters follow without a move, each running on from the end of the row
  // before, so they fill rows 12 to 16; a piece of another width would shift those below it.
  console_move(1, 12);
  draw_box_line(TOP_LEFT, HORIZONTAL, TOP_RIGHT);
  console_write(SCALE, sizeof SCALE - 1);
  draw_box_line(VERTICAL, ' ', VERTICAL);
  draw_box_line(VERTICAL, ' ', VERTICAL);
  draw_box_line(BOTTOM_LEFT, HORIZONTAL, BOTTOM_RIGHT);
  // 76 cells, columns 3 to 78, so a blank stays inside either border. Only a full bar of 77 cells
  // reaches column 79.
  char track[SCREEN_COLUMNS - 4];
  memset(track, TRACK, sizeof track);
  console_move(3, 14);
  console_write(track, sizeof track);
}

// The walk's status, to put back once a file written behind it is done;
// whether the line shows such a file now.
static StatusAction walk_action;
static char walk_name[4096];
static bool showing_file_behind;

static void draw_status(StatusAction action, const char* name) {
  static const char* const FORMATS[] = {"Creating directory: %s", "Unpacking: %s", "Executing: %s"};
  static const int STATUS_WIDTH = 78;
  int room = STATUS_WIDTH - (static_cast<int>(strlen(FORMATS[action])) - 2);
  int length = static_cast<int>(strlen(name));
  char shortened[STATUS_WIDTH + 1];
  if (length > room && action == STATUS_EXECUTING) {
    // A command keeps its program's name and its end.
    int head = (room - 3) / 2;
    snprintf(shortened, sizeof shortened, "%.*s...%s", head, name,
             name + length - (room - 3 - head));
    name = shortened;
  } else if (length > room) {
    // A file keeps its end, the part that tells one file from another.
    snprintf(shortened, sizeof shortened, "...%s", name + length - (room - 3));
    name = shortened;
  }
  char line[LINE_BUFFER_SIZE + 1];
  snprintf(line, sizeof line, FORMATS[action], name);
  char padded[STATUS_WIDTH + 1];
  snprintf(padded, sizeof padded, "%-78.78s", line);
  console_move(1, STATUS_ROW);
  console_write_glyphs(padded, STATUS_WIDTH);
}

void show_status(StatusAction action, const char* name) {
  walk_action = action;
  snprintf(walk_name, sizeof walk_name, "%s", name);
  // A file written behind stays named until the bar has passed it (a
  // command starts only once every file before it is written).
  if (showing_file_behind && action != STATUS_EXECUTING) {
    return;
  }
  showing_file_behind = false;
  draw_status(action, name);
}

void show_file_being_written(const char* path) {
  if (path != 0) {
    // A path in the first destination, ".", is shown as the walk shows it.
    bool in_first = path[0] == '.' && (path[1] == '\\' || path[1] == '/');
    draw_status(STATUS_UNPACKING, in_first ? path + 2 : path);
    showing_file_behind = true;
  } else if (showing_file_behind) {
    draw_status(walk_action, walk_name);
    showing_file_behind = false;
  }
}

void begin_command_output() {
  console_move(1, COMMAND_ROW);
  console_set_child_window(COMMAND_ROW, LAST_COMMAND_ROW);
}

void end_command_output() {
  console_set_child_window(0, 0);
  console_move(1, COMMAND_ROW + 1);
  char blanks[SCREEN_COLUMNS * BLANKED_ROWS];
  memset(blanks, ' ', sizeof blanks);
  console_write(blanks, sizeof blanks);
}

// The row below the final message.
static int row_after_message = MESSAGE_ROW + 1;

// The final message from row 12 on, wrapped at a blank where it is wider
// than a row or than the terminal shows.
static void show_final_message(const char* text) {
  console_clear();
  int row = MESSAGE_ROW;
  size_t width = static_cast<size_t>(console_view_columns());
  size_t length = strlen(text);
  for (size_t at = 0; at < length; row++) {
    size_t part = length - at;
    if (part > width) {
      part = width;
      while (part > 0 && text[at + part] != ' ') {
        part--;
      }
      part = part > 0 ? part : width;
    }
    char line[SCREEN_COLUMNS + 1];
    memcpy(line, text + at, part);
    line[part] = '\0';
    console_move(1, row);
    console_write_stdout(line);
    at += part;
    while (text[at] == ' ') {
      at++;
    }
  }
  row_after_message = row;
  console_move(1, CURSOR_ROW_AT_END);
}

void show_complete(const char* start) {
  // Cut at 80 characters, so the message stays on one row.
  char line[LINE_BUFFER_SIZE + 1];
  snprintf(line, sizeof line, "Installation complete. Type %s <\xC4\xD9 to start.", start);
  show_final_message(line);
}

void show_stopped(const char* what_failed) {
  char text[4 * SCREEN_COLUMNS];
  snprintf(text, sizeof text, "Installation stopped before it changed anything: %s.", what_failed);
  show_final_message(text);
}

void show_incomplete(const char* what_failed) {
  char text[4 * SCREEN_COLUMNS];
  snprintf(text, sizeof text, "Installation incomplete: %s.", what_failed);
  show_final_message(text);
}

// How many rows below what was shown last the terminal shows, up to the
// cursor's row at the end; a terminal shorter than the screen leaves out
// some of them.
static int rows_left_below() {
  int rows = 0;
  for (int row = row_after_message; row < CURSOR_ROW_AT_END; row++) {
    rows += console_row_shown(row) ? 1 : 0;
  }
  return rows;
}

// The rows a line takes on the terminal.
static int rows_for(const char* line) {
  int width = console_view_columns();
  int length = static_cast<int>(strlen(line));
  return length > width ? (length + width - 1) / width : 1;
}

// Writes a line on the next rows shown below what was shown last, wrapped
// at what the terminal shows.
static void show_line_below(const char* line) {
  size_t width = static_cast<size_t>(console_view_columns());
  size_t length = strlen(line);
  size_t at = 0;
  do {
    while (row_after_message < CURSOR_ROW_AT_END && !console_row_shown(row_after_message)) {
      row_after_message++;
    }
    size_t part = length - at < width ? length - at : width;
    console_move(1, row_after_message);
    console_write(line + at, part);
    row_after_message++;
    at += part;
  } while (at < length);
}

void show_verdict_lines(int count, void (*line_of)(int index, char* out, size_t size)) {
  if (count == 0) {
    return;
  }
  row_after_message++;
  int room = rows_left_below();
  for (int i = 0; i < count; i++) {
    char line[4 * SCREEN_COLUMNS];
    line_of(i, line, sizeof line);
    int rows = rows_for(line);
    // The last row left says how many more there are, unless this line is
    // the last and fits.
    if (rows > room - (i < count - 1 ? 1 : 0)) {
      snprintf(line, sizeof line, "... and %d more: run it again with 2>FILE to read them all",
               count - i);
      if (room > 0) {
        show_line_below(line);
      }
      break;
    }
    show_line_below(line);
    room -= rows;
  }
  console_move(1, CURSOR_ROW_AT_END);
}

void show_command_lines(const OutputTail& output) {
  row_after_message++;
  int room = rows_left_below();
  if (room <= 0) {
    return;
  }
  const char* lines[OUTPUT_TAIL_LINES];
  int count =
      output_tail_last_lines(output, room < OUTPUT_TAIL_LINES ? room : OUTPUT_TAIL_LINES, lines);
  for (int i = 0; i < count; i++) {
    show_line_below(lines[i]);
  }
  console_move(1, CURSOR_ROW_AT_END);
}
