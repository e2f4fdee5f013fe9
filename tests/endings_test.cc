// How a run ends when something goes wrong on the way: a delete or a stamp
// of an existing file that fails, ^C or ^\ typed while a command runs, a
// signal sent to the installer while a command runs. Each says what
// happened, by its status or its signal and on standard error, and keeps
// the installer to be run again; none acts on the records behind an
// interruption.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

using EndingsTest = InstallerFixture;

// Sleeps long enough to be interrupted; were it not, it would leave LATE.
const char SLOW_STEP[] = "echo STEPPING\nsleep 1\ntouch LATE\n";

TEST_F(EndingsTest, EachFaultEndsAsItShould) {
  struct Case {
    const char* what;
    // Prepares the product directory for a run as an unprivileged user and
    // returns the installer's path; unset for a run of the slow step.
    std::function<std::string()> prepare;
    // Typed at the terminal (or, when empty, the signal sent to the
    // installer) once STEPPING shows.
    const char* typed;
    int sent;
    int status;  // the exit status, or -1 when it must die of a signal
    int signal;
    const char* named;  // on standard error ("" for nothing in particular)
    // The modes of SUB and SUB/OLD.TXT, which stay root's.
    mode_t sub_mode = 0755;
    mode_t old_mode = 0644;
  };
  const auto with_sub = [this](const char* manifest) {
    fs::create_directory(at("SUB"));
    write_file(at("SUB/OLD.TXT"), "old\n");
    return place_installer(manifest, 0755);
  };
  const Case cases[] = {
      {"a delete that fails", [&] { return with_sub("delete SUB\\OLD.TXT\nfile AFTER.TXT X\n"); },
       nullptr, 0, EXIT_INCOMPLETE, 0, "could not delete SUB/OLD.TXT: Permission denied"},
      // The reason is the system's: nothing here leads outside.
      {"a delete refused in a sticky directory",
       [&] { return with_sub("delete SUB\\OLD.TXT\nfile AFTER.TXT X\n"); }, nullptr, 0,
       EXIT_INCOMPLETE, 0, "could not delete SUB/OLD.TXT: Operation not permitted", 01777, 0666},
      {"a stamp that fails",
       [&] {
         return with_sub(
             "directory SUB\nstamp OLD.TXT at=\"1994-01-27 02:35:00\"\ndirectory .\n"
             "file AFTER.TXT X\n");
       },
       nullptr, 0, EXIT_INCOMPLETE, 0, "could not stamp SUB/OLD.TXT: Permission denied"},
      {"^C in a command", nullptr, "\x03", 0, -1, SIGINT, ""},
      {"^\\ in a command", nullptr, "\x1c", 0, -1, SIGQUIT, ""},
      {"SIGTERM during a command", nullptr, nullptr, SIGTERM, -1, SIGTERM, ""},
      {"SIGHUP during a command", nullptr, nullptr, SIGHUP, -1, SIGHUP, ""},
  };
  source("X", "x\n");
  source("STEP.BAT", SLOW_STEP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory product;
    target_ = product.path();
    bool unprivileged = c.prepare != nullptr;
    std::string installer =
        unprivileged
            ? c.prepare()
            : place_installer("file STEP.BAT STEP.BAT\nexecute STEP\nfile AFTER.TXT X\n", 0755);
    RunOptions options;
    options.directory = target_;
    options.argv = {installer};
    if (unprivileged) {
      run_unprivileged(installer, &options);
      // The subdirectory stays root's: the user may not change it.
      chmod(at("SUB").c_str(), c.sub_mode);
      chmod(at("SUB/OLD.TXT").c_str(), c.old_mode);
    }
    bool acted = false;
    options.on_output = [&](const std::string& output, TerminalScreen&, pid_t program, int master) {
      if (acted || output.find("STEPPING") == std::string::npos) {
        return;
      }
      acted = true;
      if (c.typed != nullptr) {
        ASSERT_EQ(write(master, c.typed, 1), 1);
      } else {
        kill(program, c.sent);
      }
    };
    RunResult result = run_in_terminal(options);
    EXPECT_FALSE(result.timed_out);
    if (c.status >= 0) {
      EXPECT_EQ(result.exit_status, c.status) << result.output;
      EXPECT_TRUE(file_exists(at("AFTER.TXT"))) << "the walk goes on to the end";
    } else {
      EXPECT_TRUE(acted);
      EXPECT_EQ(result.signal, c.signal) << result.output;
      EXPECT_FALSE(file_exists(at("AFTER.TXT"))) << "nothing behind the command is done";
      // Had any process of the command lived on, it would have left LATE.
      usleep(1300 * 1000);
      EXPECT_FALSE(file_exists(at("LATE")));
    }
    EXPECT_TRUE(file_exists(installer)) << "kept to be run again";
    EXPECT_TRUE(result.screen->cursor_visible());
    EXPECT_TRUE(result.terminal_modes_kept);
    EXPECT_NE(result.output.find(c.named), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Installation complete"), std::string::npos);
  }
}

// The pid of the process started as path whose child has been forked, or
// 0 when none appears within five seconds.
pid_t wait_for_fork(const std::string& path) {
  for (int tries = 0; tries < 500; tries++) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::string command_line = read_file(entry.path() / "cmdline");
      std::string children = read_file(entry.path() / "task" / name / "children");
      if (command_line.compare(0, path.size() + 1, std::string(path) + '\0') == 0 &&
          !children.empty()) {
        return static_cast<pid_t>(std::stoi(name));
      }
    }
    usleep(10 * 1000);
  }
  return 0;
}

// A signal that arrives after the command's process is made but before the
// installer passes signals on to it (held there by a delay of a second on
// setpgid, under strace) still reaches the command and ends the installer
// once it has ended: no process of the command lives on unseen.
TEST_F(EndingsTest, ASignalJustAfterTheForkStillReachesTheCommand) {
  if (std::string limit = emulator_limit(NEEDS_OWN_CALLS); !limit.empty()) {
    GTEST_SKIP() << limit;
  }
  source("STEP.BAT", SLOW_STEP);
  std::string installer = place_installer("file STEP.BAT STEP.BAT\nexecute STEP\n", 0755);
  RunOptions options;
  options.directory = target_;
  options.argv = {
      "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=setpgid:delay_exit=1000000",
      installer};
  pid_t signalled = 0;
  std::thread sender([&] {
    signalled = wait_for_fork(installer);
    if (signalled > 0) {
      usleep(300 * 1000);
      kill(signalled, SIGTERM);
    }
  });
  RunResult result = run_without_terminal(options);
  sender.join();
  ASSERT_GT(signalled, 0) << "the installer never forked: " << result.output;
  EXPECT_EQ(result.signal, SIGTERM) << result.output;
  usleep(2500 * 1000);
  EXPECT_FALSE(file_exists(at("LATE"))) << "the command ran on after the installer ended";
  EXPECT_TRUE(file_exists(installer)) << "kept to be run again";
}

// A directory that cannot be opened for reading (mode 0333) cannot be
// locked against a second installer: the installer refuses before it
// touches anything, rather than run unguarded.
TEST_F(EndingsTest, ADirectoryThatCannotBeLockedIsRefused) {
  source("X", "x\n");
  std::string installer = place_installer("file NEW.TXT X\n", 0755);
  RunOptions options;
  run_unprivileged(installer, &options);
  chmod(target_.c_str(), 0333);
  RunResult result = run_in_terminal(options);
  chmod(target_.c_str(), 0755);
  EXPECT_EQ(result.exit_status, EXIT_BUSY);
  EXPECT_NE(result.output.find("cannot be locked"), std::string::npos) << result.output;
  EXPECT_FALSE(file_exists(at("NEW.TXT")));
  EXPECT_TRUE(file_exists(installer));
}

// A name that holds control bytes never reaches the terminal raw: the
// installer's list of what failed and the packer's errors quote it as the
// listing does.
TEST_F(EndingsTest, NamesWithControlBytesAreQuoted) {
  source("X", "x\n");
  // A directory in the way makes the entry fail.
  fs::create_directory(at("\x1b]2;OWNED\a"));
  RunResult result = install("record file name=\"\\x1B]2;OWNED\\x07\" data=X\n");
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
  EXPECT_NE(result.output.find("could not write \"\\x1B]2;OWNED\\x07\""), std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("\x1b]2;"), std::string::npos);

  write_file(package_ / "m", "file \"..\\\\A\\x1BZ.TXT\" X\n");
  CommandResult packed = run_command({MKINSTALLER_PATH, package_ / "m", package_ / "OUT.EXE"});
  EXPECT_EQ(packed.status, 1);
  EXPECT_NE(packed.err.find("A\\x1BZ.TXT"), std::string::npos) << packed.err;
  EXPECT_EQ(packed.err.find('\x1b'), std::string::npos);
}

// Texts with control bytes (raw text records, which the packer does not
// check) and an installer whose own name holds them never reach a terminal
// or a log raw: --version, --help, the lines on standard error and the
// completion line show them escaped.
TEST_F(EndingsTest, TextsAndItsOwnNameWithControlBytesAreEscaped) {
  source("X", "x\n");
  std::string packed =
      pack_installer(package_.path(),
                     "record 22612 reserved=256 name=\"\\x1B]0;PWN\\x07\\x1B[2J\"\n"
                     "record 22612 reserved=768 name=\"GO\\x1B[2J\"\n"
                     "file BAD.TXT X\n");
  std::string hostile = at("S\x1b]0;PWN\a.EXE");
  fs::copy_file(packed, hostile);
  chmod(hostile.c_str(), 0755);
  for (const char* option : {"--version", "--help"}) {
    SCOPED_TRACE(option);
    CommandResult shown = run_command({hostile, option});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\\x1B]0;PWN\\x07\\x1B[2J"), std::string::npos) << shown.out;
  }
  // A directory in the way fails the file: its line names the installer.
  fs::create_directory(at("BAD.TXT"));
  RunOptions options;
  options.directory = target_;
  options.argv = {hostile};
  RunResult failed = run_without_terminal(options);
  EXPECT_EQ(failed.exit_status, EXIT_INCOMPLETE);
  EXPECT_EQ(failed.output.find('\x1b'), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("S\\x1B]0;PWN\\x07.EXE"), std::string::npos) << failed.output;
  fs::remove(at("BAD.TXT"));
  RunResult completed = run_without_terminal(options);
  EXPECT_EQ(completed.exit_status, 0);
  EXPECT_EQ(completed.output, "Installation complete. Type GO\\x1B[2J <\u2500\u2518 to start.\n");
}

}  // namespace
