// Tests of the installation screen's command area, against the console's
// own cells: cleared for each command, the box's edge drawn again after it.
#include "display/installation_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

namespace {

std::string row_of(int row) {
  const ConsoleScreen& screen = console_screen();
  return std::string(reinterpret_cast<const char*>(screen.cells[row - 1]), SCREEN_COLUMNS);
}

TEST(InstallationScreenTest, TheCommandAreaIsClearForEachCommandAndTheFrameComesBack) {
  console_attach(-1);
  console_clear();
  draw_frame("banner", "copyright");
  const std::string bottom_edge = "\xC0" + std::string(SCREEN_COLUMNS - 2, '\xC4') + "\xD9";
  const std::string blank(SCREEN_COLUMNS, ' ');
  ASSERT_EQ(row_of(16), bottom_edge);
  for (int command = 0; command < 2; command++) {
    begin_command_output();
    for (int row = 16; row <= 23; row++) {
      EXPECT_EQ(row_of(row), blank) << "row " << row;
    }
    EXPECT_EQ(console_screen().row, 16);
    EXPECT_EQ(console_screen().column, 1);
    EXPECT_EQ(row_of(15).substr(0, 1), "\xB3");
    EXPECT_EQ(row_of(24), std::string(SCREEN_COLUMNS, '\xC4'));
    // What a command leaves in the cells (a note of the installer's own,
    // say) goes too.
    console_write("noted", 5);
    end_command_output();
    EXPECT_EQ(row_of(16), bottom_edge);
    for (int row = 17; row <= 23; row++) {
      EXPECT_EQ(row_of(row), blank) << "row " << row;
    }
    EXPECT_EQ(console_screen().row, 24);
    EXPECT_EQ(console_screen().column, 1);
  }
}

}  // namespace
