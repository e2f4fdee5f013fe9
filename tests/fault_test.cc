// Faults from outside, each with an exact expectation: a file-size limit, a
// directory that cannot be written, a missing interpreter or command, a
// command that scrolls the screen, standard output closed or broken. The
// installer goes on after each failure; a file it could not write makes
// the ending say so.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace {

// A row's text: text, then blanks up to width.
std::string pad(const std::string& text, size_t width) {
  return text + std::string(width - text.size(), ' ');
}

class FaultTest : public InstallerFixture {
 protected:
  void expect_rows_blank(const TerminalScreen& screen, int first, int last) {
    for (int row = first; row <= last; row++) {
      EXPECT_EQ(screen.row_text(row), std::string(80, ' ')) << "row " << row;
    }
  }
};

// A file that cannot be written whole is not written at all: the old file
// stays as it was, the walk goes on, and the end says what is missing and
// keeps the installer to be run again.
void expect_incomplete(const RunResult& result, const std::string& what_failed,
                       const std::string& installer) {
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
  std::string message = "Installation incomplete: " + what_failed + ".";
  EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Installation complete"), std::string::npos);
  EXPECT_TRUE(file_exists(installer)) << "kept to be run again";
}

// The limit stops the entry short: it never replaces the old file.
TEST_F(FaultTest, FileSizeLimitInTheMiddleOfAnEntry) {
  source("BIG", std::string(100000, 'b'));
  source("SMALL", "small\n");
  write_file(at("BIG.DAT"), "old big\n");
  RunOptions options;
  options.file_size_limit = 50000;
  RunResult result = install(
      "file BIG.DAT BIG\nfile SMALL.TXT SMALL\nstamp S.TXT at=\"1994-01-27 02:35:00\"\n", options);
  expect_incomplete(result, "1 file could not be written", at("INSTALL.EXE"));
  EXPECT_NE(result.output.find("could not write BIG.DAT: File too large"), std::string::npos)
      << result.output;
  EXPECT_EQ(read_file(at("BIG.DAT")), "old big\n");
  EXPECT_EQ(read_file(at("SMALL.TXT")), "small\n");
  EXPECT_EQ(file_status(at("S.TXT")).st_mtime, local_time_of(1994, 1, 27, 2, 35, 0));
  EXPECT_EQ(snapshot_tree(target_).size(), 4u) << "no new file is left behind";
}

// A stamp that cannot be set leaves the file in place with its data and
// makes the run incomplete, told the same way whichever way the file was
// written: a large one through the copy, a small one on a writer thread,
// a small one written the usual way where O_TMPFILE is refused.
TEST_F(FaultTest, AStampThatFailsIsToldAsOneOnEveryPath) {
  struct Case {
    const char* path;
    size_t size;
    int tmpfile_error;
  };
  const Case cases[] = {
      {"the copy of a large file", 100000, 0},
      {"a writer thread", 100, 0},
      {"the usual write where O_TMPFILE is refused", 100, EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string data(c.size, 'd');
    source("DATA", data);
    std::filesystem::remove(at("DATA.BIN"));
    std::filesystem::remove(at("INSTALL.EXE"));  // kept by the case before
    RunOptions options;
    options.tmpfile_error = c.tmpfile_error;
    options.utimensat_error = EROFS;
    RunResult result = install("file DATA.BIN DATA at=\"1994-01-27 02:35:00\"\n", options);
    expect_incomplete(result, "1 stamp could not be set", at("INSTALL.EXE"));
    EXPECT_NE(result.output.find("could not stamp DATA.BIN: Read-only file system"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("could not write"), std::string::npos) << result.output;
    EXPECT_EQ(read_file(at("DATA.BIN")), data);
  }
}

// Failures are told in the order of the script, whichever thread found
// them: files past a file-size limit, small and large, which the writer
// threads fail, and links over a directory, which the main thread fails
// while the writers' earlier failures are still to be collected.
TEST_F(FaultTest, FailuresAreToldInTheScriptsOrder) {
  source("SMALL", std::string(12000, 's'));
  source("LARGE", std::string(100000, 'l'));
  for (const char* directory : {"D1", "D2", "D3"}) {
    std::filesystem::create_directory(at(directory));
  }
  RunOptions options;
  options.file_size_limit = 5000;
  RunResult result = install(
      "file S1.DAT SMALL\nlink D1 S1.DAT\nfile L1.DAT LARGE\nfile S2.DAT SMALL\n"
      "link D2 S2.DAT\nfile S3.DAT SMALL\nfile L2.DAT LARGE\nlink D3 L2.DAT\n"
      "file S4.DAT SMALL\n",
      options);
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
  EXPECT_NE(result.output.find("6 files could not be written, 3 links could not be"),
            std::string::npos)
      << result.output;
  size_t last = 0;
  for (const char* told_of : {"write S1.DAT", "link D1", "write L1.DAT", "write S2.DAT", "link D2",
                              "write S3.DAT", "write L2.DAT", "link D3", "write S4.DAT"}) {
    size_t told = result.output.find(std::string("could not ") + told_of);
    ASSERT_NE(told, std::string::npos) << told_of << ": " << result.output;
    EXPECT_GT(told, last) << told_of << " out of order: " << result.output;
    last = told;
  }
}

// Behind a large file whose frames are still being decoded, more files
// than the writers hold at once: those written are collected ahead of it,
// yet every failure is told, in the script's order (the large file's
// first, though it fails last), and every other file is in place.
TEST_F(FaultTest, FailuresBehindALargeFileAreEachToldInOrder) {
  std::string large;
  for (int line = 0; large.size() < (48u << 20); line++) {
    large += "line " + std::to_string(line % 100003 * 7919 % 100003) + " of the large file\n";
  }
  source("large.txt", large);
  source("small", std::string(1000, 's'));
  source("over", std::string(12000, 'o'));
  std::string manifest = "names exact\nfile large.txt\n";
  std::vector<std::string> failed = {"large.txt"};
  const int FILES = 1500;
  for (int i = 0; i < FILES; i++) {
    std::string name = "f" + std::to_string(i);
    bool over = i % 50 == 7;
    manifest += "file " + name + " " + (over ? "over" : "small") + "\n";
    if (over) {
      failed.push_back(name);
    }
  }
  write_file(package_ / "m", manifest);
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--compress=1", package_ / "m", package_ / "Z.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  RunOptions options;
  options.directory = target_;
  // The limit holds for the report too: a few failures fit in it.
  options.file_size_limit = 5000;
  std::string report = package_ / "report.json";
  options.argv = {package_ / "Z.EXE", "--report", report};
  RunResult result = run_in_terminal(options);
  ASSERT_EQ(result.exit_status, EXIT_INCOMPLETE) << result.output;
  nlohmann::json told = nlohmann::json::parse(read_file(report));
  ASSERT_EQ(told["events"].size(), failed.size()) << told.dump(1);
  for (size_t i = 0; i < failed.size(); i++) {
    EXPECT_EQ(told["events"][i]["path"], failed[i]) << "failure " << i;
  }
  for (int i = 0; i < FILES; i++) {
    std::string name = "f" + std::to_string(i);
    if (i % 50 != 7) {
      EXPECT_EQ(read_file(at(name)), std::string(1000, 's')) << name;
    }
  }
}

// Files in a directory that cannot be written fail; everything else is done.
TEST_F(FaultTest, DirectoryThatCannotBeWritten) {
  source("X", "x\n");
  std::filesystem::create_directory(at("LOCKED"));
  write_file(at("LOCKED/OLD.TXT"), "old\n");
  chmod(at("LOCKED").c_str(), 0555);
  std::string copy = place_installer(
      "directory LOCKED\nfile IN.TXT X\nfile OLD.TXT X\nstamp IN2.TXT at=\"1994-01-27 02:35:00\"\n"
      "directory .\nfile OUT.TXT X\ndirectory NEW\nfile IN.TXT X\n",
      0755);
  RunOptions options;
  run_unprivileged(copy, &options);
  RunResult result = run_in_terminal(options);
  expect_incomplete(result, "2 files could not be written", copy);
  EXPECT_FALSE(file_exists(at("LOCKED/IN.TXT")));
  EXPECT_FALSE(file_exists(at("LOCKED/IN2.TXT")));
  EXPECT_EQ(read_file(at("LOCKED/OLD.TXT")), "old\n");
  EXPECT_EQ(read_file(at("OUT.TXT")), "x\n");
  EXPECT_EQ(read_file(at("NEW/IN.TXT")), "x\n");
}

// With no descriptor left to lock the directory, the refusal says why
// whole and what would help: more open files, not a readable directory.
TEST_F(FaultTest, NoDescriptorToLockTheDirectoryIsToldWhole) {
  if (SANITIZED_BUILD) {
    GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own";
  }
  source("X", "x\n");
  std::string copy = place_installer("file X.TXT X\n", 0755);
  RunOptions options;
  options.directory = target_;
  // Descriptors a test runner left open are closed first: the installer
  // then has 0 to 2, its own file, and none for the lock.
  options.argv = {"/bin/bash", "-c",
                  "for f in /proc/self/fd/*; do fd=${f##*/}; "
                  "if [ \"$fd\" -gt 2 ]; then eval \"exec $fd>&-\"; fi; done; "
                  "exec /usr/bin/prlimit --nofile=4 \"$0\"",
                  copy};
  RunResult result = run_in_terminal(options);
  EXPECT_EQ(result.exit_status, EXIT_BUSY);
  // The reason is the C library's text for EMFILE, which differs between
  // libraries: what stands around it is the installer's.
  for (const char* told : {"this directory cannot be locked against a second run (",
                           "); nothing was changed: let it open more files (ulimit -n), then run "
                           "the installer again"}) {
    EXPECT_NE(result.output.find(told), std::string::npos) << result.output;
  }
  EXPECT_FALSE(file_exists(at("X.TXT")));
}

TEST_F(FaultTest, InterpreterThatDoesNotExist) {
  source("X", "x\n");
  RunOptions options;
  options.set_environment = {{"COMSPEC", "/nonexistent/COMMAND.COM"}};
  RunResult result = install("execute \"touch RAN\"\nfile AFTER.TXT X\n", options);
  expect_completed(result);
  EXPECT_FALSE(file_exists(at("RAN")));
  EXPECT_EQ(read_file(at("AFTER.TXT")), "x\n");
}

// A command that prints more lines than the command area holds scrolls
// them inside rows 16 to 23: the frame above and the rule and status line
// below stay while it runs. After it rows 17-23 are blanked (and the box's
// bottom edge drawn again: see InstallationScreenTest); the next command
// starts on a clear area. The final screen repeats the last ten lines the
// commands printed below its message.
TEST_F(FaultTest, CommandThatScrollsInsideTheCommandArea) {
  source("LONG.BAT", "i=1; while [ $i -le 40 ]; do echo line $i; i=$((i+1)); done\n");
  RunResult result =
      install(std::string("file LONG.BAT LONG.BAT\nexecute LONG\n") +
              "execute \"echo MA\\\"\\\"RK; echo second\"\ndelete LONG.BAT\n" + "execute true\n");
  expect_completed(result);
  int marks = 0;
  replay_to_each_mark(result.output, 25, 80, [&](const TerminalScreen& at_mark) {
    marks++;
    EXPECT_EQ(at_mark.text(1, 11, 21), "TarnBBS-DOS");
    EXPECT_EQ(at_mark.text(12, 1, 3), "┌──");
    EXPECT_EQ(at_mark.text(24, 1, 3), "───") << "the rule below the area stays";
    // Row 16 keeps what the first command left there; the rest of the
    // area is blank.
    EXPECT_EQ(at_mark.row_text(16), pad("line 34", 80));
    expect_rows_blank(at_mark, 17, 23);
    EXPECT_EQ(at_mark.cursor_row(), 16) << "the second command starts on row 16";
  });
  EXPECT_EQ(marks, 1);
  auto frame = screen_before_completion(result.output);
  expect_rows_blank(*frame, 17, 23);
  EXPECT_EQ(frame->text(24, 1, 3), "───");
  EXPECT_EQ(frame->text(25, 1, 16), "Executing: true ");
  EXPECT_FALSE(file_exists(at("LONG.BAT")));
  EXPECT_EQ(result.screen->text(12, 1, 22), "Installation complete.");
  expect_rows_blank(*result.screen, 13, 13);
  for (int row = 14; row <= 21; row++) {
    EXPECT_EQ(result.screen->row_text(row), pad("line " + std::to_string(row + 19), 80))
        << "row " << row;
  }
  EXPECT_EQ(result.screen->row_text(22), pad("MARK", 80));
  EXPECT_EQ(result.screen->row_text(23), pad("second", 80));
  EXPECT_EQ(result.screen->cursor_row(), 24);
}

// While a command prints more lines than the area holds, they scroll inside
// it, as on a terminal of 8 rows: its last lines stand in rows 16 to 23, the frame around them
// stays while the next command waits; after the end its last lines (its note) are still there to
// read, below the final message.
TEST_F(FaultTest, ACommandsOutputScrollsInItsWindow) {
  source("LONG.BAT",
         "i=1; while [ $i -le 15 ]; do echo line $i; i=$((i+1)); done; echo MA\"\"RK\n");
  RunResult result = install("file LONG.BAT LONG.BAT\nexecute LONG\nexecute \"sleep 0.2\"\n");
  expect_completed(result);
  int marks = 0;
  replay_to_each_mark(result.output, 25, 80, [&](const TerminalScreen& at_mark) {
    marks++;
    EXPECT_EQ(at_mark.text(15, 1, 1), "│");
    // Lines 10 to 15, the mark coming below them: its line feed leaves
    // the area's last row blank.
    for (int row = 16; row <= 21; row++) {
      std::string line = "line " + std::to_string(row - 6);
      EXPECT_EQ(at_mark.text(row, 1, static_cast<int>(line.size())), line) << "row " << row;
    }
    EXPECT_EQ(at_mark.cursor_row(), 22);
    EXPECT_EQ(at_mark.text(24, 1, 3), "───");
    EXPECT_EQ(at_mark.text(25, 1, 16), "Executing: LONG ");
  });
  EXPECT_EQ(marks, 1);
  auto waiting = screen_before_completion(result.output);
  EXPECT_EQ(waiting->text(1, 11, 21), "TarnBBS-DOS");
  EXPECT_EQ(waiting->text(12, 1, 3), "┌──");
  expect_rows_blank(*waiting, 17, 23);
  EXPECT_EQ(waiting->text(25, 1, 20), "Executing: sleep 0.2");
  for (int row = 14; row <= 22; row++) {
    EXPECT_EQ(result.screen->row_text(row), pad("line " + std::to_string(row - 7), 80))
        << "row " << row;
  }
  EXPECT_EQ(result.screen->row_text(23), pad("MARK", 80));
}

// A command that leaves a scroll region, the line-drawing set and bold
// video set: the installer puts the terminal back before it draws again,
// so the final message stands plain at row 12 and the terminal scrolls
// whole afterwards.
TEST_F(FaultTest, CommandThatLeavesTheTerminalChanged) {
  source("MESS.BAT", "printf '\\033[5;10r\\033(0\\033[1m'\n");
  RunResult result = install("file MESS.BAT MESS.BAT\nexecute MESS\n");
  expect_completed(result);
  EXPECT_EQ(result.screen->text(12, 1, 22), "Installation complete.");
  std::string lines;
  for (int i = 1; i <= 30; i++) {
    lines += "L" + std::to_string(i) + "\r\n";
  }
  result.screen->feed(lines.data(), lines.size());
  EXPECT_EQ(result.screen->text(23, 1, 3), "L29") << "the whole screen scrolls";
  EXPECT_EQ(result.screen->text(24, 1, 3), "L30");
}

TEST_F(FaultTest, StandardOutputClosedOrBroken) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "a pipe nobody reads");
    ScratchDirectory product;
    target_ = product.path();
    source("X", "x\n");
    RunOptions options;
    options.stdout_closed = closed;
    options.stdout_broken_pipe = !closed;
    RunResult result = install("file X.TXT X\nexecute \"echo out\"\n", options);
    expect_completed(result);
    EXPECT_EQ(read_file(at("X.TXT")), "x\n");
    expect_rows_blank(*result.screen, 12, 12);
  }
}

// With standard input closed, the installer's own file would be the first
// file opened and take its place: an interpreter started for an empty
// command line would then read the archive as its script and run what an
// entry holds.
TEST_F(FaultTest, ClosedStandardInputIsNotTakenByTheArchive) {
  std::string lines;
  while (lines.size() < 200000) {
    lines += "touch PWNED\n";
  }
  source("X", lines);
  RunOptions options;
  options.stdin_closed = true;
  RunResult result = install("record execute\nfile X.TXT X\n", options);
  expect_completed(result);
  EXPECT_FALSE(file_exists(at("PWNED")));
  std::string unpacked = read_file(at("X.TXT"));
  EXPECT_TRUE(unpacked == lines) << unpacked.size() << " bytes instead of " << lines.size();
}

// The end counts what failed by kind, wrapped at a blank where the
// message is wider than the screen; one failure of one kind keeps the
// words of one.
TEST_F(FaultTest, TheEndCountsWhatFailedByKind) {
  source("X", "x\n");
  std::filesystem::create_directories(at("BLOCKED.TXT"));
  std::filesystem::create_directories(at("lib/keep"));
  std::filesystem::create_directories(at("GONE.TXT/sub"));
  RunResult result = install(
      "file BLOCKED.TXT X\nlink lib elsewhere\ndelete GONE.TXT\nexecute false required\n"
      "file AFTER.TXT X\n");
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE) << result.output;
  // Row 12, then row 13 (the report on standard error scrolls the screen
  // after them).
  size_t first = result.output.find(
      "\x1b[12;1HInstallation incomplete: 1 file could not be written, 1 link could not be "
      "made,");
  EXPECT_NE(first, std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\x1b[13;1H1 file could not be deleted, 1 required command failed.",
                               first),
            std::string::npos)
      << result.output;

  std::filesystem::remove(at("INSTALL.EXE"));
  RunResult one = install("file BLOCKED.TXT X\n");
  EXPECT_NE(one.output.find("Installation incomplete: 1 file could not be written."),
            std::string::npos)
      << one.output;
}

}  // namespace
