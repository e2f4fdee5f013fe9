// A terminal emulator for tests: libvterm behind a small interface, so that
// assertions read the screen as a user's terminal would show it.
//
// Bytes may arrive split anywhere (a pty read ends where it likes); an
// unfinished UTF-8 character or escape sequence is held back until the rest
// arrives, since libvterm 0.1.4 mangles either when it is split across calls.
#ifndef TESTS_TERMINAL_SCREEN_H_
#define TESTS_TERMINAL_SCREEN_H_

#include <vterm.h>

#include <cstddef>
#include <functional>
#include <string>

// How many leading bytes of data form whole characters and sequences.
size_t complete_prefix_length(const std::string& data);

class TerminalScreen {
 public:
  TerminalScreen(int rows, int columns);
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  void feed(const char* data, size_t length);
  // The terminal's new size, as a resized window gives it.
  void resize(int rows, int columns);

  // Where the terminal's answers to queries go (the pty, usually).
  void set_reply(std::function<void(const char*, size_t)> reply) { reply_ = std::move(reply); }

  // The code point shown at (column, row), both from 1; ' ' for an empty cell.
  char32_t cell(int column, int row) const;
  // A row as UTF-8, every cell included.
  std::string row_text(int row) const;
  // Columns first..last of a row as UTF-8.
  std::string text(int row, int first, int last) const;
  // Whether the cell at (column, row) is shown in reverse video.
  bool reverse(int column, int row) const;

  int cursor_column() const;
  int cursor_row() const;
  bool cursor_visible() const { return cursor_visible_; }
  int bells() const { return bells_; }

 private:
  static int on_settermprop(VTermProp prop, VTermValue* value, void* user);
  static int on_bell(void* user);
  static void on_output(const char* bytes, size_t length, void* user);
  static const VTermScreenCallbacks CALLBACKS;

  VTerm* vt_;
  VTermScreen* screen_;
  int columns_;
  std::string pending_;
  std::function<void(const char*, size_t)> reply_;
  bool cursor_visible_ = true;
  int bells_ = 0;
};

std::string utf8_encode(char32_t code);

// text count times over.
std::string repeat(const std::string& text, int count);

// How many characters a UTF-8 text holds.
int characters(const std::string& text);

#endif  // TESTS_TERMINAL_SCREEN_H_
