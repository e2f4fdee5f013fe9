// End-to-end tests of the installation screen on terminals as people have
// them: a view of the 80 x 25 screen cut to the terminal's size, a resize in
// the middle of a run, a stop (^Z) and fg from an interactive shell, and a
// locale that is not UTF-8.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/installer_fixture.h"

namespace {

const std::string FINAL_MESSAGE = "Installation complete. Type TARN <─┘ to start.";

// The cells of a terminal, row by row.
using Cells = std::vector<std::u32string>;

Cells cells_of(const TerminalScreen& screen, int rows, int columns) {
  Cells cells(static_cast<size_t>(rows));
  for (int row = 1; row <= rows; row++) {
    for (int column = 1; column <= columns; column++) {
      cells[static_cast<size_t>(row - 1)] += screen.cell(column, row);
    }
  }
  return cells;
}

std::string text_of(const std::u32string& row) {
  std::string text;
  for (char32_t code : row) {
    text += utf8_encode(code);
  }
  return text;
}

// The screen's rows 1 to 25 less those given.
std::vector<int> rows_but(const std::vector<int>& dropped) {
  std::vector<int> rows;
  for (int row = 1; row <= 25; row++) {
    if (std::find(dropped.begin(), dropped.end(), row) == dropped.end()) {
      rows.push_back(row);
    }
  }
  return rows;
}

class TerminalViewTest : public InstallerFixture {
 protected:
  // An interactive bash in the product directory that starts the installer
  // placed there as soon as it prompts.
  RunOptions from_a_shell() {
    RunOptions options;
    options.directory = target_;
    options.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
    options.set_environment = {{"PS1", "$ "}};
    options.typed_input = "./INSTALL.EXE\n";
    options.type_after = "$ ";
    return options;
  }
};

// A terminal shorter than the screen shows the screen's rows less its blank
// ones (the banner kept on 80 x 24), a narrower one its first columns, a
// larger one all of it in its top-left corner; nothing lands outside. The
// command's output starts on the row of the terminal that stands for row
// 16, and the ending's message, wrapped at words on a narrow terminal, and
// the cursor stand on the rows that stand for rows 12 and 24.
TEST_F(TerminalViewTest, ShowsTheRowsAndFirstColumnsThatFit) {
  struct Size {
    int rows;
    int columns;
    std::vector<int> screen_rows;  // shown, in order
    std::vector<std::string> message;
  };
  const Size sizes[] = {
      {25, 80, rows_but({}), {FINAL_MESSAGE}},
      {24, 80, rows_but({8}), {FINAL_MESSAGE}},
      {20, 60, rows_but({4, 5, 6, 7, 8}), {FINAL_MESSAGE}},
      {12,
       40,
       {1, 2, 3, 9, 12, 13, 14, 15, 16, 17, 24, 25},
       {"Installation complete. Type TARN <─┘ to", "start."}},
      {43, 132, rows_but({}), {FINAL_MESSAGE}},
  };
  source("X", std::string(5000, 'x'));
  const std::string manifest = std::string("directory .\nfile X.TXT X\n") + MARK_COMMAND;
  Cells screen;  // as the exact 80 x 25 terminal shows it
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.columns) + " x " + std::to_string(size.rows));
    ScratchDirectory product;
    target_ = product.path();
    RunOptions options;
    options.rows = size.rows;
    options.columns = size.columns;
    RunResult result = install(manifest, options);
    expect_completed(result);
    Cells shown;
    replay_to_each_mark(result.output, size.rows, size.columns, [&](const TerminalScreen& at_mark) {
      shown = cells_of(at_mark, size.rows, size.columns);
    });
    ASSERT_EQ(shown.size(), static_cast<size_t>(size.rows)) << "no mark";
    if (screen.empty()) {
      screen = shown;
    }
    const int view_columns = std::min(size.columns, 80);
    int row_of_12 = 0, row_of_24 = 0;
    for (int row = 1; row <= size.rows; row++) {
      std::u32string expected(static_cast<size_t>(size.columns), U' ');
      if (row <= static_cast<int>(size.screen_rows.size())) {
        int screen_row = size.screen_rows[static_cast<size_t>(row - 1)];
        row_of_12 = screen_row == 12 ? row : row_of_12;
        row_of_24 = screen_row == 24 ? row : row_of_24;
        expected.replace(0, static_cast<size_t>(view_columns),
                         screen[static_cast<size_t>(screen_row - 1)], 0,
                         static_cast<size_t>(view_columns));
      }
      EXPECT_EQ(text_of(shown[static_cast<size_t>(row - 1)]), text_of(expected)) << "row " << row;
    }
    for (size_t line = 0; line < size.message.size(); line++) {
      int row = row_of_12 + static_cast<int>(line);
      EXPECT_EQ(result.screen->text(row, 1, characters(size.message[line])), size.message[line]);
    }
    EXPECT_EQ(result.screen->cursor_row(), row_of_24);
    EXPECT_EQ(result.screen->cursor_column(), 1);
  }
  EXPECT_EQ(text_of(screen[8]).find("SOFTWARE INSTALLATION"), size_t{29});
}

// Resized from 80 x 25 to 60 x 20 while a command runs, the installer draws
// the whole view anew once the command has ended; the command's terminal
// takes the new size at once, and the line typed reaches the command.
TEST_F(TerminalViewTest, RedrawsAfterAResize) {
  RunOptions options;
  bool resized = false;
  options.on_output = [&](const std::string& output, TerminalScreen& screen, pid_t, int master) {
    if (!resized && output.find("MARK") != std::string::npos) {
      resized = true;
      set_terminal_size(master, &screen, 20, 60);
      ASSERT_EQ(write(master, "go\n", 3), 3);
    }
  };
  source("WAIT.BAT", "echo MARK; read line; echo \"$line\" > TYPED; stty size > SIZE\n");
  RunResult result = install(
      "directory .\nfile WAIT.BAT WAIT.BAT\nexecute WAIT\n" + std::string(MARK_COMMAND), options);
  expect_completed(result);
  ASSERT_TRUE(resized);
  EXPECT_EQ(read_file(at("TYPED")), "go\n");
  // The command's terminal is its window: the command area's 8 rows, as
  // wide as the view.
  EXPECT_EQ(read_file(at("SIZE")), "8 60\n");
  size_t first_mark = result.output.find("MARK");
  size_t final_clear = result.output.rfind("\x1b[2J", result.output.find("Installation complete"));
  ASSERT_LT(first_mark, final_clear);
  // The view as the second command left it: up to the frame after its
  // output (the cursor hidden again once the command has ended), since a
  // frame on the way to the final screen may show the command area
  // emptied first.
  size_t second_output = result.output.rfind("MARK", final_clear);
  size_t shown_until = std::min(result.output.find("\x1b[?25l", second_output), final_clear);
  TerminalScreen replay(25, 80);
  replay.feed(result.output.data(), first_mark);
  replay.resize(20, 60);
  replay.feed(result.output.data() + first_mark, shown_until - first_mark);
  // Screen rows 1-3 and 9-25 (the blank rows 4-8 left out), columns 1-60.
  EXPECT_EQ(replay.text(1, 11, 21), "TarnBBS-DOS");
  EXPECT_EQ(replay.row_text(3), repeat("─", 60));
  EXPECT_EQ(replay.text(4, 30, 50), "SOFTWARE INSTALLATION");
  EXPECT_EQ(replay.row_text(7), "┌" + repeat("─", 59));
  EXPECT_EQ(replay.text(9, 1, 2), "│ ");
  // The command area (screen rows 16-23) after the second command: row 16
  // keeps the first one's word over the box's edge, the second one's is
  // below it, the typed line is gone.
  EXPECT_EQ(replay.row_text(11), "MARK" + repeat("─", 56));
  EXPECT_EQ(replay.text(12, 1, 5), "MARK ");
  for (int row = 13; row <= 18; row++) {
    EXPECT_EQ(replay.row_text(row), std::string(60, ' ')) << "row " << row;
  }
  EXPECT_EQ(replay.row_text(19), repeat("─", 60));
  EXPECT_EQ(replay.text(20, 1, 20), "Executing: echo; ech");
}

// ^Z in an interactive shell while the screen is up: the cursor is shown
// for as long as the installer is stopped, and after fg the whole screen is
// drawn again and the cursor hidden. ^Z is typed as soon as the installer
// has hidden the cursor, while a large entry still keeps it from its
// command.
TEST_F(TerminalViewTest, StopAndContinueFromAShell) {
  const off_t big = 512 << 20;
  write_file(package_ / "BIG", "");
  std::filesystem::resize_file(package_ / "BIG", static_cast<uintmax_t>(big));
  std::string installer =
      place_installer(std::string("directory .\nfile BIG.DAT BIG store\n") + MARK_COMMAND, 0755);
  RunOptions options = from_a_shell();
  enum { RUNNING, STOPPED, CONTINUED, DONE } stage = RUNNING;
  bool cursor_shown_while_stopped = false;
  options.on_output = [&](const std::string& output, TerminalScreen& screen, pid_t, int master) {
    if (stage == RUNNING && output.find("\x1b[?25l") != std::string::npos) {
      ASSERT_EQ(write(master, "\x1a", 1), 1);
      stage = STOPPED;
    } else if (stage == STOPPED && output.find("Stopped") != std::string::npos &&
               output.rfind("$ ") > output.find("Stopped")) {
      cursor_shown_while_stopped = screen.cursor_visible();
      ASSERT_EQ(write(master, "fg\n", 3), 3);
      stage = CONTINUED;
    } else if (stage == CONTINUED && output.find("Installation complete") != std::string::npos &&
               output.rfind("$ ") > output.find("Installation complete")) {
      ASSERT_EQ(write(master, "exit\n", 5), 5);
      stage = DONE;
    }
  };
  RunResult result = run_in_terminal(options);
  ASSERT_EQ(stage, DONE);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(cursor_shown_while_stopped);
  EXPECT_FALSE(file_exists(installer));
  EXPECT_EQ(file_status(at("BIG.DAT")).st_size, big);
  // At the command after fg: the frame where it belongs, the shell's lines
  // gone, the cursor hidden again (until the command's window shows its
  // own).
  size_t resumed = result.output.find("fg");
  EXPECT_LT(result.output.find("\x1b[?25l", resumed), result.output.find("MARK", resumed));
  size_t mark = result.output.find("MARK", resumed);
  ASSERT_NE(mark, std::string::npos);
  TerminalScreen replay(25, 80);
  replay.feed(result.output.data(), mark);
  EXPECT_EQ(replay.text(9, 30, 50), "SOFTWARE INSTALLATION");
  EXPECT_EQ(replay.row_text(24), repeat("─", 80));
  EXPECT_EQ(replay.text(25, 1, 16), "Executing: echo;");
  EXPECT_EQ(replay.row_text(23), std::string(80, ' ')) << "the shell's lines are gone";
  EXPECT_EQ(replay.cell(3, 14), U'█');
}

// ^Z while a command reads from its terminal: the command stops, and the
// installer with it, so that the shell's prompt comes back; after fg the
// command reads the line typed, and the installation ends.
TEST_F(TerminalViewTest, StopAndContinueDuringACommand) {
  source("ASK.BAT", "echo MA\"\"RK; read line; echo \"$line\" > TYPED\n");
  std::string installer = place_installer("directory .\nfile ASK.BAT ASK.BAT\nexecute ASK\n", 0755);
  RunOptions options = from_a_shell();
  enum { RUNNING, STOPPED, CONTINUED, DONE } stage = RUNNING;
  size_t continued_at = 0;
  bool cursor_shown_while_stopped = false;
  int stopped_row = 0;
  options.on_output = [&](const std::string& output, TerminalScreen& screen, pid_t, int master) {
    if (stage == RUNNING && output.find("MARK") != std::string::npos) {
      ASSERT_EQ(write(master, "\x1a", 1), 1);
      stage = STOPPED;
    } else if (stage == STOPPED && output.find("Stopped") != std::string::npos &&
               output.rfind("$ ") > output.find("Stopped")) {
      cursor_shown_while_stopped = screen.cursor_visible();
      for (int row = 1; row <= 25; row++) {
        stopped_row = screen.row_text(row).find("Stopped") != std::string::npos ? row : stopped_row;
      }
      ASSERT_EQ(write(master, "fg\n", 3), 3);
      continued_at = output.size();
      stage = CONTINUED;
    } else if (stage == CONTINUED &&
               output.find("INSTALL.EXE", continued_at) != std::string::npos) {
      ASSERT_EQ(write(master, "typed\n", 6), 6);
      continued_at = std::string::npos;
    } else if (stage == CONTINUED && output.find("Installation complete") != std::string::npos &&
               output.rfind("$ ") > output.find("Installation complete")) {
      ASSERT_EQ(write(master, "exit\n", 5), 5);
      stage = DONE;
    }
  };
  RunResult result = run_in_terminal(options);
  ASSERT_EQ(stage, DONE) << result.output;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(read_file(at("TYPED")), "typed\n");
  EXPECT_FALSE(file_exists(installer));
  EXPECT_TRUE(result.screen->cursor_visible());
  // Stopped, the terminal is the user's whole: the cursor shown, the
  // shell's lines below the screen, not in the command's window.
  EXPECT_TRUE(cursor_shown_while_stopped);
  EXPECT_GE(stopped_row, 24);
  // After fg the frame stands whole again around the command.
  size_t resumed = result.output.find("fg\r\n");
  size_t final_clear = result.output.rfind("\x1b[2J", result.output.find("Installation complete"));
  ASSERT_LT(resumed, final_clear);
  TerminalScreen replay(25, 80);
  replay.feed(result.output.data(), final_clear);
  EXPECT_EQ(replay.text(1, 11, 21), "TarnBBS-DOS");
  EXPECT_EQ(replay.text(9, 30, 50), "SOFTWARE INSTALLATION");
  EXPECT_EQ(replay.row_text(24), repeat("─", 80));
  EXPECT_EQ(replay.text(25, 1, 16), "Executing: ASK  ");
}

// Outside a UTF-8 locale nothing but ASCII is sent: the frame arrives in the
// terminal's line-drawing set, the track as its checkerboard, and the bar's
// fill in reverse video, so that it stands out from the track.
TEST_F(TerminalViewTest, OutsideAUtf8LocaleDrawsWithTheLineDrawingSet) {
  source("A", "a\n");
  source("B", std::string(100000, 'b'));
  RunOptions options;
  options.set_environment = {{"LC_ALL", "C"}};
  RunResult result =
      install(std::string("file A.TXT A\n") + MARK_COMMAND + "file B.DAT B\n", options);
  expect_completed(result);
  EXPECT_EQ(std::count_if(result.output.begin(), result.output.end(),
                          [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; }),
            0);
  int marks = 0;
  replay_to_each_mark(result.output, 25, 80, [&](const TerminalScreen& screen) {
    marks++;
    EXPECT_EQ(screen.row_text(12), "┌" + repeat("─", 78) + "┐");
    EXPECT_EQ(screen.text(13, 1, 4), "│ 0%");
    EXPECT_EQ(screen.row_text(24), repeat("─", 80));
    int fill = 0;
    while (fill < 76 && screen.reverse(3 + fill, 14) && screen.cell(3 + fill, 14) == U' ') {
      fill++;
    }
    EXPECT_GT(fill, 0);
    for (int column = 3 + fill; column <= 78; column++) {
      EXPECT_EQ(screen.cell(column, 14), U'▒') << "column " << column;
      EXPECT_FALSE(screen.reverse(column, 14)) << "column " << column;
    }
    EXPECT_LT(fill, 76);
  });
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(result.screen->text(12, 1, 46), FINAL_MESSAGE);
  EXPECT_FALSE(result.screen->reverse(1, 12));
}

}  // namespace
