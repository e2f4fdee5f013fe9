// End-to-end tests of a release's license: shown on the installation
// screen before anything is touched, read on with a pager's keys, and
// accepted or declined there; accepted beforehand with --accept; refused
// where there is no terminal to show it on; printed with --license.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

// A license of 60 numbered lines, a tab and a long line among them, and
// a release that installs one file and runs one command.
class LicenseTest : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    std::string license = "THE PRODUCT LICENSE\n\tindented once\n";
    for (int line = 3; line <= 60; line++) {
      license += "clause " + std::to_string(line) + (line == 30 ? std::string(60, '=') : "") + "\n";
    }
    source("LICENSE", license);
    source("README", "read me\n");
    installer_ = pack_installer(package_.path(),
                                "license LICENSE\ndirectory .\nfile README.TXT README\n"
                                "execute \"touch RAN\"\n");
  }

  // Runs the installer in the target under a terminal, typing each key
  // once the screen shows what comes before it.
  RunResult run_typing(const std::vector<std::pair<std::string, std::string>>& keys,
                       std::vector<std::string> arguments = {}) {
    RunOptions options;
    std::string copy = at("INSTALL.EXE");
    // A new file each time: the kernel may still hold the one a run just
    // ended in as a program's, which cannot be written.
    fs::remove(copy);
    fs::copy_file(installer_, copy);
    options.directory = target_;
    options.argv = {copy};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    size_t next = 0;
    options.on_output = [&, next](const std::string&, TerminalScreen& screen, pid_t,
                                  int master) mutable {
      if (next < keys.size() && screen_shows(screen, keys[next].first)) {
        const std::string& typed = keys[next++].second;
        ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      }
    };
    return run_in_terminal(options);
  }

  static bool screen_shows(const TerminalScreen& screen, const std::string& text) {
    for (int row = 1; row <= 25; row++) {
      if (screen.text(row, 1, 80).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::string installer_;
};

// The license takes the rows between the rules, the banner above it, and
// the status line says how to answer; Space shows the next page, a
// cursor key's sequence a line, and y installs.
TEST_F(LicenseTest, ReadOnAndAccepted) {
  RunResult result = run_typing(
      {{"Lines 1-20 of 60", " "}, {"Lines 21-40 of 60", "\x1b[B"}, {"Lines 22-41", "y"}});
  expect_completed(result);
  EXPECT_EQ(read_file(at("README.TXT")), "read me\n");
  EXPECT_TRUE(file_exists(at("RAN")));
  // The run redrew the frame over the license: the pages were seen on the
  // way, in the terminal's output.
  EXPECT_NE(result.output.find("Accept the license? y/n"), std::string::npos);
  EXPECT_NE(result.output.find("clause 22"), std::string::npos);
  EXPECT_EQ(result.screen->text(12, 1, 46), "Installation complete. Type TARN <─┘ to start.");
}

// On a terminal that shows fewer rows than the screen (80 x 24 leaves a
// row out, 40 x 12 most of them), each row it shows holds the next line:
// none is drawn where it cannot be seen.
TEST_F(LicenseTest, EveryLineOfAPageIsSeen) {
  struct Case {
    int rows;
    int columns;
    const char* page;  // the status line's count of the first page
  };
  const Case cases[] = {{24, 80, "Lines 1-19 of 60"}, {12, 40, "Lines 1-7 of"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    std::string copy = at("INSTALL.EXE");
    fs::remove(copy);
    fs::copy_file(installer_, copy);
    RunOptions options;
    options.directory = target_;
    options.argv = {copy};
    options.rows = c.rows;
    options.columns = c.columns;
    std::string seen;
    options.on_output = [&](const std::string&, TerminalScreen& screen, pid_t, int master) {
      if (seen.empty() && screen_shows(screen, c.page)) {
        for (int row = 1; row <= c.rows; row++) {
          seen += screen.text(row, 1, c.columns) + "\n";
        }
        ASSERT_EQ(write(master, "n", 1), 1);
      }
    };
    RunResult result = run_in_terminal(options);
    EXPECT_EQ(result.exit_status, EXIT_LICENSE_DECLINED);
    ASSERT_FALSE(seen.empty()) << result.output;
    int last = c.rows == 24 ? 19 : 4;
    for (int clause = 3; clause <= last; clause++) {
      EXPECT_NE(seen.find("clause " + std::to_string(clause) + " "), std::string::npos)
          << clause << "\n"
          << seen;
    }
  }
}

// Declined, the run ends with nothing changed: no file, no command, the
// directory --target would have made taken back, the installer kept, and
// its own status.
TEST_F(LicenseTest, DeclinedChangesNothing) {
  for (const char* key : {"n", "q", "\x03"}) {
    SCOPED_TRACE(key);
    std::string report = package_ / "report.json";
    RunResult result = run_typing({{"Accept the license?", key}},
                                  {"--target", target_ + "/new/place", "--report", report});
    EXPECT_EQ(result.exit_status, EXIT_LICENSE_DECLINED);
    nlohmann::json told = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(told["verdict"], "declined");
    EXPECT_EQ(told["status"], EXIT_LICENSE_DECLINED);
    EXPECT_TRUE(file_exists(at("INSTALL.EXE")));
    EXPECT_FALSE(fs::exists(at("new"))) << "the directories --target made are taken back";
    EXPECT_FALSE(file_exists(at("README.TXT")));
    EXPECT_FALSE(file_exists(at("RAN")));
    EXPECT_NE(result.output.find("THE PRODUCT LICENSE"), std::string::npos);
    EXPECT_EQ(result.screen->text(12, 1, 80).substr(0, 78),
              "Installation stopped before it changed anything: the license was not accepted.");
    EXPECT_TRUE(result.terminal_modes_kept);
  }
}

// Without a terminal, or with --quiet, the license cannot be shown: the
// run is refused with a line saying how to go on, unless --accept says
// it was accepted beforehand; --license prints it.
TEST_F(LicenseTest, WithoutATerminalOnlyAcceptedBeforehand) {
  std::string copy = at("INSTALL.EXE");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {{}, EXIT_LICENSE_DECLINED, "no terminal to show it on"},
      {{"--quiet"}, EXIT_LICENSE_DECLINED, "run the installer with --accept"},
      {{"--accept", "--keep"}, EXIT_COMPLETE, ""},
      {{"--quiet", "--accept"}, EXIT_COMPLETE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "none" : c.arguments[0]);
    fs::remove(at("README.TXT"));
    // A new file each time: the kernel may still hold the one a run just
    // ended in as a program's, which cannot be written.
    fs::remove(copy);
    fs::copy_file(installer_, copy);
    RunOptions options;
    options.directory = target_;
    options.argv = {copy};
    options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
    RunResult result = run_without_terminal(options);
    EXPECT_EQ(result.exit_status, c.status) << result.output;
    EXPECT_EQ(file_exists(at("README.TXT")), c.status == EXIT_COMPLETE);
    EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output;
  }
  fs::remove(copy);
  fs::copy_file(installer_, copy);
  CommandResult printed = run_command({copy, "--license"}, target_);
  EXPECT_EQ(printed.status, EXIT_COMPLETE);
  EXPECT_EQ(printed.out.substr(0, 36), "THE PRODUCT LICENSE\n        indented");
  EXPECT_NE(printed.out.find("clause 60\n"), std::string::npos);
}

}  // namespace
