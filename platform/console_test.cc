// Tests of the console's write rules, against its own cells and against what
// a terminal emulator shows of the bytes it sends.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/cp437.h"
#include "tests/terminal_screen.h"

namespace {

// Attaches the console to one end of a packet socket, so that every write
// the console makes arrives as one message and can be counted.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets_), 0);
    int buffer = 1 << 20;
    setsockopt(sockets_[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(sockets_[1], F_SETFL, O_NONBLOCK);
    console_attach(sockets_[0]);
  }
  void TearDown() override {
    console_attach(-1);
    close(sockets_[0]);
    close(sockets_[1]);
  }

  // The writes made since the last call, each fed to the terminal too.
  std::vector<std::string> writes() {
    std::vector<std::string> messages;
    char buffer[1 << 16];
    ssize_t got;
    while ((got = recv(sockets_[1], buffer, sizeof buffer, 0)) > 0) {
      messages.emplace_back(buffer, static_cast<size_t>(got));
      terminal_.feed(buffer, static_cast<size_t>(got));
    }
    return messages;
  }

  void write_text(const std::string& text) { console_write(text.data(), text.size()); }

  // The console's own row, as UTF-8 glyphs.
  static std::string model_row(int row) {
    std::string text;
    for (int column = 1; column <= SCREEN_COLUMNS; column++) {
      char glyph[3];
      text.append(glyph, cp437_to_utf8(console_screen().cells[row - 1][column - 1], glyph));
    }
    return text;
  }

  // Every row of the terminal's top-left 80 x 25 equals the console's cells,
  // and once a child process is due the terminal's cursor is the console's.
  void expect_terminal_matches_model() {
    console_suspend();
    console_resume();
    writes();
    for (int row = 1; row <= SCREEN_ROWS; row++) {
      EXPECT_EQ(terminal_.text(row, 1, SCREEN_COLUMNS), model_row(row)) << "row " << row;
    }
    EXPECT_EQ(terminal_.cursor_column(), console_screen().column);
    EXPECT_EQ(terminal_.cursor_row(), console_screen().row);
  }

  int sockets_[2];
  // Larger than the screen: what lies outside 80 x 25 must stay blank.
  TerminalScreen terminal_{30, 100};
};

TEST_F(ConsoleTest, WrapsAfterColumnEightyAndScrollsBelowRowTwentyFive) {
  console_clear();
  console_move(75, 3);
  write_text("0123456789");
  EXPECT_EQ(console_screen().cells[2][79], '5');
  EXPECT_EQ(console_screen().cells[3][0], '6');
  EXPECT_EQ(console_screen().column, 5);
  EXPECT_EQ(console_screen().row, 4);
  expect_terminal_matches_model();
  EXPECT_EQ(terminal_.text(3, 81, 100), std::string(20, ' '));

  console_move(1, 1);
  write_text("TOP");
  console_move(80, 25);
  write_text("Z");  // the cell at (80,25) scrolls the screen at once
  EXPECT_EQ(console_screen().row, 25);
  EXPECT_EQ(console_screen().column, 1);
  EXPECT_EQ(console_screen().cells[23][79], 'Z');
  EXPECT_EQ(console_screen().cells[1][74], '0');
  EXPECT_NE(console_screen().cells[0][0], 'T');
  expect_terminal_matches_model();
  for (int row = 26; row <= 30; row++) {
    EXPECT_EQ(terminal_.row_text(row), std::string(100, ' ')) << "row " << row;
  }
}

TEST_F(ConsoleTest, ControlCharacters) {
  console_clear();
  console_move(10, 5);
  write_text("AB\rC");  // CR returns to column 1
  EXPECT_EQ(console_screen().cells[4][0], 'C');
  write_text("\nD");  // LF keeps the column
  EXPECT_EQ(console_screen().cells[5][1], 'D');
  console_move(1, 7);
  write_text("\bE");  // BS at column 1 stays there
  EXPECT_EQ(console_screen().cells[6][0], 'E');
  write_text("F\b\bG");  // BS erases nothing
  EXPECT_EQ(console_screen().cells[6][0], 'G');
  EXPECT_EQ(console_screen().cells[6][1], 'F');
  write_text("\a");
  write_text(std::string("\t\x01\x7f\0\xdb", 5));  // shown as glyphs
  expect_terminal_matches_model();
  EXPECT_EQ(terminal_.bells(), 1);
  EXPECT_EQ(terminal_.text(7, 2, 6), "○☺⌂ █");
}

TEST_F(ConsoleTest, LastRowOfTheScreenStaysPutUntilItsLastCell) {
  console_clear();
  console_move(1, 25);
  console_printf("%-78.78s", "Unpacking: FSHELP.BBS");
  EXPECT_EQ(console_screen().column, 79);
  EXPECT_EQ(console_screen().row, 25);
  write_text("\n");  // a line feed on row 25 scrolls too
  EXPECT_EQ(console_screen().row, 25);
  EXPECT_EQ(console_screen().cells[23][0], 'U');
  expect_terminal_matches_model();
}

TEST_F(ConsoleTest, EachUpdateIsOneWriteAndNoChangeWritesNothing) {
  console_clear();
  EXPECT_EQ(writes().size(), 1u);
  std::string blanks(size_t{80} * 7, ' ');
  console_move(1, 17);
  EXPECT_TRUE(writes().empty()) << "moving the cursor alone is not drawing";
  write_text(blanks);
  EXPECT_TRUE(writes().empty()) << "blanks over blank cells";
  console_move(1, 25);
  console_printf("%-78.78s", "Executing: UPDATE1");
  std::vector<std::string> sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "\x1b[25;1HExecuting: UPDATE1") << "a one-cell gap is sent, not moved over";
  console_move(1, 20);
  write_text("A    B");
  EXPECT_EQ(writes(), std::vector<std::string>{"\x1b[20;1HA\x1b[20;6HB"})
      << "a longer gap is moved over";
  console_move(1, 25);
  console_printf("%-78.78s", "Executing: UPDATE1");
  EXPECT_TRUE(writes().empty()) << "the same status again";
  console_move(1, 25);
  console_printf("%-78.78s", "Executing: UPDATE2");
  EXPECT_EQ(writes(), std::vector<std::string>{"\x1b[25;18H2"}) << "only the changed cell";

  // Before a child runs the terminal's cursor is put where the console's is.
  console_move(1, 16);
  console_suspend();
  EXPECT_EQ(writes(), std::vector<std::string>{"\x1b[16;1H"});
  // After it, nothing the terminal shows is trusted.
  console_resume();
  console_move(1, 17);
  write_text(blanks);
  sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(sent[0].size(), blanks.size());
  expect_terminal_matches_model();
}

TEST_F(ConsoleTest, WithoutATerminalKeepsCellsAndDrawsNothing) {
  console_attach(-1);
  console_clear();
  console_move(30, 9);
  write_text("SOFTWARE INSTALLATION");
  EXPECT_EQ(console_screen().cells[8][29], 'S');
  EXPECT_EQ(console_screen().column, 51);
  EXPECT_TRUE(writes().empty());
}

TEST_F(ConsoleTest, MoveOutsideTheScreenIsIgnored) {
  console_clear();
  console_move(5, 6);
  const int outside[][2] = {{0, 1}, {81, 1}, {1, 0}, {1, 26}, {-3, 200}};
  for (const auto& position : outside) {
    console_move(position[0], position[1]);
    EXPECT_EQ(console_screen().column, 5);
    EXPECT_EQ(console_screen().row, 6);
  }
}

}  // namespace

// A child process's window: while the child has the terminal, its rows are
// the scroll region, so that what it prints scrolls inside them and the
// rows around stay; the region is reset before the console draws again.
TEST_F(ConsoleTest, AChildsOutputScrollsInsideItsWindow) {
  console_clear();
  for (int row = 1; row <= SCREEN_ROWS; row++) {
    console_move(1, row);
    write_text("row " + std::to_string(row));
  }
  console_set_child_window(16, 23);
  console_move(1, 16);
  console_suspend();
  std::string sent;
  for (const std::string& message : writes()) {
    sent += message;
  }
  EXPECT_NE(sent.find("\x1b[16;23r"), std::string::npos);
  EXPECT_EQ(terminal_.cursor_row(), 16);
  std::string output;
  for (int line = 1; line <= 12; line++) {
    output += "child " + std::to_string(line) + "\r\n";
  }
  terminal_.feed(output.data(), output.size());
  console_resume();
  console_set_child_window(0, 0);
  EXPECT_EQ(terminal_.text(15, 1, 6), "row 15");
  EXPECT_EQ(terminal_.text(16, 1, 7), "child 6") << "scrolled inside rows 16-23";
  EXPECT_EQ(terminal_.text(22, 1, 8), "child 12");
  EXPECT_EQ(terminal_.text(24, 1, 6), "row 24");
  EXPECT_EQ(terminal_.text(25, 1, 6), "row 25");
  console_move(1, 1);
  write_text("again");
  console_suspend();
  console_resume();
  sent.clear();
  for (const std::string& message : writes()) {
    sent += message;
  }
  EXPECT_NE(sent.find("\x1b[r"), std::string::npos) << "the region reset";
  EXPECT_EQ(sent.find("\x1b[16;23r"), std::string::npos) << "no window without one set";
}
