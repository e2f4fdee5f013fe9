// Cursor concealment; see cursor.h.
#include "display/cursor.h"

#include <stdint.h>

#include "platform/console.h"

// A start line with either of these bits set means the cursor is hidden.
static const uint8_t HIDDEN_BITS = 0x30;

static uint16_t remembered_start_line = 6;
static uint16_t remembered_end_line = 7;

void hide_cursor() {
  uint8_t start_line;
  uint8_t end_line;
  console_get_cursor_shape(&start_line, &end_line);
  if (start_line & HIDDEN_BITS) {
    return;
  }
  remembered_start_line = start_line;
  remembered_end_line = end_line;
  console_set_cursor_shape(HIDDEN_BITS, 0);
}

void restore_cursor() {
  uint8_t start_line;
  uint8_t end_line;
  console_get_cursor_shape(&start_line, &end_line);
  if (start_line & HIDDEN_BITS) {
    console_set_cursor_shape(static_cast<uint8_t>(remembered_start_line),
                             static_cast<uint8_t>(remembered_end_line));
  }
}
