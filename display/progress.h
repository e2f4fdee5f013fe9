// The progress bar: solid blocks from column 3 of row 14 over the frame's
// track, showing how far the installer's own file has been read.
#ifndef DISPLAY_PROGRESS_H_
#define DISPLAY_PROGRESS_H_

#include <stdint.h>

// The number of cells, of 77, filled at read position `position` of a file
// of `length` bytes: position x 77 / length, truncated, in 64 bits so that
// large files cannot overflow, never below 0 or above 77.
int progress_fill(int64_t position, int64_t length);

// Redraws the bar for read position `position` in the installer's own file
// of `length` bytes.
void refresh_progress(int64_t position, int64_t length);

#endif  // DISPLAY_PROGRESS_H_
