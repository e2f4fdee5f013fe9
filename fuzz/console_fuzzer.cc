// Fuzzes the console's write rules: any mix of cursor moves and bytes keeps
// the cursor on the 80 x 25 screen, and what the console sends a terminal
// (here /dev/null, so that the output path runs) never breaks it.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "platform/console.h"

static void require(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int sink = open("/dev/null", O_WRONLY);
  console_attach(sink);
  console_clear();
  size_t at = 0;
  while (at < size) {
    uint8_t operation = data[at++];
    if (operation < 32 && at + 2 <= size) {
      // A move, also to places off the screen, which are ignored.
      console_move(data[at] - 10, data[at + 1] - 10);
      at += 2;
    } else {
      size_t length = operation % 97;
      if (length > size - at) {
        length = size - at;
      }
      console_write(reinterpret_cast<const char*>(data + at), length);
      at += length;
    }
    const ConsoleScreen& screen = console_screen();
    require(screen.column >= 1 && screen.column <= SCREEN_COLUMNS);
    require(screen.row >= 1 && screen.row <= SCREEN_ROWS);
  }
  console_suspend();
  console_resume();
  return 0;
}
