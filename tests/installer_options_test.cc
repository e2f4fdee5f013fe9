// End-to-end tests of the installer's own options: each argument vector
// does what it says and nothing more, the product directory unchanged and
// the installer still there, with or without a terminal; --extract writes
// what mkinstaller --extract writes; a damaged copy is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs the packed installer with options instead of letting it install, and checks that it only
// reports, extracts elsewhere or refuses. SetUp packs one script with files, a subdirectory, a
// command, a deletion and a stamp, and places it in a product directory that already holds files,
// so an install started by mistake would leave traces. The tests start that copy through
// run_command, or through run_in_terminal where the screen matters. A snapshot of the product
// directory taken before the runs is compared with one taken after them, which also covers the
// installer's own file.
class InstallerOptionsTest : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    source("README", "read me\n");
    // The command's one effect is to create RAN, so that file tells whether the command ran.
    source("STEP", "touch RAN\n");
    write_file(at("CONFIG.DAT"), "settings\n");
    // Four bytes against the eight of the packed README, so overwriting it would change the size
    // in the snapshot.
    write_file(at("README.TXT"), "old\n");
    installer_ = place_installer(
        "directory .\nfile README.TXT README\ndirectory DOC\nfile GUIDE.TXT README\n"
        "directory .\nfile STEP.BAT STEP\nexecute STEP\ndelete STEP.BAT\n"
        "stamp README.TXT at=\"1994-01-27 02:35:00\"\n",
        0755);
  }

  // Path of INSTALL.EXE in the product directory; mkinstaller reads it there, and the damage test
  // rewrites it in place.
  std::string installer_;
};

TEST_F(InstallerOptionsTest, EachArgumentVectorDoesOnlyWhatItSays) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* out;  // a word or two of standard output, "" for none
    const char* err;  // likewise of standard error
  };
  const Case cases[] = {
      {{"--help"}, EXIT_COMPLETE, "deletes itself", ""},
      {{"--version"}, EXIT_COMPLETE, "TarnBBS-DOS v2.35", ""},
      {{"--list"}, EXIT_COMPLETE, "  STEP\n", ""},
      {{"--list", "--"}, EXIT_COMPLETE, "intact", ""},
      {{"--verify"}, EXIT_COMPLETE, "intact", ""},
      {{"--bogus"}, EXIT_USAGE, "", "unknown option"},
      {{"-x"}, EXIT_USAGE, "", "unknown option"},
      {{"install"}, EXIT_USAGE, "", "takes no operand"},
      {{"--help=me"}, EXIT_USAGE, "", "takes no value"},
      {{"--list", "--verify"}, EXIT_USAGE, "", "one option at a time"},
      {{"--extract"}, EXIT_USAGE, "", "needs a directory"},
      {{"--extract", "a", "b"}, EXIT_USAGE, "", "takes no operand"},
      {{"--verify", "--", "--help"}, EXIT_USAGE, "", "takes no operand"},
      {{"\x1b]2;title\a"}, EXIT_USAGE, "", "\"\\x1B]2;title\\x07\""},
  };
  const auto before = snapshot_tree(target_);
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& argument : c.arguments) {
      shown += " [" + argument + "]";
    }
    SCOPED_TRACE(shown);
    std::vector<std::string> argv = {"./INSTALL.EXE"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());

    CommandResult result = run_command(argv, target_);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (*c.out == '\0') {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    }
    if (*c.err == '\0') {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("--help"), std::string::npos) << "says how to get help";
    }

    RunOptions options;
    options.directory = target_;
    options.argv = argv;
    RunResult on_terminal = run_in_terminal(options);
    EXPECT_EQ(on_terminal.exit_status, c.status);
    EXPECT_EQ(on_terminal.output.find("SOFTWARE INSTALLATION"), std::string::npos)
        << "the screen is never drawn";
    EXPECT_EQ(on_terminal.output.find('\x1b'), std::string::npos) << "nothing raw reaches it";
    EXPECT_TRUE(on_terminal.terminal_modes_kept);

    EXPECT_EQ(snapshot_tree(target_), before);
  }
}

// The columns a line takes, a UTF-8 character one column.
size_t columns(const std::string& line) {
  size_t count = 0;
  for (unsigned char c : line) {
    // Bytes 0x80 to 0xBF continue a character and are not counted. For é, C3 A9, the first byte
    // gives C0 and counts, the second gives 80 and does not: one column.
    count += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  return count;
}

// --help, --version and --list of a branded installer (the installer's and
// mkinstaller's) read whole in any locale: the banner as the screen shows
// it (UTF-8, or plain ASCII outside UTF-8), on a line of its own, every
// line of text within 80 columns; the listing's table (whose rows are as
// wide as their names) shows a file's mode and a command's "required" and
// keeps its columns.
TEST_F(InstallerOptionsTest, HelpVersionAndListShowTheTextsWholeWithinEightyColumns) {
  const std::string banner =
      "Caf\xC3\xA9 Syst\xC3\xA8mes \xE2\x94\x80 the office suite for every caf\xC3\xA9 "
      "and restaurant, v4";
  pack_installer(package_.path(),
                 "banner \"" + banner + "\"\nfile README.TXT README mode=0640\n" +
                     "execute \"sh -c true\" required\n",
                 "BRANDED.EXE");
  struct Case {
    const char* locale;
    std::string shown;
  };
  const Case cases[] = {
      {"C.UTF-8", banner},
      {"C", "Cafe Systemes - the office suite for every cafe and restaurant, v4"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"./BRANDED.EXE", "--help"},
      {"./BRANDED.EXE", "--version"},
      {"./BRANDED.EXE", "--list"},
      {MKINSTALLER_PATH, "--list", "BRANDED.EXE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(testing::PrintToString(command));
      std::vector<std::string> argv = {"/usr/bin/env", std::string("LC_ALL=") + c.locale};
      argv.insert(argv.end(), command.begin(), command.end());
      CommandResult shown = run_command(argv, package_.path());
      EXPECT_EQ(shown.status, 0) << shown.err;
      std::istringstream lines(shown.out);
      bool banner_seen = false;
      for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(columns(line), 80u) << line;
        EXPECT_EQ(line.find("\\x"), std::string::npos) << line;
        banner_seen = banner_seen || line.find(c.shown) != std::string::npos;
      }
      EXPECT_TRUE(banner_seen) << shown.out;
      if (command.back() != "--list" && command.back() != "BRANDED.EXE") {
        continue;
      }
      EXPECT_NE(shown.out.find("banner     " + c.shown + "\n"), std::string::npos) << shown.out;
      EXPECT_FALSE(listing_row(shown.out, "banner", "piece 1").empty()) << shown.out;
      EXPECT_EQ(listing_row(shown.out, "file", "README.TXT")[6], "mode=0640") << shown.out;
      EXPECT_EQ(listing_row(shown.out, "execute", "\"sh -c true\"")[6], "required") << shown.out;
    }
  }
}

TEST_F(InstallerOptionsTest, ExtractWritesWhatMkinstallerExtractWrites) {
  const auto before = snapshot_tree(target_);
  std::string by_installer = parent_ / "by-installer";
  std::string by_packer = parent_ / "by-packer";
  CommandResult result = run_command({"./INSTALL.EXE", "--extract", by_installer}, target_);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("; 1 command not run, 1 deletion not done\n"), std::string::npos)
      << result.out;
  CommandResult packed = run_command({MKINSTALLER_PATH, "--extract", installer_, by_packer});
  ASSERT_EQ(packed.status, 0) << packed.err;

  auto extracted = snapshot_tree(by_installer);
  EXPECT_EQ(extracted, snapshot_tree(by_packer));
  EXPECT_EQ(extracted.count("DOC/GUIDE.TXT"), 1u);
  EXPECT_EQ(extracted.count("STEP.BAT"), 1u) << "nothing is deleted";
  EXPECT_EQ(file_status(by_installer + "/README.TXT").st_mtime,
            local_time_of(1994, 1, 27, 2, 35, 0));
  EXPECT_EQ(file_status(by_installer + "/STEP.BAT").st_mode & 0111, 0111u);
  EXPECT_FALSE(file_exists(by_installer + "/RAN")) << "its command has not run";
  EXPECT_FALSE(file_exists(at("RAN")));
  EXPECT_EQ(snapshot_tree(target_), before) << "the product and the installer are left alone";
}

TEST_F(InstallerOptionsTest, ADamagedCopyIsRefused) {
  std::string bytes = read_file(installer_);
  // Flips one bit in the tenth byte from the end. The size stays the same, so only a check of the
  // contents can notice.
  bytes[bytes.size() - 10] ^= 0x40;
  write_file(installer_, bytes);
  // Taken after the damage is written, so that the damage itself does not count as a change.
  const auto before = snapshot_tree(target_);
  CommandResult verified = run_command({"./INSTALL.EXE", "--verify"}, target_);
  EXPECT_EQ(verified.status, EXIT_DAMAGED);
  EXPECT_NE(verified.err.find("changed after it was packed"), std::string::npos) << verified.err;
  CommandResult listed = run_command({"./INSTALL.EXE", "--list"}, target_);
  EXPECT_EQ(listed.status, EXIT_DAMAGED);
  std::string out = parent_ / "out";
  CommandResult extracted = run_command({"./INSTALL.EXE", "--extract", out}, target_);
  EXPECT_EQ(extracted.status, EXIT_DAMAGED);
  EXPECT_FALSE(file_exists(out)) << "refused before anything is made";
  EXPECT_EQ(snapshot_tree(target_), before);
}

// --target DIR installs into DIR (made when missing) as if started there:
// its commands run there and its files land there; an installer started
// from outside the directory it installs into keeps its own file, with or
// without --target, and --keep keeps it in any case. A directory it cannot
// make is refused with nothing done.
TEST_F(InstallerOptionsTest, TargetAndKeep) {
  source("A.TXT", "a\n");
  std::string installer = pack_installer(package_.path(), "file A.TXT\nexecute \"pwd > WHERE\"\n");
  ScratchDirectory downloads;
  std::string copy = downloads / "SETUP.EXE";
  fs::copy_file(installer, copy);
  fs::permissions(copy, fs::perms::owner_all);

  std::string into = target_ + "/new/product";
  RunOptions options;
  options.directory = downloads.path();
  options.argv = {copy, "--target", into};
  RunResult result = run_in_terminal(options);
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_EQ(read_file(into + "/A.TXT"), "a\n");
  EXPECT_EQ(read_file(into + "/WHERE"), into + "\n");
  EXPECT_TRUE(file_exists(copy)) << "an installer from elsewhere keeps its file";
  EXPECT_FALSE(file_exists(downloads / "A.TXT"));

  // Started from elsewhere in the directory it installs into.
  options.directory = target_;
  options.argv = {copy};
  EXPECT_EQ(run_in_terminal(options).exit_status, 0);
  EXPECT_EQ(read_file(at("A.TXT")), "a\n");
  EXPECT_TRUE(file_exists(copy));

  // Inside it, with --keep.
  std::string inside = at("SETUP.EXE");
  fs::copy_file(installer, inside);
  fs::permissions(inside, fs::perms::owner_all);
  options.argv = {inside, "--keep"};
  EXPECT_EQ(run_in_terminal(options).exit_status, 0);
  EXPECT_TRUE(file_exists(inside));
  options.argv = {inside};
  EXPECT_EQ(run_in_terminal(options).exit_status, 0);
  EXPECT_FALSE(file_exists(inside)) << "inside, without --keep, it deletes itself";

  options.directory = downloads.path();
  options.argv = {copy, "--target", "/proc/no/such/place"};
  RunResult refused = run_in_terminal(options);
  EXPECT_EQ(refused.exit_status, EXIT_INCOMPLETE);
  EXPECT_NE(refused.output.find("cannot make or enter /proc/no/such/place"), std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("nothing was changed"), std::string::npos) << refused.output;
}

// What follows "--" reaches every command as its positional parameters,
// each word as it stands: a blank or a ';' in one is never read as part of
// the line. Without it a command has none.
TEST_F(InstallerOptionsTest, ArgumentsAfterTheOptionsGoToTheCommands) {
  source("ARGS.SH", "printf '%s|' \"$#\" \"$@\" >> ARGS\n");
  std::string installer =
      pack_installer(package_.path(), "file ARGS.SH\nexecute \". ./ARGS.SH\" required\n");
  RunOptions options;
  options.directory = target_;
  options.argv = {installer, "--keep", "--", "a b", "c;touch HACKED", "--help"};
  RunResult given = run_in_terminal(options);
  EXPECT_EQ(given.exit_status, 0) << given.output;
  EXPECT_EQ(read_file(at("ARGS")), "3|a b|c;touch HACKED|--help|");
  EXPECT_FALSE(file_exists(at("HACKED")));

  options.argv = {installer, "--keep"};
  EXPECT_EQ(run_in_terminal(options).exit_status, 0);
  EXPECT_EQ(read_file(at("ARGS")), "3|a b|c;touch HACKED|--help|0|");

  options.argv = {installer, "--list", "--", "x"};
  RunResult refused = run_in_terminal(options);
  EXPECT_EQ(refused.exit_status, EXIT_USAGE) << refused.output;
}

// Where the script marks commands with arguments, those alone take what
// follows "--"; the others run with none, the check among them.
TEST_F(InstallerOptionsTest, OnlyTheCommandsMarkedTakeTheArguments) {
  source("ARGS.SH", "printf '%s:%s|' \"$1\" \"$#\" >> ARGS\n");
  std::string installer = pack_installer(
      package_.path(),
      "file ARGS.SH\nexecute \"test $# = 0\" before\nexecute \". ./ARGS.SH\" arguments\n"
      "execute \". ./ARGS.SH\" required\nexecute \". ./ARGS.SH\" required arguments\n");
  CommandResult listed = run_command({installer, "--list"});
  EXPECT_NE(listed.out.find("required  arguments\n"), std::string::npos) << listed.out;
  RunOptions options;
  options.directory = target_;
  options.argv = {installer, "--keep", "--", "--prefix=/opt/q"};
  RunResult given = run_in_terminal(options);
  EXPECT_EQ(given.exit_status, 0) << given.output;
  EXPECT_EQ(read_file(at("ARGS")), "--prefix=/opt/q:1|:0|--prefix=/opt/q:1|");
}

// --report FILE: one JSON object a program can read, in the script's
// order: every command with its outcome, every failure with its reason,
// what was written, the verdict and the status; a refusal to start is
// reported as such, a report that cannot be written stops the run
// before anything is done, and one cut short is told, a complete run
// then ending incomplete.
TEST_F(InstallerOptionsTest, TheReportTellsAProgramWhatTheRunDid) {
  source("A.TXT", "a\n");
  source("B.TXT", "b\n");
  std::string installer = pack_installer(
      package_.path(), "file A.TXT\nfile B.TXT\nexecute \"exit 0\"\nexecute \"exit 3\" required\n");
  fs::create_directories(at("B.TXT"));
  RunOptions options;
  options.directory = target_;
  std::string report = package_ / "run \"1\".json";
  options.argv = {installer, "--keep", "--report", report};
  RunResult result = run_in_terminal(options);
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE) << result.output;
  nlohmann::json told = nlohmann::json::parse(read_file(report));
  EXPECT_EQ(told["installer"], installer) << "the installer's own path, as it was started";
  EXPECT_EQ(told["verdict"], "incomplete");
  EXPECT_EQ(told["status"], EXIT_INCOMPLETE);
  EXPECT_EQ(told["written"]["files"], 1);
  ASSERT_EQ(told["events"].size(), 3u) << told.dump(1);
  EXPECT_EQ(told["events"][0]["action"], "write");
  EXPECT_EQ(told["events"][0]["path"], "B.TXT");
  EXPECT_EQ(told["events"][0]["outcome"], "failed");
  EXPECT_EQ(told["events"][1]["command"], "exit 0");
  EXPECT_EQ(told["events"][1]["outcome"], "done");
  EXPECT_EQ(told["events"][2]["required"], true);
  EXPECT_EQ(told["events"][2]["reason"], "exited with status 3");

  fs::remove(at("B.TXT"));
  options.argv = {installer, "--keep", "--report=" + report, "--target", "/proc/no/such/place"};
  EXPECT_EQ(run_in_terminal(options).exit_status, EXIT_INCOMPLETE);
  told = nlohmann::json::parse(read_file(report));
  EXPECT_EQ(told["verdict"], "refused");
  EXPECT_NE(told["refusal"].get<std::string>().find("/proc/no/such/place"), std::string::npos);
  EXPECT_TRUE(told["events"].empty());

  options.argv = {installer, "--keep", "--report", target_ + "/no/such/dir/r.json"};
  RunResult unwritable = run_in_terminal(options);
  EXPECT_EQ(unwritable.exit_status, EXIT_INCOMPLETE);
  EXPECT_NE(unwritable.output.find("cannot write the report"), std::string::npos)
      << unwritable.output;
  EXPECT_FALSE(file_exists(at("B.TXT"))) << "nothing done";

  // Each file fits under the file-size limit; the report does not.
  options.argv = {installer, "--keep", "--report", report};
  options.file_size_limit = 64;
  std::string cut = pack_installer(package_.path(), "file A.TXT\nfile B.TXT\n");
  options.argv[0] = cut;
  RunResult cut_short = run_in_terminal(options);
  EXPECT_EQ(cut_short.exit_status, EXIT_INCOMPLETE) << cut_short.output;
  EXPECT_NE(cut_short.output.find("cannot write the report"), std::string::npos)
      << cut_short.output;
  EXPECT_EQ(read_file(at("A.TXT")), "a\n");
  EXPECT_EQ(read_file(at("B.TXT")), "b\n");
  EXPECT_LE(fs::file_size(report), 64u);
}

// --quiet, in a terminal: no screen and nothing on standard output, the
// commands' own output included, while standard error still names what
// failed and the status tells it; without it the same run draws its screen.
TEST_F(InstallerOptionsTest, QuietLeavesStandardErrorAlone) {
  source("A.TXT", "a\n");
  source("B.TXT", "b\n");
  std::string installer = pack_installer(
      package_.path(),
      "file A.TXT\nfile B.TXT\nexecute \"echo said-on-stdout; echo said-on-stderr >&2\"\n");
  fs::create_directories(at("B.TXT"));
  RunOptions options;
  options.directory = target_;
  options.argv = {installer, "--quiet", "--keep"};
  RunResult quiet = run_in_terminal(options);
  EXPECT_EQ(quiet.exit_status, EXIT_INCOMPLETE) << quiet.output;
  EXPECT_EQ(read_file(at("A.TXT")), "a\n");
  EXPECT_EQ(quiet.output.find('\x1b'), std::string::npos) << quiet.output;
  EXPECT_EQ(quiet.output.find("said-on-stdout"), std::string::npos) << quiet.output;
  EXPECT_EQ(quiet.output.find("Installation"), std::string::npos) << quiet.output;
  EXPECT_NE(quiet.output.find("said-on-stderr"), std::string::npos) << quiet.output;
  EXPECT_NE(quiet.output.find("B.TXT"), std::string::npos) << quiet.output;

  options.argv = {installer, "--keep"};
  RunResult drawn = run_in_terminal(options);
  EXPECT_EQ(drawn.exit_status, EXIT_INCOMPLETE) << drawn.output;
  EXPECT_NE(drawn.output.find('\x1b'), std::string::npos) << drawn.output;
  EXPECT_NE(drawn.output.find("Installation incomplete"), std::string::npos) << drawn.output;
}

}  // namespace
