// Tests of a command's last lines as a terminal would have left them.
#include "platform/output_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The defaults suit most cases: UTF-8 input and room for every line the ring can hold.
std::vector<std::string> tail_of(const std::string& output, bool utf8 = true,
                                 int room = OUTPUT_TAIL_LINES) {
  OutputTail tail;
  output_tail_start(&tail, utf8);
  // Fed a byte at a time, so that no sequence is whole in one piece.
  for (char byte : output) {
    output_tail_feed(&tail, &byte, 1);
  }
  // Without this an unfinished last line would stay in the line being written and never reach the
  // ring.
  output_tail_end(&tail);
  const char* lines[OUTPUT_TAIL_LINES];
  int count = output_tail_last_lines(tail, room, lines);
  // The pointers lead into tail's own ring, so the lines are copied into strings before tail goes
  // out of scope.
  return std::vector<std::string>(lines, lines + count);
}

using Lines = std::vector<std::string>;

TEST(OutputTailTest, LinesAsTheTerminalShowedThem) {
  struct Case {
    const char* what;
    std::string output;
    Lines lines;
  };
  // Some literals are split after a hex escape because \x takes in every hex digit that follows:
  // "\x07after" would swallow the a. A carriage return moves the column and keeps the length, so
  // "ok" over the 11 cells of "downloading" leaves "okwnloading".
  const Case cases[] = {
      {"lines of a pseudo-terminal", "one\r\ntwo\r\n", {"one", "two"}},
      {"an unfinished last line", "one\r\ntwo", {"one", "two"}},
      {"blank lines and trailing blanks left out", "\r\n  \r\none  \r\n\r\n", {"one"}},
      {"a progress count written over", "  10%\r  55%\r 100%\r\ndone\r\n", {" 100%", "done"}},
      {"a shorter text over a longer one", "downloading\rok\r\n", {"okwnloading"}},
      {"erased to the line's end", "downloading\rok\x1b[K\r\n", {"ok"}},
      {"erased from the start is not cut", "downloading\rok\x1b[1K\r\n", {"okwnloading"}},
      {"backspaces", "ab\b\bxy\bz\r\n", {"xz"}},
      {"tabs", "a\tb\r\n", {"a       b"}},
      {"colours and cursor moves leave nothing",
       "\x1b[1;31mred\x1b[0m \x1b[?25l\x1b(0x\x1b(B\x1b"
       "7\r\n",
       {"red x"}},
      {"a window title",
       "\x1b]0;title\x07"
       "after\x1b]2;t\x1b\\end\r\n",
       {"afterend"}},
      {"other controls",
       "a\x07\x01\x7f"
       "b\r\n",
       {"ab"}},
      {"a line longer than 80 columns",
       std::string(85, 'x') + "\r\n",
       {std::string(80, 'x'), "xxxxx"}},
      {"UTF-8 in CP437",
       "Caf\xC3\xA9 \xE2\x94\x80 \xE2\x82\xAC \xF0\x9F\x98\x80\r\n",
       {"Caf\x82 \xC4 ? ?"}},
      {"UTF-8 cut short or malformed",
       "a\xC3"
       "b\xFF"
       "c\xE2\x94\r\nd\xC3",
       {"a?b?c?", "d?"}},
      {"a C1 control",
       "a\xC2\x9B"
       "b\r\n",
       {"ab"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail_of(c.output), c.lines) << c.what;
  }
}

TEST(OutputTailTest, OutsideUtf8EachByteIsItsLatin1Character) {
  // 0x85 is a C1 control and leaves no cell, while 0xA4 has no CP437 byte and becomes '?'.
  EXPECT_EQ(tail_of("Caf\xE9 \x85\xA4\r\n", false), Lines{"Caf\x82 ?"});
}

TEST(OutputTailTest, KeepsTheLastLinesThatFit) {
  std::string output;
  for (int i = 1; i <= 25; i++) {
    output += "line " + std::to_string(i) + "\r\n";
  }
  Lines last_ten;
  for (int i = 16; i <= 25; i++) {
    last_ten.push_back("line " + std::to_string(i));
  }
  EXPECT_EQ(tail_of(output), last_ten);
  EXPECT_EQ(tail_of(output, true, 3), (Lines{"line 23", "line 24", "line 25"}));
  // Fewer lines than room are returned as they are, without padding.
  EXPECT_EQ(tail_of("only\r\n", true, 3), Lines{"only"});
}

TEST(OutputTailTest, EachCommandEndsItsLastLine) {
  OutputTail tail;
  output_tail_start(&tail, true);
  // The 20 bytes are 17 of text and 3 of an escape sequence left open.
  output_tail_feed(&tail, "first, no newline\x1b[1", 20);
  // Were the sequence still open, the s of "second" would be taken as its final byte and the line
  // would read "econd".
  output_tail_end(&tail);
  output_tail_feed(&tail, "second\r\n", 8);
  output_tail_end(&tail);
  const char* lines[OUTPUT_TAIL_LINES];
  // An assertion that stops the test, since slots past the count are never set.
  ASSERT_EQ(output_tail_last_lines(tail, OUTPUT_TAIL_LINES, lines), 2);
  EXPECT_STREQ(lines[0], "first, no newline");
  EXPECT_STREQ(lines[1], "second");
}

}  // namespace
