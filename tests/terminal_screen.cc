// The libvterm-backed test terminal; see terminal_screen.h.
#include "tests/terminal_screen.h"

// Feeds terminal output to libvterm and reads the resulting screen back cell by cell. feed
// collects bytes in pending_ and passes on only the prefix that complete_prefix_length finds
// whole, so the tail waits for the next call. While it takes input, libvterm calls the static
// callbacks with the object as user, which is how cursor visibility, the bell count and replies to
// queries come out. Rows and columns count from 1 in this interface and from 0 in libvterm, so
// each accessor converts.
size_t complete_prefix_length(const std::string& data) {
  size_t safe = 0;
  size_t i = 0;
  while (i < data.size()) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == 0x1b) {
      if (i + 1 >= data.size()) {
        return safe;
      }
      unsigned char kind = static_cast<unsigned char>(data[i + 1]);
      size_t j = i + 2;
      if (kind == '[') {
        while (j < data.size() && !(data[j] >= 0x40 && data[j] <= 0x7e)) {
          j++;
        }
        if (j >= data.size()) {
          // For "ab" followed by ESC [ 3 the scan runs out with safe still 2: "ab" goes on and the
          // three bytes are held.
          return safe;
        }
        i = j + 1;
      } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
        // A string ends at BEL or at ESC and a backslash. An ESC that is the last byte so far does
        // not end it, since the backslash may come with the next read.
        while (j < data.size() && data[j] != '\a' &&
               !(data[j] == 0x1b && j + 1 < data.size() && data[j + 1] == '\\')) {
          j++;
        }
        if (j >= data.size() || (data[j] == 0x1b && j + 1 >= data.size())) {
          return safe;
        }
        i = data[j] == '\a' ? j + 1 : j + 2;
      } else {
        // Starts at the byte after ESC, which may itself be an intermediate: ESC 7 takes two
        // bytes, ESC ( 0 takes three.
        j = i + 1;
        while (j < data.size() && data[j] >= 0x20 && data[j] <= 0x2f) {
          j++;
        }
        if (j >= data.size()) {
          return safe;
        }
        i = j + 1;
      }
    } else if (c >= 0xC0) {
      // The lead byte alone gives the length, so 0xE2 claims three bytes; the bytes after it are
      // not checked.
      size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + length > data.size()) {
        return safe;
      }
      i += length;
    } else {
      i++;
    }
    safe = i;
  }
  return safe;
}

// The first byte holds the length mark and the top bits, each later one six more: U+2500 becomes
// E2 94 80.
std::string utf8_encode(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// Filled by position, so the order must match libvterm's struct; the null slots are events not
// listened for.
const VTermScreenCallbacks TerminalScreen::CALLBACKS = {
    nullptr, nullptr, nullptr, &TerminalScreen::on_settermprop, &TerminalScreen::on_bell,
    nullptr, nullptr, nullptr,
};

TerminalScreen::TerminalScreen(int rows, int columns) : columns_(columns) {
  vt_ = vterm_new(rows, columns);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  // Set before the reset below, so that the cursor state the reset announces reaches
  // cursor_visible_.
  vterm_screen_set_callbacks(screen_, &CALLBACKS, this);
  vterm_output_set_callback(vt_, &TerminalScreen::on_output, this);
  vterm_screen_reset(screen_, 1);
}

TerminalScreen::~TerminalScreen() {
  // Frees the screen as well, since it belongs to the VTerm.
  vterm_free(vt_);
}

void TerminalScreen::feed(const char* data, size_t length) {
  pending_.append(data, length);
  size_t whole = complete_prefix_length(pending_);
  if (whole > 0) {
    // May call reply_ before it returns, while pending_ still holds these bytes, so a reply
    // function must not call feed on the same object.
    vterm_input_write(vt_, pending_.data(), whole);
    pending_.erase(0, whole);
  }
}

void TerminalScreen::resize(int rows, int columns) {
  vterm_set_size(vt_, rows, columns);
  // row_text takes its width from here, so it has to follow each change of size.
  columns_ = columns;
}

int TerminalScreen::on_settermprop(VTermProp prop, VTermValue* value, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) {
    static_cast<TerminalScreen*>(user)->cursor_visible_ = value->boolean != 0;
  }
  return 1;
}

int TerminalScreen::on_bell(void* user) {
  static_cast<TerminalScreen*>(user)->bells_++;
  return 1;
}

void TerminalScreen::on_output(const char* bytes, size_t length, void* user) {
  TerminalScreen* self = static_cast<TerminalScreen*>(user);
  // Answers are dropped until set_reply is called; calling an empty std::function would throw.
  if (self->reply_) {
    self->reply_(bytes, length);
  }
}

char32_t TerminalScreen::cell(int column, int row) const {
  VTermPos position;
  position.row = row - 1;
  position.col = column - 1;
  VTermScreenCell contents;
  // A position off the screen reads as a blank, like an empty cell. Of a cell with combining marks
  // only the base character is returned.
  if (vterm_screen_get_cell(screen_, position, &contents) == 0 || contents.chars[0] == 0) {
    return U' ';
  }
  return contents.chars[0];
}

bool TerminalScreen::reverse(int column, int row) const {
  VTermPos position;
  position.row = row - 1;
  position.col = column - 1;
  VTermScreenCell contents;
  return vterm_screen_get_cell(screen_, position, &contents) != 0 && contents.attrs.reverse != 0;
}

std::string TerminalScreen::text(int row, int first, int last) const {
  std::string out;
  for (int column = first; column <= last; column++) {
    out += utf8_encode(cell(column, row));
  }
  return out;
}

std::string TerminalScreen::row_text(int row) const {
  return text(row, 1, columns_);
}

int TerminalScreen::cursor_column() const {
  VTermPos position;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &position);
  return position.col + 1;
}

int TerminalScreen::cursor_row() const {
  VTermPos position;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &position);
  return position.row + 1;
}

std::string repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; i++) {
    out += text;
  }
  return out;
}

int characters(const std::string& text) {
  int count = 0;
  for (char byte : text) {
    // Counts the bytes that are not UTF-8 continuations (10xxxxxx), so "<─┘" is 3 characters in 7
    // bytes.
    count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}
