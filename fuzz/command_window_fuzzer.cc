// Fuzzes the command window: whatever a command writes, split anywhere and
// with resizes between the pieces, the window's cursor and scroll region
// stay inside it, its size within the screen, its answers within their
// buffer.
#include <stddef.h>
#include <stdint.h>

#include "platform/command_window.h"

static void require(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

static void check(const CommandWindow& window) {
  require(window.rows >= 1 && window.rows <= WINDOW_MAX_ROWS);
  require(window.columns >= 1 && window.columns <= WINDOW_MAX_COLUMNS);
  require(window.cursor.row >= 0 && window.cursor.row < window.rows);
  require(window.cursor.column >= 0 && window.cursor.column < window.columns);
  require(window.top >= 0 && window.top < window.bottom + 1 && window.bottom < window.rows);
  require(window.reply_length >= 0 && window.reply_length <= WINDOW_REPLY_SIZE);
  require(window.remembered_count >= 0 && window.remembered_count <= WINDOW_REMEMBERED_MODES);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CommandWindow window;
  command_window_start(&window, 8, 80, size > 0 && (data[0] & 1) != 0, nullptr, nullptr);
  command_window_set_full_size(&window, 25, 80);
  size_t at = 0;
  while (at < size) {
    uint8_t operation = data[at++];
    if (operation < 8 && at + 2 <= size) {
      // A resize of the view, to any size, nonsense included.
      if (operation < 4) {
        command_window_resize(&window, data[at] % 30 - 2, data[at + 1] % 90 - 2);
      } else {
        command_window_set_full_size(&window, data[at] % 30 - 2, data[at + 1] % 90 - 2);
      }
      at += 2;
    } else {
      size_t length = operation % 61;
      if (length > size - at) {
        length = size - at;
      }
      command_window_feed(&window, reinterpret_cast<const char*>(data + at), length);
      at += length;
      window.reply_length = operation & 1 ? window.reply_length : 0;
    }
    check(window);
  }
  return 0;
}
