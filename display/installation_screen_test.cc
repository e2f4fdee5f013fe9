// Tests of the installation screen's command area, against the console's
// own cells.
#include "display/installation_screen.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/console.h"

namespace {

std::string row_of(int row) {
  const ConsoleScreen& screen = console_screen();
  return std::string(reinterpret_cast<const char*>(screen.cells[row - 1]), SCREEN_COLUMNS);
}

// A command's output starts at (1,16) over the box's bottom edge; after
// it rows 17-23 are blanked and row 16 keeps what it wrote there, the edge
// standing where it wrote nothing, for the next command to start on.
TEST(InstallationScreenTest, CommandsStartOnRowSixteenWhichKeepsWhatTheyWrote) {
  console_attach(-1);
  console_clear();
  draw_frame("banner", "copyright");
  const std::string bottom_edge = "\xC0" + std::string(SCREEN_COLUMNS - 2, '\xC4') + "\xD9";
  const std::string blank(SCREEN_COLUMNS, ' ');
  ASSERT_EQ(row_of(16), bottom_edge);
  const char* const written[] = {"first\r\nsecond line", "x"};
  const std::string row_16_after[] = {"first" + bottom_edge.substr(5),
                                      "xirst" + bottom_edge.substr(5)};
  for (int command = 0; command < 2; command++) {
    begin_command_output();
    EXPECT_EQ(row_of(16), command == 0 ? bottom_edge : row_16_after[0]);
    for (int row = 17; row <= 23; row++) {
      EXPECT_EQ(row_of(row), blank) << "row " << row;
    }
    EXPECT_EQ(console_screen().row, 16);
    EXPECT_EQ(console_screen().column, 1);
    console_write(written[command], strlen(written[command]));
    end_command_output();
    EXPECT_EQ(row_of(16), row_16_after[command]) << "command " << command;
    for (int row = 17; row <= 23; row++) {
      EXPECT_EQ(row_of(row), blank) << "row " << row;
    }
    EXPECT_EQ(row_of(15).substr(0, 1), "\xB3");
    EXPECT_EQ(row_of(24), std::string(SCREEN_COLUMNS, '\xC4'));
    EXPECT_EQ(console_screen().row, 24);
    EXPECT_EQ(console_screen().column, 1);
  }
}

// The status line holds every byte of a name as its glyph, so that a name
// with a line feed, a carriage return, a backspace or a bell moves and
// rings nothing; a long command shows its program and its end, a long
// file name its end.
TEST(InstallationScreenTest, TheStatusLineShowsEveryByteAndElidesLongNames) {
  struct Case {
    StatusAction action;
    std::string name;
    std::string shown;  // after "Executing: " or "Unpacking: "
  };
  const std::string long_command = "./setup.sh " + std::string(60, 'a') + " --last-option";
  const std::string long_file = "share/" + std::string(70, 'f') + "/end.txt";
  const Case cases[] = {
      {STATUS_EXECUTING, "echo one\necho two\r\b\a", "echo one\necho two\r\b\a"},
      {STATUS_EXECUTING, long_command,
       "./setup.sh " + std::string(21, 'a') + "..." + std::string(18, 'a') + " --last-option"},
      {STATUS_UNPACKING, long_file, "..." + long_file.substr(long_file.size() - 64)},
  };
  for (const Case& c : cases) {
    console_attach(-1);
    console_clear();
    draw_frame("banner", "copyright");
    show_status(c.action, c.name.c_str());
    std::string expected = (c.action == STATUS_EXECUTING ? "Executing: " : "Unpacking: ") + c.shown;
    EXPECT_EQ(row_of(25), expected + std::string(SCREEN_COLUMNS - expected.size(), ' ')) << c.name;
    EXPECT_EQ(row_of(24), std::string(SCREEN_COLUMNS, '\xC4')) << "nothing scrolled";
    EXPECT_EQ(console_screen().row, 25);
  }
}

}  // namespace
