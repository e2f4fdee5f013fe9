// Commands that do what they like with their terminal: clear it, move the
// cursor to row 1, set a title or the clipboard, switch character sets,
// modes and screens, ask it questions, stop, leave a writer behind. Each
// runs in the window the installer draws: the frame stays whole, nothing
// the command sent reaches the user's terminal as sent, and the end leaves
// the terminal as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace {

// What the console itself sends, and nothing else may reach the terminal:
// cursor moves, clearing, scroll regions and scrolling, the cursor shown
// or hidden, the character sets and video of the frame; text, CR, LF, BEL.
const std::regex CONSOLE_SEQUENCES(
    "\x1b\\[[0-9]+;[0-9]+H|\x1b\\[H|\x1b\\[2J|\x1b\\[[0-9]+;[0-9]+r|\x1b\\[r|\x1b"
    "D|\x1b\\[\\?25[hl]|\x1b\\([0B]|\x1b\\[(0|7|27)m");

// The bytes of output that are neither text nor one of the console's own
// sequences.
std::string foreign_bytes(const std::string& output) {
  std::string rest = std::regex_replace(output, CONSOLE_SEQUENCES, "");
  std::string foreign;
  for (char byte : rest) {
    unsigned char code = static_cast<unsigned char>(byte);
    if ((code < 0x20 && byte != '\r' && byte != '\n' && byte != '\a') || code == 0x7F) {
      foreign += byte;
    }
  }
  return foreign;
}

class CommandAreaTest : public InstallerFixture {
 protected:
  // The frame as drawn before the final message: banner, rules, box.
  void expect_frame_whole(const TerminalScreen& screen, const std::string& status) {
    EXPECT_EQ(screen.text(1, 11, 21), "TarnBBS-DOS");
    EXPECT_EQ(screen.row_text(3), repeat("─", 80));
    EXPECT_EQ(screen.text(9, 30, 50), "SOFTWARE INSTALLATION");
    EXPECT_EQ(screen.row_text(12), "┌" + repeat("─", 78) + "┐");
    EXPECT_EQ(screen.text(13, 1, 4), "│ 0%");
    EXPECT_EQ(screen.text(15, 80, 80), "│");
    EXPECT_EQ(screen.row_text(24), repeat("─", 80));
    EXPECT_EQ(screen.text(25, 1, static_cast<int>(status.size())), status);
  }
};

TEST_F(CommandAreaTest, WhatACommandSendsStaysInItsWindow) {
  struct Case {
    const char* what;
    const char* script;  // CMD.BAT
    // Row 16 after the command: what it left over the box's edge, and
    // whether in reverse video.
    const char* row_16;
    bool reversed = false;
  };
  const Case cases[] = {
      {"clears the screen", "printf '\\033[H\\033[2J'; echo cleared\n", "cleared"},
      {"moves the cursor to row 1", "printf '\\033[1;1Htop\\033[25;1Hbottom'\n", "top"},
      {"sets the title and the clipboard",
       "printf '\\033]0;title\\007\\033]52;c;aGVsbG8=\\033\\\\ok'\n", "ok"},
      {"switches to line drawing", "printf '\\033)0\\016lqk\\n'\n", "┌─┐"},
      {"turns autowrap, insert mode, mouse tracking on",
       "printf '\\033[?7l\\033[4h\\033[?1000h\\033[?1006h\\033[?2004hmodes'\n", "modes"},
      {"scrolls a region of its own", "printf '\\033[1;3r\\033[3;1H'; seq 10\n", "9"},
      {"reverses video and colours", "printf '\\033[7;31mred\\033[m'\n", "red", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory product;
    target_ = product.path();
    source("CMD.BAT", c.script);
    RunResult result = install("file CMD.BAT CMD.BAT\nexecute CMD\nexecute true\n");
    expect_completed(result);
    EXPECT_EQ(foreign_bytes(result.output), "");
    auto frame = screen_before_completion(result.output);
    expect_frame_whole(*frame, "Executing: true ");
    EXPECT_EQ(frame->text(16, 1, characters(c.row_16)), c.row_16);
    EXPECT_EQ(frame->reverse(1, 16), c.reversed);
    EXPECT_FALSE(frame->reverse(characters(c.row_16) + 1, 16));
    for (int row = 17; row <= 23; row++) {
      EXPECT_EQ(frame->row_text(row), std::string(80, ' ')) << "row " << row;
    }
    // The final message as the console's character set and modes show it.
    EXPECT_EQ(result.screen->text(12, 1, 22), "Installation complete.");
    EXPECT_TRUE(result.screen->cursor_visible());
    EXPECT_TRUE(result.terminal_modes_kept);
    EXPECT_EQ(result.input_left, 0);
  }
}

// A full-screen program gets the whole view for as long as it uses the
// alternate screen; then the frame is drawn again whole. (Its terminal's
// size follows once the installer has read the switch: the program waits
// a moment before it asks.)
TEST_F(CommandAreaTest, AFullScreenProgramGetsTheWholeView) {
  source("FULL.BAT",
         "printf '\\033[?1049h\\033[H\\033[2J'; sleep 0.3; stty size > SIZE; "
         "printf '\\033[25;1Hlast row'; sleep 0.3; printf '\\033[?1049l'; sleep 0.3; "
         "stty size >> SIZE\n");
  RunOptions options;
  bool seen_full = false;
  options.on_output = [&](const std::string&, TerminalScreen& screen, pid_t, int) {
    seen_full = seen_full ||
                (screen.text(25, 1, 8) == "last row" && screen.row_text(1) == std::string(80, ' '));
  };
  RunResult result = install("file FULL.BAT FULL.BAT\nexecute FULL\nexecute true\n", options);
  expect_completed(result);
  EXPECT_EQ(read_file(at("SIZE")), "25 80\n8 80\n");
  EXPECT_TRUE(seen_full) << "the program's last row on the terminal's last row";
  EXPECT_EQ(foreign_bytes(result.output), "");
  expect_frame_whole(*screen_before_completion(result.output), "Executing: true ");
}

// Keys typed while a file is unpacked (once the bar moves) neither show nor scroll the screen,
// nor answer a question a command asks later: what the user types once it
// is asked is the answer.
TEST_F(CommandAreaTest, TypeAheadNeverAnswersALaterQuestion) {
  write_file(package_ / "BIG", "");
  std::filesystem::resize_file(package_ / "BIG", 512 << 20);
  source("ASK.BAT", "printf 'Continue? '; read answer; echo \"$answer\" > ANSWER\n");
  RunOptions options;
  bool answered = false;
  bool typed_ahead = false;
  options.on_output = [&](const std::string& output, TerminalScreen& screen, pid_t, int master) {
    if (!typed_ahead && screen.cell(3, 14) == U'█') {
      typed_ahead = true;
      ASSERT_EQ(write(master, "yes\r\r\r", 6), 6);
    } else if (!answered && output.find("Continue?") != std::string::npos) {
      answered = true;
      ASSERT_EQ(write(master, "no\r", 3), 3);
    }
  };
  RunResult result =
      install("file BIG.DAT BIG store\nfile ASK.BAT ASK.BAT\nexecute ASK\nexecute true\n", options);
  expect_completed(result);
  EXPECT_TRUE(typed_ahead);
  EXPECT_EQ(read_file(at("ANSWER")), "no\n");
  EXPECT_EQ(result.output.find("yes"), std::string::npos) << "never echoed";
  expect_frame_whole(*screen_before_completion(result.output), "Executing: true ");
  EXPECT_EQ(result.input_left, 0);
}

// A process a command leaves behind, writing to the command's terminal for
// ever, never holds the installer.
TEST_F(CommandAreaTest, ABackgroundWriterDoesNotHoldTheEnd) {
  RunResult result = install("execute \"setsid yes spam &\"\nexecute true\n");
  expect_completed(result);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.screen->text(12, 1, 22), "Installation complete.");
}

// With many failures the verdict is still the last thing seen: the final
// message, then as many of the failures as fit and how many more there
// are; with standard error redirected, every one of them goes there.
TEST_F(CommandAreaTest, TheVerdictStaysInViewAfterManyFailures) {
  std::string manifest;
  for (int i = 1; i <= 14; i++) {
    manifest += "execute \"exit " + std::to_string(i) + "\" required\n";
  }
  for (bool redirected : {false, true}) {
    SCOPED_TRACE(redirected ? "standard error redirected" : "standard error on the terminal");
    ScratchDirectory product;
    target_ = product.path();
    RunOptions options;
    ScratchDirectory logs;
    if (redirected) {
      options.stderr_path = logs.path() + "/errors";
    }
    RunResult result = install(manifest, options);
    EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
    const TerminalScreen& end = *result.screen;
    EXPECT_EQ(end.text(12, 1, 53), "Installation incomplete: 14 required commands failed.");
    EXPECT_EQ(end.cursor_row(), 24);
    if (redirected) {
      std::string errors = read_file(options.stderr_path);
      for (int i = 1; i <= 14; i++) {
        EXPECT_NE(errors.find("the required command \"exit " + std::to_string(i) +
                              "\" exited with status " + std::to_string(i) + "\n"),
                  std::string::npos)
            << errors;
      }
      continue;
    }
    // Rows 14-22 name the first nine, row 23 the rest.
    for (int row = 14; row <= 22; row++) {
      std::string line = "the required command \"exit " + std::to_string(row - 13) + "\" exited";
      EXPECT_EQ(end.text(row, 1, static_cast<int>(line.size())), line) << "row " << row;
    }
    EXPECT_EQ(end.text(23, 1, 16), "... and 5 more: ");
  }
}

}  // namespace
