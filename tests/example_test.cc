// The example release end to end: packed from examples/release.manifest and
// run in a scratch copy of the stand-in product directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

// The status lines row 25 showed, in order, up to completion. The console sends only the cells that
// change, so a status can arrive in pieces and half-written lines appear as well; a status that
// lasts less than a frame may never arrive, but the one of a command always does.
std::vector<std::string> status_lines(const std::string& output) {
  std::vector<std::string> shown;
  replay_before_each_escape(output, [&](const TerminalScreen& screen) {
    std::string row = screen.row_text(25);
    size_t last = row.find_last_not_of(' ');
    row = last == std::string::npos ? "" : row.substr(0, last + 1);
    if (!row.empty() && (shown.empty() || shown.back() != row)) {
      shown.push_back(row);
    }
  });
  return shown;
}

// Whether every line of wanted appears in shown, in the same order.
bool shown_in_order(const std::vector<std::string>& shown, const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const std::string& line : shown) {
    if (next < wanted.size() && line == wanted[next]) {
      next++;
    }
  }
  return next == wanted.size();
}

class ExampleTest : public ::testing::Test {
 protected:
  std::string pack() { return pack_example_release(package_.path()); }
  std::string at(const std::string& name) const { return target_ / name; }

  ScratchDirectory package_;
  ScratchDirectory target_;
};

TEST_F(ExampleTest, UpgradesTheInstalledProduct) {
  fs::copy(EXAMPLES + "/product", target_.path(), fs::copy_options::recursive);
  RunResult result = run_installer(pack(), target_.path());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(file_exists(at("INSTALL.EXE")));

  const time_t release = local_time_of(1994, 1, 27, 2, 35, 0);
  EXPECT_EQ(read_file(at("TARN.BAK")), read_file(EXAMPLES + "/product/TARN.OVL"));
  EXPECT_EQ(read_file(at("TSETUP.BAK")), read_file(EXAMPLES + "/product/TSETUP.EXE"));
  EXPECT_NE(read_file(at("TARN.OVL")).find("Version 2.35"), std::string::npos);
  EXPECT_NE(read_file(at("TSETUP.EXE")).find("Version 2.35"), std::string::npos);
  EXPECT_EQ(file_status(at("TARN.OVL")).st_mtime, release);
  EXPECT_EQ(file_status(at("TSETUP.EXE")).st_mtime, release);
  EXPECT_EQ(read_file(at("MISC/FSHELP.BBS")), read_file(EXAMPLES + "/release/FSHELP.BBS"));
  EXPECT_EQ(file_status(at("MISC/FSHELP.BBS")).st_mtime, release);
  EXPECT_EQ(file_status(at("LANGCOMP.EXE")).st_mtime, release);
  for (const char* gone : {"TPATCH.EXE", "UPDATE1.BAT", "UPDATE2.BAT", "TARNOVL.PAT", "TSETUP.PAT",
                           "TARN.NEW", "TSETUP.NEW"}) {
    EXPECT_FALSE(file_exists(at(gone))) << gone;
  }
  CommandResult version = run_command({at("TARN.EXE")});
  EXPECT_EQ(version.out, "TarnBBS-DOS\nVersion 2.35\nVersion 2.35\n");

  const std::vector<std::string> expected = {"Executing: UPDATE1", "Executing: UPDATE2"};
  std::vector<std::string> shown = status_lines(result.output);
  EXPECT_TRUE(shown_in_order(shown, expected)) << testing::PrintToString(shown);
  EXPECT_EQ(shown.back(), expected.back());
  // The second batch file's word stood on row 16, the command area's first
  // row (until the box's edge was drawn again after it).
  EXPECT_TRUE(row_showed(result.output, 16, "TPATCH: TSETUP.EXE patched"));
  EXPECT_EQ(result.screen->text(12, 1, 46), "Installation complete. Type TARN <─┘ to start.");
  EXPECT_EQ(result.screen->cursor_row(), 24);
}

TEST_F(ExampleTest, WithoutTheProductThePatchesFailAndTheStampsMakeEmptyFiles) {
  RunResult result = run_installer(pack(), target_.path());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  const time_t release = local_time_of(1994, 1, 27, 2, 35, 0);
  for (const char* stamped : {"TARN.OVL", "TSETUP.EXE"}) {
    EXPECT_EQ(file_status(at(stamped)).st_size, 0) << stamped;
    EXPECT_EQ(file_status(at(stamped)).st_mtime, release) << stamped;
  }
  EXPECT_TRUE(file_exists(at("MISC/FSHELP.BBS")));
  EXPECT_FALSE(file_exists(at("TARN.BAK")));
  EXPECT_TRUE(row_showed(result.output, 16, "TPATCH: TSETUP.EXE not found"));
}

}  // namespace
