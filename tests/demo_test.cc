// The demo shows the installation screen as a 4,800-baud line draws it
// (pty_run --show --baud 4800, the benchmark's slow-terminal pacing): the
// screen stays up for seconds while the bar moves through the release, the
// terminal is asked nothing, and the run ends as usual. The installer itself runs at full speed
// behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

using DemoTest = InstallerFixture;

int bar_cells(const TerminalScreen& screen) {
  int cells = 0;
  for (int column = 3; column <= 78; column++) {
    cells += screen.cell(column, 14) == U'█' ? 1 : 0;
  }
  return cells;
}

TEST_F(DemoTest, TheScreenStaysUpWhileTheBarMoves) {
  fs::copy(EXAMPLES + "/product", target_,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::string installer = pack_example_release(package_.path());
  fs::copy_file(installer, target_ + "/TARN235.EXE");
  using Clock = std::chrono::steady_clock;
  Clock::time_point frame_drawn;
  Clock::time_point cleared;
  bool framed = false;
  bool ended = false;
  std::set<int> bar_states;
  RunOptions options;
  options.directory = target_;
  options.argv = {PTY_RUN_PATH, "--show", "--baud", "4800", "./TARN235.EXE"};
  options.on_output = [&](const std::string& output, TerminalScreen& screen, pid_t, int) {
    if (!framed && screen.text(9, 30, 50) == "SOFTWARE INSTALLATION") {
      framed = true;
      frame_drawn = Clock::now();
    }
    if (framed && !ended) {
      bar_states.insert(bar_cells(screen));
    }
    if (framed && !ended && output.find("Installation complete") != std::string::npos) {
      ended = true;
      cleared = Clock::now();
    }
  };
  RunResult result = run_in_terminal(options);
  EXPECT_EQ(result.exit_status, 0) << result.output;
  ASSERT_TRUE(framed && ended);
  EXPECT_GE(cleared - frame_drawn, std::chrono::seconds(2));
  EXPECT_GE(bar_states.size(), 3u) << "the bar moves in steps the eye can follow";
  EXPECT_EQ(result.output.find("\x1b[?25$p"), std::string::npos);
  EXPECT_EQ(result.output.find("\x1b[c"), std::string::npos);
  EXPECT_TRUE(result.screen->cursor_visible());
  EXPECT_FALSE(file_exists(target_ + "/TARN235.EXE"));
}

}  // namespace
