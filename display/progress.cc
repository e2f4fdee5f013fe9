// The progress bar; see progress.h.
#include "display/progress.h"

#include <string.h>

#include "platform/console.h"

static const int BAR_COLUMN = 3;
static const int BAR_ROW = 14;
static const int BAR_SCALE = 77;
static const unsigned char SOLID_BLOCK = 0xDB;

int progress_fill(int64_t position, int64_t length) {
  if (length <= 0 || position <= 0) {
    return 0;
  }
  int64_t fill = position >= length ? BAR_SCALE : position * BAR_SCALE / length;
  return static_cast<int>(fill);
}

// Each refresh writes the whole run, yet the terminal receives only the
// cells it does not already show: the console sends a cell only when it
// differs from what it knows the terminal holds. The read position never
// falls during a run, so every run covers the one before and a refresh sends
// just the cells it adds, or nothing. After a command has used the terminal
// the console trusts none of its cells, and the next refresh sends the whole
// run again, exactly as a full redraw would.
void refresh_progress(int64_t position, int64_t length) {
  static char run[BAR_SCALE];
  if (run[0] == 0) {
    memset(run, SOLID_BLOCK, sizeof run);
  }
  int fill = progress_fill(position, length);
  console_move(BAR_COLUMN, BAR_ROW);
  console_write(run, static_cast<size_t>(fill));
}
