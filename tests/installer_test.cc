// End-to-end tests of the installer: each packs a small script with
// mkinstaller, runs the real installer in a fresh directory under an 80 x 25
// pseudo-terminal and reads the screen and the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace {

// Appended to manifest lines as the at= attribute, and must name the same moment as
// release_time(); the tests compare file times against that function, so the two change together.
const char RELEASE_STAMP[] = "at=\"1994-01-27 02:35:00\"";

// The moment is read in the local time zone, so the expected value follows the zone the tests run
// in.
time_t release_time() {
  return local_time_of(1994, 1, 27, 2, 35, 0);
}

// Pads the message to 78 columns and adds two blanks, making a full 80-column row: "Executing:
// true" is 15 characters, so 63 blanks and then 2 follow. The size is in bytes and is subtracted
// unsigned, so the message must be ASCII and at most 78 long.
std::string status_line(const std::string& message) {
  return message + std::string(78 - message.size(), ' ') + "  ";
}

using InstallerTest = InstallerFixture;

// A script without files never refreshes the bar: the track stays empty.
// The terminal is brought up to date before a command, so the frame is
// looked at as the command found it: the command area, rows 16 to 23,
// blank, the box's bottom edge included.
TEST_F(InstallerTest, DrawsTheFrameAndEndsWithTheFinalMessage) {
  RunResult result = install("replace\ndirectory .\nexecute true\n");
  expect_completed(result);
  // The whole raw output is searched, not a final screen, so a block drawn and then painted over
  // would be found too.
  EXPECT_EQ(result.output.find("█"), std::string::npos);

  auto frame = screen_before_completion(result.output);
  const std::string rule = repeat("─", 80);
  const std::string blank(80, ' ');
  // Indexed by screen row, which counts from 1; element 0 stays unused.
  std::string expected[26];
  for (int row = 1; row <= 25; row++) {
    // Rows given no text below must therefore be blank, which covers 4 to 8, 10, 11 and 16 to 23.
    expected[row] = blank;
  }
  expected[1] = "          TarnBBS-DOS v2.35 - The Computer-Based Information System";
  expected[1] += std::string(80 - expected[1].size(), ' ');
  expected[3] = rule;
  // The title takes 21 columns: 29 + 21 + 30 = 80.
  expected[9] = std::string(29, ' ') + "SOFTWARE INSTALLATION" + std::string(30, ' ');
  expected[12] = "┌" + repeat("─", 78) + "┐";
  // The columns add up to the full width: 4 + 34 + 3 + 33 + 6 = 80.
  expected[13] = "│ 0%" + std::string(34, ' ') + "50%" + std::string(33, ' ') + "100% │";
  expected[14] = "│ " + repeat("▒", 76) + " │";
  expected[15] = "│" + std::string(78, ' ') + "│";
  expected[24] = rule;
  expected[25] = status_line("Executing: true");
  // Row 16 is the command area's first row, or the box's bottom edge again
  // when the last frame before the end came after the command.
  const std::string bottom_edge = "└" + repeat("─", 78) + "┘";
  for (int row = 1; row <= 25; row++) {
    // Row 2 is checked on its own after the loop. Row 16 is let off only if it is exactly the
    // bottom edge; anything else there must be blank.
    if (row == 2 || (row == 16 && frame->row_text(row) == bottom_edge)) {
      continue;
    }
    EXPECT_EQ(frame->row_text(row), expected[row]) << "row " << row;
  }
  std::string copyright = frame->row_text(2);
  // Only the eight leading blanks and the first letter are compared; the rest of the row is left
  // open.
  EXPECT_EQ(copyright.substr(0, 9), "        C") << copyright;

  const std::string message = "Installation complete. Type TARN <─┘ to start.";
  for (int row = 1; row <= 25; row++) {
    // The message is 46 columns wide but 50 bytes long, since each of its two line-drawing
    // characters takes three bytes in UTF-8. Padding by message.size() would leave the row four
    // blanks short.
    std::string shown = row == 12 ? message + std::string(80 - 46, ' ') : blank;
    EXPECT_EQ(result.screen->row_text(row), shown) << "row " << row;
  }
  EXPECT_EQ(result.screen->cursor_column(), 1);
  EXPECT_EQ(result.screen->cursor_row(), 24);
}

// The three behaviours that the replace flag and an existing installation
// give a section of the script.
struct ModeCase {
  // Chooses whether the manifest opens with "replace" or "preserve".
  bool replace;
  // Whether CONFIG.DAT is in the product directory beforehand, which is what the installer takes
  // for an existing installation.
  bool existing;
  bool directories_made;
  bool files_written;     // NEW.TXT and the empty EMPTY.TXT get the entry
  bool data_overwritten;  // OLD.TXT, which already holds data, gets it too
  const char* what;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter; without
// it the struct would appear as raw bytes.
void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << c.what;
}

class ModeTest : public InstallerTest, public ::testing::WithParamInterface<ModeCase> {};

// One source goes to three targets that differ only in what is there beforehand: data, an empty
// file, or nothing. The same manifest also stamps, deletes and runs a command, so each mode shows
// which kinds of entry it skips.
TEST_P(ModeTest, SectionBehaviour) {
  const ModeCase& c = GetParam();
  source("NEW", "new contents\n");
  if (c.existing) {
    // An empty file is enough: its presence counts, not its contents.
    write_file(at("CONFIG.DAT"), "");
  }
  write_file(at("OLD.TXT"), "old contents\n");
  write_file(at("EMPTY.TXT"), "");
  write_file(at("GONE.TXT"), "to be deleted\n");
  // Set after the file is written, because writing would move the time again. The value differs
  // from release_time(), so the later check can tell a kept time from a stamped one.
  set_modification_time(at("OLD.TXT"), 946684800);
  // Read-only on purpose: whether the owner's write bit is back afterwards shows if the installer
  // acted on the entry, even when the data and time are unchanged.
  chmod(at("OLD.TXT").c_str(), 0444);

  std::string manifest = c.replace ? "replace\n" : "preserve\n";
  // The second directory line moves the destination back from SUB, so the files below land beside
  // the ones prepared above.
  manifest += "directory SUB\ndirectory .\n";
  for (const char* name : {"OLD.TXT", "EMPTY.TXT", "NEW.TXT"}) {
    manifest += std::string("file ") + name + " NEW " + RELEASE_STAMP + "\n";
  }
  // STAMPED.TXT does not exist yet, so finding it later shows that the stamp entry itself was
  // carried out.
  manifest += std::string("stamp STAMPED.TXT ") + RELEASE_STAMP + "\n";
  manifest += "delete GONE.TXT\nexecute \"touch RAN\"\n";
  RunResult result = install(manifest);
  expect_completed(result);

  EXPECT_EQ(std::filesystem::is_directory(at("SUB")), c.directories_made) << c.what;
  EXPECT_EQ(file_exists(at("NEW.TXT")), c.files_written) << c.what;
  EXPECT_EQ(read_file(at("EMPTY.TXT")), c.files_written ? "new contents\n" : "") << c.what;
  EXPECT_EQ(file_exists(at("STAMPED.TXT")), c.files_written) << c.what;
  EXPECT_EQ(read_file(at("OLD.TXT")), c.data_overwritten ? "new contents\n" : "old contents\n")
      << c.what;
  struct stat old = file_status(at("OLD.TXT"));
  EXPECT_EQ(old.st_mtime, c.data_overwritten ? release_time() : 946684800) << c.what;
  // Acting on the entry clears the read-only attribute even where the data
  // is kept; a skipped section leaves the file alone.
  bool acted_on = !(c.existing && !c.replace);
  EXPECT_EQ((old.st_mode & S_IWUSR) != 0, acted_on) << c.what;
  if (c.files_written) {
    EXPECT_EQ(file_status(at("NEW.TXT")).st_mtime, release_time()) << c.what;
    EXPECT_EQ(file_status(at("EMPTY.TXT")).st_mtime, release_time()) << c.what;
    EXPECT_EQ(file_status(at("STAMPED.TXT")).st_mtime, release_time()) << c.what;
  }
  EXPECT_FALSE(file_exists(at("GONE.TXT"))) << "deletions act in every mode: " << c.what;
  EXPECT_TRUE(file_exists(at("RAN"))) << "commands act in every mode: " << c.what;
}

// All four pairs of the two flags are listed. Only preserve over an existing installation skips
// directories and files; preserve on a new one fills the empty and missing files but keeps
// OLD.TXT.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(ModeCase{true, false, true, true, true, "replace mode, new installation"},
                      ModeCase{true, true, true, true, true, "replace mode, existing installation"},
                      ModeCase{false, false, true, true, false, "preserve mode, new installation"},
                      ModeCase{false, true, false, false, false,
                               "preserve mode, existing installation"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) {
      // Gives names such as ReplaceNew and PreserveExisting. GoogleTest needs them unique and made
      // of letters, digits or underscores.
      return std::string(info.param.replace ? "Replace" : "Preserve") +
             (info.param.existing ? "Existing" : "New");
    });

TEST_F(InstallerTest, EntriesAtChunkBoundariesAndRecordsThatCarryNoData) {
  std::string chunk(12574, 'c');
  for (size_t i = 0; i < chunk.size(); i++) {
    // A repeating alphabet makes lost or shifted bytes visible. 12574 is not a multiple of 26, so
    // a chunk ends in 'p' and the next starts at 'a', which marks the join.
    chunk[i] = static_cast<char>('a' + i % 26);
  }
  source("CHUNK", chunk);
  // Two full chunks and one byte more, 25149 in all, so the last piece is as short as it can be;
  // CHUNK above ends exactly on the boundary.
  source("TWO", chunk + chunk + "z");
  source("EMPTY", "");
  source("AFTER", "after\n");
  std::string manifest = "directory .\n";
  manifest += std::string("file CHUNK.DAT CHUNK ") + RELEASE_STAMP + "\n";
  manifest += std::string("file TWO.DAT TWO ") + RELEASE_STAMP + "\n";
  manifest += std::string("file EMPTY.DAT EMPTY ") + RELEASE_STAMP + "\n";
  // Unknown types and a stamp with a length: 26 bytes each, nothing skipped.
  for (int type : {0, 1, 3, 10, 65535}) {
    manifest += "record " + std::to_string(type) + " name=X.TXT length=26\n";
  }
  manifest += "record stamp name=S.TXT time=0x1460 date=0x1C3B length=26\n";
  // This entry follows the records that claim a length but carry no data. Were 26 bytes skipped
  // for one of them, the walk would lose its place and this file would not come out right. Its
  // nine-letter stem must also survive uncut.
  manifest += std::string("file ABCDEFGHI.TXT AFTER ") + RELEASE_STAMP + "\n";
  RunResult result = install(manifest);
  expect_completed(result);
  EXPECT_EQ(read_file(at("CHUNK.DAT")), chunk);
  EXPECT_EQ(read_file(at("TWO.DAT")), chunk + chunk + "z");
  EXPECT_EQ(read_file(at("EMPTY.DAT")), "");
  EXPECT_EQ(file_status(at("EMPTY.DAT")).st_mtime, release_time());
  EXPECT_EQ(read_file(at("ABCDEFGHI.TXT")), "after\n");
  EXPECT_FALSE(file_exists(at("X.TXT")));
  EXPECT_EQ(file_status(at("S.TXT")).st_size, 0);
}

TEST_F(InstallerTest, DirectoryRecordsSetTheDestination) {
  source("X", "x\n");
  // Two directory records in a row: the second is taken from the product directory, not from
  // inside the first.
  std::string manifest = "directory MISC\ndirectory OTHER\nfile X.TXT X\n";
  manifest += "directory MISC\\DEEP\nfile Y.TXT X\ndirectory .\n";
  RunResult result = install(manifest);
  expect_completed(result);
  EXPECT_TRUE(file_exists(at("OTHER/X.TXT"))) << "not MISC\\OTHER";
  EXPECT_FALSE(file_exists(at("MISC/OTHER")));
  EXPECT_TRUE(file_exists(at("MISC/DEEP/Y.TXT")));
}

TEST_F(InstallerTest, DotDirectoryChangesNothingOnDisk) {
  // The snapshot covers the parent, so something written beside the product directory would show
  // as well.
  auto before = snapshot_tree(parent_.path());
  RunResult result = install("directory .\n");
  expect_completed(result);
  EXPECT_EQ(snapshot_tree(parent_.path()), before);
}

TEST_F(InstallerTest, FileBeforeAnyDirectoryLandsInTheCurrentDirectory) {
  source("X", "x\n");
  RunResult result = install("file FIRST.TXT X\n");
  expect_completed(result);
  EXPECT_EQ(read_file(at("FIRST.TXT")), "x\n");
}

TEST_F(InstallerTest, NamesMatchExistingEntriesIgnoringCase) {
  source("HELP", "new help\n");
  std::filesystem::create_directory(at("misc"));
  write_file(at("misc/fshelp.bbs"), "old help\n");
  // Comes into play only at the "preserve" line. The entries before that line have no mode set and
  // still overwrite fshelp.bbs, so a script starts out replacing.
  write_file(at("config.dat"), "");
  std::string manifest = "directory MISC\nfile FSHELP.BBS HELP\ndirectory .\n";
  manifest += "preserve\ndirectory SKIPPED\nfile SKIPPED.TXT HELP\n";
  RunResult result = install(manifest);
  expect_completed(result);
  EXPECT_EQ(read_file(at("misc/fshelp.bbs")), "new help\n");
  EXPECT_FALSE(file_exists(at("MISC")));
  EXPECT_FALSE(file_exists(at("misc/FSHELP.BBS")));
  EXPECT_FALSE(file_exists(at("SKIPPED"))) << "config.dat is an existing installation";
  EXPECT_FALSE(file_exists(at("SKIPPED.TXT")));
}

TEST_F(InstallerTest, ProgramsByExtensionAreRunnable) {
  source("X", "x\n");
  std::string manifest;
  for (const char* name : {"A.EXE", "B.com", "C.BAT", "D.TXT"}) {
    manifest += std::string("file ") + name + " X\n";
  }
  RunOptions options;
  RunResult result = install(manifest, options);
  expect_completed(result);
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // With a umask of 022, for example, the three programs come out as 0755 and D.TXT as 0644. The
  // extension decides, in either case of letters.
  EXPECT_EQ(file_status(at("A.EXE")).st_mode & 0777, 0777 & ~mask);
  EXPECT_EQ(file_status(at("B.com")).st_mode & 0777, 0777 & ~mask);
  EXPECT_EQ(file_status(at("C.BAT")).st_mode & 0777, 0777 & ~mask);
  EXPECT_EQ(file_status(at("D.TXT")).st_mode & 0777, 0666 & ~mask);
}

TEST_F(InstallerTest, StampOfAMissingFileCreatesItEmpty) {
  // The manifest has no newline at its end, so this also covers a last line that simply stops.
  RunResult result = install(std::string("directory .\nstamp NEW.DAT ") + RELEASE_STAMP);
  expect_completed(result);
  struct stat created = file_status(at("NEW.DAT"));
  EXPECT_EQ(created.st_size, 0);
  EXPECT_EQ(created.st_mtime, release_time());
  EXPECT_EQ(created.st_mode & 0600, 0600u);
}

TEST_F(InstallerTest, StampWithFieldsOutOfRangeKeepsTheFileTime) {
  write_file(at("KEEP.DAT"), "data");
  set_modification_time(at("KEEP.DAT"), 946684800);
  // In the packed MS-DOS form the low bits of 0x1C00 give month 0 and day 0, which no date has.
  // The time field is a valid one, so the date alone must stop the stamp.
  RunResult result = install("record stamp name=KEEP.DAT time=0x1460 date=0x1C00\n");
  expect_completed(result);
  EXPECT_EQ(file_status(at("KEEP.DAT")).st_mtime, 946684800);
  EXPECT_EQ(read_file(at("KEEP.DAT")), "data");
}

TEST_F(InstallerTest, CommandsShowTheirOutputFromRowSixteen) {
  RunResult result = install("execute \"echo hello\"\nexecute NOSUCHCMD\n");
  expect_completed(result);
  auto frame = screen_before_completion(result.output);
  EXPECT_EQ(frame->row_text(25), status_line("Executing: NOSUCHCMD"));
  bool complained = false;
  // The complaint is gone from the last frame, so every intermediate screen is replayed and one
  // sighting is enough.
  replay_before_each_escape(result.output, [&](const TerminalScreen& screen) {
    std::string complaint = screen.row_text(16);
    complained = complained || (complaint.find("NOSUCHCMD") != std::string::npos &&
                                complaint.find("not found") != std::string::npos);
  });
  EXPECT_TRUE(complained) << "the shell's complaint on row 16";
  for (int row = 17; row <= 23; row++) {
    EXPECT_EQ(frame->row_text(row), std::string(80, ' ')) << "row " << row;
  }
  // Looked for in the raw output, because the next command's blank area has replaced it on the
  // screen.
  EXPECT_NE(result.output.find("hello"), std::string::npos);
}

TEST_F(InstallerTest, BareCommandFindsBatchFileInTheCurrentDirectory) {
  source("UPDATE", "#!/bin/sh\necho \"$0 $*\" >> RAN.TXT\n");
  // UPDATE1 must match a lower-case name, and TOOL has two candidates, so the recorded $0 shows
  // which one ran.
  std::string manifest = "file update1.bat UPDATE\nfile TOOL.EXE UPDATE\nfile TOOL.BAT UPDATE\n";
  manifest += "execute UPDATE1\nexecute \"TOOL one two\"\n";
  RunResult result = install(manifest);
  expect_completed(result);
  // .EXE is tried before .BAT, and the rest of the line is kept.
  EXPECT_EQ(read_file(at("RAN.TXT")), "./update1.bat \n./TOOL.EXE one two\n");
}

TEST_F(InstallerTest, ComspecNamesTheInterpreter) {
  std::string interpreter = package_ / "interpreter.sh";
  // Records how many arguments arrived before the arguments themselves, so "DIR /W" passed as one
  // word can be told from two.
  write_file(interpreter, "#!/bin/sh\necho \"$# $*\" >> ARGS.TXT\n");
  chmod(interpreter.c_str(), 0755);
  RunOptions options;
  options.unset_environment.clear();
  options.set_environment = {{"COMSPEC", interpreter}};
  RunResult result = install("execute \"DIR /W\"\nrecord execute\n", options);
  expect_completed(result);
  // An empty command starts the interpreter with no arguments.
  EXPECT_EQ(read_file(at("ARGS.TXT")), "2 -c DIR /W\n0 \n");

  // A command whose interpreter cannot be started is not run, yet the script goes on to the next
  // file and the run still counts as complete.
  options.set_environment = {{"COMSPEC", package_ / "missing-interpreter"}};
  source("X", "x\n");
  result = install("execute \"touch RAN\"\nfile AFTER.TXT X\n", options);
  expect_completed(result);
  EXPECT_FALSE(file_exists(at("RAN")));
  EXPECT_TRUE(file_exists(at("AFTER.TXT")));
}

TEST_F(InstallerTest, EmptyCommandWaitsForTheUserToLeaveTheInterpreter) {
  RunOptions options;
  // Typed once the interpreter asks: keys typed before a command starts
  // are discarded, never its answers.
  options.set_environment = {{"PS1", "READY> "}};
  // The exit line matters: the installer waits for the interpreter to end before it goes on.
  options.typed_input = "touch LEFT\nexit\n";
  options.type_after = "READY>";
  RunResult result = install("record execute\n", options);
  expect_completed(result);
  EXPECT_TRUE(file_exists(at("LEFT")));
}

// A file or pipe gets a line of text and a newline: UTF-8 in a UTF-8
// locale, plain ASCII in any other; the screen does not show it.
TEST_F(InstallerTest, RedirectedStandardOutputGetsALineInTheLocalesCharacterSet) {
  struct Case {
    const char* locale;
    std::string line;
  };
  const Case cases[] = {
      {"C.UTF-8", "Installation complete. Type TARN <─┘ to start.\n"},
      {"C", "Installation complete. Type TARN <-+ to start.\n"},
      {"POSIX", "Installation complete. Type TARN <-+ to start.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    ScratchDirectory product;
    // Each locale gets an empty product directory, so no run finds files left by the one before.
    target_ = product.path();
    std::string captured = package_ / "stdout.txt";
    RunOptions options;
    options.stdout_path = captured;
    options.set_environment = {{"LC_ALL", c.locale}};
    RunResult result = install("directory .\n", options);
    expect_completed(result);
    EXPECT_EQ(read_file(captured), c.line);
    // Row 12 is where the message stands when standard output is the terminal.
    EXPECT_EQ(result.screen->row_text(12), std::string(80, ' '));
  }
}

TEST_F(InstallerTest, WithoutATerminalInstallsTheSame) {
  source("X", "x\n");
  std::string installer = pack_installer(package_.path(), "directory MISC\nfile X.TXT X\n");
  std::filesystem::copy_file(installer, at("INSTALL.EXE"));
  RunOptions options;
  options.directory = target_;
  options.argv = {at("INSTALL.EXE")};
  RunResult result = run_without_terminal(options);
  expect_completed(result);
  EXPECT_EQ(read_file(at("MISC/X.TXT")), "x\n");
  // The whole output is compared, so a frame, a progress line or an escape sequence would fail
  // here.
  EXPECT_EQ(result.output, "Installation complete. Type TARN <─┘ to start.\n");
}

TEST_F(InstallerTest, EmptyScriptCompletesAtOnce) {
  RunResult result = install("");
  expect_completed(result);
  EXPECT_NE(result.screen->row_text(12).find("Installation complete."), std::string::npos);
}

TEST_F(InstallerTest, UnreadableOwnFileEndsWith255AndTouchesNothing) {
  source("X", "x\n");
  // Mode 0111 lets the file be executed but not read, so the program starts and then cannot open
  // its own contents.
  std::string copy = place_installer("directory MISC\nfile X.TXT X\n", 0111);
  RunOptions options;
  // Needed because root may read a file whatever its mode, and the failure would then not occur.
  run_unprivileged(copy, &options);
  auto before = snapshot_tree(target_);
  RunResult result = run_in_terminal(options);
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.output, "") << "the screen is untouched";
  EXPECT_EQ(snapshot_tree(target_), before);
}

TEST_F(InstallerTest, PathsThatLeaveTheDirectoryAreRefused) {
  source("X", "x\n");
  std::filesystem::create_directory(parent_ / "OUT");
  write_file(parent_ / "OUT/OLD.TXT", "old\n");
  auto before = snapshot_tree(parent_.path());
  std::string manifest;
  // Different ways out: a parent step, a root in either slash style, a drive letter, and a climb
  // that first goes down into A.
  for (const char* name : {"..\\ESCAPE.TXT", "\\tmp\\ESC.TXT", "/tmp/ESC.TXT", "C:ESCAPE.TXT",
                           "A\\..\\..\\E.TX", "../OUT/E"}) {
    manifest += std::string("record file name=") + name + " data=X\n";
    manifest += std::string("record stamp name=") + name + " time=0x1460 date=0x1C3B\n";
  }
  manifest += "record delete name=..\\SENTINEL\n";
  manifest += "record delete name=..\\OUT\\OLD.TXT\n";
  manifest += "record directory name=..\\NEWDIR\n";
  // The file after a refused directory must be refused with it; dropping it into the previous
  // destination instead would put OLD.TXT in the wrong place.
  manifest += "record directory name=..\\OUT\nrecord file name=OLD.TXT data=X\n";
  manifest += "record directory name=\\\nrecord file name=ROOT.TXT data=X\n";
  manifest += "directory .\nfile INSIDE.TXT X\n";
  RunResult result = install(manifest);
  // Each refused file entry is a file not written: the installer says so
  // and keeps its own file.
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
  // The six names in the loop plus OLD.TXT and ROOT.TXT make 8. Refused stamps, deletions and
  // directories are not in the count.
  EXPECT_NE(result.output.find("Installation incomplete: 8 files could not be written."),
            std::string::npos);
  EXPECT_NE(result.output.find("could not write ../OUT/OLD.TXT: the name leads outside"),
            std::string::npos)
      << result.output;
  auto after = snapshot_tree(parent_.path());
  // Takes out only what the run may change: the product directory's own entry, the file inside it
  // and the installer that was kept. Anything else new or altered fails the comparison.
  after.erase("product");
  after.erase("product/INSIDE.TXT");
  after.erase("product/INSTALL.EXE");
  before.erase("product");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(file_exists("/tmp/ESC.TXT"));
  EXPECT_EQ(read_file(at("INSIDE.TXT")), "x\n") << "the walk goes on after a refusal";
}

// A terminal that says it is dumb, or one too small for the frame (fewer
// than 10 rows or 40 columns), gets the plain lines of a run with no
// terminal: no escape sequence, no question, the final message a line.
TEST_F(InstallerTest, ADumbOrSmallTerminalGetsPlainLines) {
  struct Case {
    const char* what;
    const char* term;
    int rows;
    int columns;
  };
  // The first case has a full-size screen, so only TERM can decide it. The next two fall one short
  // of a single limit, and the last is under both.
  const Case cases[] = {
      {"TERM=dumb", "dumb", 25, 80},
      {"9 rows", "xterm", 9, 80},
      {"39 columns", "xterm", 25, 39},
      {"20 x 6", "xterm", 6, 20},
  };
  source("X", "x\n");
  source("SAY.BAT", "echo said\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory product;
    target_ = product.path();
    RunOptions options;
    options.set_environment = {{"TERM", c.term}};
    options.rows = c.rows;
    options.columns = c.columns;
    RunResult result = install("file A.TXT X\nfile SAY.BAT SAY.BAT\nexecute SAY\n", options);
    expect_completed(result);
    EXPECT_EQ(result.output.find('\x1b'), std::string::npos) << result.output;
    // The command's own output must still come through although there is no command area to show
    // it in.
    EXPECT_NE(result.output.find("said"), std::string::npos) << result.output;
    EXPECT_NE(
        result.output.find("Installation complete. Type TARN <\xe2\x94\x80\xe2\x94\x98 to start."),
        std::string::npos)
        << result.output;
    EXPECT_EQ(read_file(at("A.TXT")), "x\n");
  }
}

}  // namespace
