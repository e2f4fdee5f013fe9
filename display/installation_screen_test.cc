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

}  // namespace
