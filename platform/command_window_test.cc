// What a command's output leaves in the command window's cells, each case
// fed whole and again one byte at a time (a pty read ends where it likes).
#include "platform/command_window.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The edge below must fill a row exactly, since start copies COLUMNS bytes of it, and the size
// report case spells these two numbers out in its expected reply.
const int ROWS = 4;
const int COLUMNS = 10;
// The window as a command finds it: the box's bottom edge, then blank rows.
const char* const EDGE = "+--------+";

// One run on a fresh window: what is fed, and the state it must leave. rows needs ROWS entries,
// empty strings for blank ones, because check indexes it without looking at its size.
struct WindowCase {
  const char* name;
  std::string output;
  std::vector<std::string> rows;  // top to bottom, right-padded with blanks
  // Counted from 0, while positions in output and reply count from 1: ESC [ 3 ; 4 H then x writes
  // row 2, column 3 and leaves the cursor in column 4.
  int cursor_row;
  int cursor_column;
  // An empty string is checked too: the window must then have answered nothing.
  std::string reply;
};

// Row 0 holds the edge so that a case shows which cells its output left alone: "hi" must leave
// "hi-------+".
void start(CommandWindow* window, bool utf8 = true) {
  unsigned char cells[WINDOW_MAX_ROWS][WINDOW_MAX_COLUMNS];
  memset(cells, ' ', sizeof cells);
  memcpy(cells[0], EDGE, COLUMNS);
  command_window_start(window, ROWS, COLUMNS, utf8, cells, nullptr);
}

// Taken by length, since a row of cells has no terminating zero and is wider than the window. The
// length follows the window's current width, so a wrong width fails the comparison as well.
std::string row_text(const CommandWindow& window, int row) {
  return std::string(reinterpret_cast<const char*>(window.cells[row]),
                     static_cast<size_t>(window.columns));
}

// The text must be no longer than COLUMNS, as the subtraction is unsigned: "kl" gets 8 blanks, but
// 11 bytes would wrap round to a huge count. Bytes are counted, which suits CP437, where each is
// one cell.
std::string padded(const std::string& text) {
  return text + std::string(COLUMNS - text.size(), ' ');
}

// A literal is split after ESC where a hexadecimal digit follows, as in ESC 7, because \x takes in
// all the digits it meets. In InsertAndDeleteLines, b goes on the second row, the line inserted at
// the top pushes the edge to the second row and b to the third, and deleting the third row removes
// b alone.
const WindowCase CASES[] = {
    {"TextOverTheEdgeKeepsTheRestOfIt", "hi", {"hi-------+", "", "", ""}, 0, 2, ""},
    {"LinesGoDown", "a\r\nb\r\nc", {"a--------+", "b", "c", ""}, 2, 1, ""},
    {"BelowTheLastRowScrolls", "1\r\n2\r\n3\r\n4\r\n5", {"2", "3", "4", "5"}, 3, 1, ""},
    {"ALongLineWraps", "abcdefghijkl", {"abcdefghij", "kl", "", ""}, 1, 2, ""},
    {"ACarriageReturnInTheLastColumnStaysOnTheRow",
     "abcdefghij\rX",
     {"Xbcdefghij", "", "", ""},
     0,
     1,
     ""},
    {"AutowrapOffWritesOverTheLastColumn",
     "\x1b[?7labcdefghijkl",
     {"abcdefghil", "", "", ""},
     0,
     9,
     ""},
    {"CursorPositionIsKeptInside",
     "\x1b[3;4Hx\x1b[99;99Hy",
     {EDGE, "", "   x", "         y"},
     3,
     9,
     ""},
    {"RelativeMoves", "\x1b[2B\x1b[3Cx\x1b[A\x1b[2Dy\x1b[Gz", {EDGE, "z y", "   x", ""}, 1, 1, ""},
    {"ClearTakesTheEdgeToo", "\x1b[H\x1b[2Jok", {"ok", "", "", ""}, 0, 2, ""},
    {"EraseToTheEndOfTheLine", "abc\x1b[2D\x1b[K", {"a", "", "", ""}, 0, 1, ""},
    {"EraseBelow", "\x1b[2;1Hab\r\nc\x1b[2;2H\x1b[J", {EDGE, "a", "", ""}, 1, 1, ""},
    {"EraseAbove", "\x1b[2;1Habc\x1b[2;2H\x1b[1J", {"", "  c", "", ""}, 1, 1, ""},
    {"EraseCharacters", "abcdef\r\x1b[2X", {"  cdef---+", "", "", ""}, 0, 0, ""},
    {"InsertModeShiftsTheRow", "\x1b[2K\rabc\r\x1b[4hX\x1b[4lY", {"XYbc", "", "", ""}, 0, 2, ""},
    {"InsertAndDeleteCharacters",
     "\x1b[2K\rabcdef\r\x1b[2P\x1b[@",
     {" cdef", "", "", ""},
     0,
     0,
     ""},
    {"RepeatTheLastCharacter", "a\x1b[3b", {"aaaa-----+", "", "", ""}, 0, 4, ""},
    {"ScrollRegionKeepsTheRowsOutsideIt",
     "\x1b[2;3r\x1b[4;1Hlast\x1b[3;1Hx\r\ny\r\nz",
     {EDGE, "y", "z", "last"},
     2,
     1,
     ""},
    {"ReverseIndexAtTheTopScrollsDown", "\x1bMtop", {"top", EDGE, "", ""}, 0, 3, ""},
    {"InsertAndDeleteLines",
     "\x1b[2;1Hb\x1b[1;1H\x1b[L\x1b[3;1H\x1b[M",
     {"", EDGE, "", ""},
     2,
     0,
     ""},
    {"ScrollUpAndDown", "\x1b[Sx\x1b[2T", {"", "", "x", ""}, 0, 1, ""},
    {"TabStops", "a\tb\x1b[1;3H\x1bH\rc\td", {"c-d-----b+", "", "", ""}, 0, 3, ""},
    {"SaveAndRestoreTheCursor",
     "ab\x1b"
     "7\r\nxy\x1b"
     "8c",
     {"abc------+", "xy", "", ""},
     0,
     3,
     ""},
    {"LineDrawingSetInG0", "\x1b(0lqk\x1b(Bq", {"\xDA\xC4\xBFq-----+", "", "", ""}, 0, 4, ""},
    {"LineDrawingSetInG1ByShiftOut",
     "\x1b)0\x0eqx\x0fq",
     {"\xC4\xB3q------+", "", "", ""},
     0,
     3,
     ""},
    {"TitleAndClipboardAreDropped",
     "\x1b]0;title\aok\x1b]52;c;aGk=\x1b\\!",
     {"ok!------+", "", "", ""},
     0,
     3,
     ""},
    {"DeviceControlAndApplicationStringsAreDropped",
     "\x1bPq#0;2;0\x1b\\\x1b_app\x1b\\\x1bktitle\x1b\\ok",
     {"ok-------+", "", "", ""},
     0,
     2,
     ""},
    {"Utf8CharactersInCp437", "\xc3\xa9\xe2\x94\x80", {"\x82\xC4-------+", "", "", ""}, 0, 2, ""},
    {"WideCharactersTakeTwoCells", "\xe4\xb8\xadx", {"??x------+", "", "", ""}, 0, 3, ""},
    {"CombiningCharactersTakeNone", "e\xcc\x81x", {"ex-------+", "", "", ""}, 0, 2, ""},
    {"ACharacterCutShortShowsAsAQuestionMark", "\xe2\x94z", {"?z-------+", "", "", ""}, 0, 2, ""},
    {"ControlsInsideASequenceAct", "ab\x1b[\b2Dx", {"xb-------+", "", "", ""}, 0, 1, ""},
    {"ResetClearsEverything",
     "\x1b[?25l\x1b[2;3rabc\x1b"
     "c",
     {"", "", "", ""},
     0,
     0,
     ""},
    {"CursorPositionReport", "ab\x1b[6n", {"ab-------+", "", "", ""}, 0, 2, "\x1b[1;3R"},
    {"StatusAndAttributes",
     "\x1b[5n\x1b[c\x1b[>c",
     {EDGE, "", "", ""},
     0,
     0,
     "\x1b[0n\x1b[?62;22c\x1b[>1;10;0c"},
    {"ModeReports",
     "\x1b[?25$p\x1b[?25l\x1b[?25$p\x1b[?1000h\x1b[?1000$p\x1b[?2004$p\x1b[4$p",
     {EDGE, "", "", ""},
     0,
     0,
     "\x1b[?25;1$y\x1b[?25;2$y\x1b[?1000;1$y\x1b[?2004;2$y\x1b[4;2$y"},
    {"SizeReport", "\x1b[18t", {EDGE, "", "", ""}, 0, 0, "\x1b[8;4;10t"},
    {"OriginModeCountsFromTheRegion",
     "\x1b[2;3r\x1b[?6h\x1b[2;1Hx\x1b[6n",
     {EDGE, "", "x", ""},
     2,
     1,
     "\x1b[2;2R"},
};

void check(const WindowCase& c, const CommandWindow& window, const char* how) {
  for (int row = 0; row < ROWS; row++) {
    EXPECT_EQ(row_text(window, row), padded(c.rows[static_cast<size_t>(row)]))
        << c.name << " " << how << ", row " << row;
  }
  EXPECT_EQ(window.cursor.row, c.cursor_row) << c.name << " " << how;
  EXPECT_EQ(window.cursor.column, c.cursor_column) << c.name << " " << how;
  // Replies add up across calls: StatusAndAttributes expects three answers in a row even when fed
  // bytewise, so a feed must not empty reply when it begins.
  EXPECT_EQ(std::string(window.reply, static_cast<size_t>(window.reply_length)), c.reply)
      << c.name << " " << how;
}

TEST(CommandWindowTest, OutputLeavesTheCellsATerminalWould) {
  for (const WindowCase& c : CASES) {
    // Being static, the window still holds the previous case's state when start runs, so a field
    // that command_window_start failed to set would leak into the next case.
    static CommandWindow whole;
    start(&whole);
    command_window_feed(&whole, c.output.data(), c.output.size());
    check(c, whole, "fed whole");
    static CommandWindow bytewise;
    start(&bytewise);
    for (char byte : c.output) {
      command_window_feed(&bytewise, &byte, 1);
    }
    // A failure here alone points to parser state lost between calls, such as a half-read
    // parameter or UTF-8 character.
    check(c, bytewise, "fed byte by byte");
  }
}

TEST(CommandWindowTest, ReverseVideoIsKeptAndOtherRenditionsDropped) {
  static CommandWindow window;
  start(&window);
  // The 7s after 38;5 and 48;2 are parts of a colour, not reverse video. The reset before D makes
  // this visible: taking one of them for a rendition of its own would reverse E or F.
  const std::string output = "\x1b[7mA\x1b[27mB\x1b[1;7mC\x1b[0mD\x1b[38;5;7mE\x1b[48;2;7;7;7mF";
  command_window_feed(&window, output.data(), output.size());
  const unsigned char expected[] = {WINDOW_REVERSE, 0, WINDOW_REVERSE, 0, 0, 0};
  for (int column = 0; column < 6; column++) {
    EXPECT_EQ(window.attributes[0][column], expected[column]) << "column " << column;
  }
}

TEST(CommandWindowTest, TheAlternateScreenTakesTheFullSizeAndGivesTheWindowBack) {
  static CommandWindow window;
  start(&window);
  command_window_set_full_size(&window, 6, 12);
  // The z goes to the far corner of the 6 x 12 screen, a cell the 4 x 10 window does not have.
  const std::string before = "ab\x1b[?1049h\x1b[6;12Hz";
  command_window_feed(&window, before.data(), before.size());
  EXPECT_TRUE(window.alternate);
  EXPECT_EQ(window.rows, 6);
  EXPECT_EQ(window.columns, 12);
  EXPECT_EQ(window.cells[5][11], 'z');
  // This cell held the a of "ab", so a blank shows that the switch cleared the screen.
  EXPECT_EQ(window.cells[0][0], ' ');
  // The l ends the sequence and the c is text. It lands after "ab" only if the cursor saved on
  // entry, at column 2, is put back.
  const std::string after = "\x1b[?1049lc";
  command_window_feed(&window, after.data(), after.size());
  EXPECT_FALSE(window.alternate);
  EXPECT_EQ(window.rows, ROWS);
  EXPECT_EQ(row_text(window, 0), "abc------+");
}

TEST(CommandWindowTest, AResizeKeepsWhatFitsAndBlanksWhatIsNew) {
  static CommandWindow window;
  start(&window);
  // Puts the cursor in the last row, so that the shrink to 2 x 5 has to pull it in to row 1,
  // column 4.
  const std::string output = "\x1b[4;10Hx";
  command_window_feed(&window, output.data(), output.size());
  command_window_resize(&window, 2, 5);
  EXPECT_EQ(window.cursor.row, 1);
  EXPECT_EQ(window.cursor.column, 4);
  command_window_resize(&window, 3, 8);
  // Columns 5 to 7 were cut off by the shrink and must come back blank, not with the dashes they
  // held before.
  EXPECT_EQ(row_text(window, 0), "+----   ");
  EXPECT_EQ(row_text(window, 2), "        ");
}

TEST(CommandWindowTest, OutsideUtf8EachByteIsLatin1) {
  static CommandWindow window;
  start(&window, false);
  // In UTF-8 both bytes would begin longer characters and wait for more; here each must fill a
  // cell at once.
  const std::string output = "\xe9\xc3";
  command_window_feed(&window, output.data(), output.size());
  EXPECT_EQ(window.cells[0][0], 0x82);  // é
  EXPECT_EQ(window.cells[0][1], '?');   // Ã: none in CP437
}

}  // namespace
