// Tests of the progress bar: the fill arithmetic, and what a refresh leaves
// in the console's cells and cursor for a given read position.
#include "display/progress.h"

#include <gtest/gtest.h>

#include "platform/console.h"

namespace {

TEST(ProgressFillTest, TruncatesAndCapsAtSeventySevenCells) {
  struct Case {
    int64_t position;
    int64_t length;
    int fill;
  };
  const Case cases[] = {
      {0, 1000, 0},
      {12, 1000, 0},  // 924 / 1000 truncates to 0
      {13, 1000, 1},
      {500, 1000, 38},
      {996, 1000, 76},  // four trailer bytes unread: column 78 at most
      {1000, 1000, 77},
      {5000, 1000, 77},  // past the end of the file
      {-1, 1000, 0},     // a failed position query
      {10, 0, 0},        // a failed or empty length
      // Past 27,889,398 bytes position x 77 no longer fits in 32 bits.
      {27889399, 28000000, 76},
      {20000000, 40000000, 38},
      {int64_t{3} << 32, int64_t{4} << 32, 57},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_fill(c.position, c.length), c.fill) << c.position << " of " << c.length;
  }
}

// A refresh writes the run at (3,14) and leaves the cursor behind it, or at
// (3,14) when there is nothing to draw.
TEST(RefreshProgressTest, DrawsTheRunForThePosition) {
  console_attach(-1);
  console_clear();
  struct Step {
    int64_t position;
    int cells;
  };
  const Step steps[] = {{0, 0}, {99, 0}, {100, 1}, {3850, 38}, {7696, 76}, {7700, 77}};
  for (const Step& step : steps) {
    refresh_progress(step.position, 7700);
    const ConsoleScreen& screen = console_screen();
    int cells = 0;
    while (cells < SCREEN_COLUMNS - 2 && screen.cells[13][2 + cells] == 0xDB) {
      cells++;
    }
    EXPECT_EQ(cells, step.cells) << "at " << step.position;
    EXPECT_EQ(screen.row, 14);
    EXPECT_EQ(screen.column, 3 + step.cells);
  }
}

}  // namespace
