// What the installer tests share: scratch directories, small file helpers,
// packing with the real mkinstaller, and running a program under a
// pseudo-terminal (80 x 25 unless asked otherwise) whose output a
// TerminalScreen interprets, or with no controlling terminal at all.
#ifndef TESTS_INSTALLER_FIXTURE_H_
#define TESTS_INSTALLER_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/terminal_screen.h"

// A fresh directory, removed with everything in it at the end of its scope.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A tmpfs of the given size (mount's "1m", "8m") mounted at a new
// directory path while the object lives; mounted() is false where that
// cannot be done (not root, no mount here), for the test to skip.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
struct stat file_status(const std::string& path);
void set_modification_time(const std::string& path, time_t when);

// The modification time that DOS words stand for, as local time.
time_t local_time_of(int year, int month, int day, int hour, int minute, int second);

// What is below a directory: relative path -> "size mtime mode" for files,
// "dir mode" for directories. Comparing two snapshots shows what changed.
std::map<std::string, std::string> snapshot_tree(const std::string& directory);

struct CommandResult {
  int status = -1;  // the exit status, or -1 when it died of a signal
  std::string out;
  std::string err;
};
CommandResult run_command(const std::vector<std::string>& argv, const std::string& directory = "");

// The machine the end-to-end tests pack for: MKINSTALLER_TARGET's value
// when set (./run-tests sets it to run them against the arm64 stub, under
// qemu, with the same setting steering every mkinstaller they start), else
// the tests' own; whether that is another machine than theirs; and its
// stub in the build tree (the one that decodes, when decoding).
std::string test_target();
bool testing_another_machine();
std::string test_stub(bool decoding = false);
// Why a test cannot run against the stub of another machine under qemu
// (empty when it can): one that starts the stub through this machine's
// dynamic loader, or follows its calls with strace or /proc (which then see
// qemu's own), or, with a qemu-user older than 10, needs openat2, which it
// does not emulate.
enum EmulatorLimit { NEEDS_OWN_LOADER, NEEDS_OWN_CALLS, NEEDS_OPENAT2 };
std::string emulator_limit(EmulatorLimit limit);

// The rows of a --list, each split into index, offset, type, name, length,
// stamp and what follows the name (one field), its continuation lines
// (indented: what did not fit within 80 columns) joined to it; the
// heading and what follows the table are left out.
std::vector<std::vector<std::string>> listing_rows(const std::string& listing);
// The row of a listing whose type and name are those, empty when none is.
std::vector<std::string> listing_row(const std::string& listing, const std::string& type,
                                     const std::string& name);

// The example release and stand-in product in the source tree.
extern const std::string EXAMPLES;

// Packs the example release into directory/TARN235.EXE and returns that
// path. The test fails when packing does.
std::string pack_example_release(const std::string& directory);

// Writes manifest_text to directory/NAME.manifest, packs it with mkinstaller
// into directory/NAME and returns that path. The test fails when packing does.
std::string pack_installer(const std::string& directory, const std::string& manifest_text,
                           const std::string& name = "INSTALL.EXE");

struct RunOptions {
  std::string directory;
  // The program and its arguments; argv[0] is the path to run.
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> set_environment;
  std::vector<std::string> unset_environment = {"COMSPEC"};
  // When set, standard output goes to this file instead of the terminal.
  std::string stdout_path;
  // When set, standard error goes to this file instead of the terminal.
  std::string stderr_path;
  // Standard input closed; standard output closed, or a pipe whose reader
  // has gone.
  bool stdin_closed = false;
  bool stdout_closed = false;
  bool stdout_broken_pipe = false;
  // Typed into the terminal once the output holds type_after (at once when
  // that is empty). The installer discards keys typed before a command
  // starts, so input meant for a command waits for what the command shows.
  std::string typed_input;
  std::string type_after;
  // The terminal's state when the program starts. It answers whatever
  // reaches it asking (nothing should: the installer asks nothing).
  bool cursor_hidden_at_start = false;
  // How late the answers come, as over a slow link; one due after the
  // program has ended is still sent then.
  int answer_delay_ms = 0;
  // The terminal's size.
  int rows = 25;
  int columns = 80;
  // Called whenever output has arrived, with all of it so far; it may type
  // into the terminal (write to master), resize it (set_terminal_size) or
  // signal the program.
  std::function<void(const std::string& output, TerminalScreen& screen, pid_t program, int master)>
      on_output;
  // Types end-of-file (^D) whenever the terminal has been quiet for a while,
  // so that an interpreter started for an empty command line leaves again.
  bool end_of_file_when_idle = false;
  // A file-size limit (RLIMIT_FSIZE) for the program, in bytes; 0 for none.
  long long file_size_limit = 0;
  // A limit on open descriptors (RLIMIT_NOFILE); 0 for none.
  long open_files_limit = 0;
  // When set, these calls fail with the given error in the program (a
  // seccomp filter): openat2, as before Linux 5.6 (ENOSYS); a file opened
  // with O_TMPFILE, as on a file system without it or before 3.11; setting
  // a file's times (utimensat, which futimens is); linking (linkat), as
  // for an unprivileged user without /proc.
  int openat2_error = 0;
  int tmpfile_error = 0;
  int utimensat_error = 0;
  int linkat_error = 0;
  int timeout_ms = 30000;
};

struct RunResult {
  int exit_status = -1;  // -1 when it died of a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string output;                // every byte the terminal received
  bool terminal_modes_kept = false;  // the line discipline ended as it began
  // After the program ended and every answer came: what the terminal was
  // sent (an answer echoed) and how many bytes wait in its input.
  std::string after_exit;
  int input_left = 0;
  std::unique_ptr<TerminalScreen> screen;
};

RunResult run_in_terminal(const RunOptions& options);

// Resizes the pseudo-terminal, which signals its foreground programs
// (SIGWINCH), and the emulator with it.
void set_terminal_size(int master, TerminalScreen* screen, int rows, int columns);

// Runs in a new session with no controlling terminal: standard input from
// /dev/null, standard output and error into files. output holds both.
RunResult run_without_terminal(const RunOptions& options);

// Copies the packed installer into target as INSTALL.EXE and runs it there
// under the terminal.
RunResult run_installer(const std::string& installer, const std::string& target,
                        RunOptions options = RunOptions());

// The screen as it stood just before the installer cleared it for the last
// time (at completion): the frame, the status line and the command area.
std::unique_ptr<TerminalScreen> screen_before_completion(const std::string& output);

// Replays output up to the last clear of the screen (completion) and shows
// look the screen as it stood before each escape sequence: a status line, a
// bar update and a command each begin with one.
void replay_before_each_escape(const std::string& output,
                               const std::function<void(const TerminalScreen&)>& look);

// Whether a row of the screen held text (from its first column) at some
// point of the run: a command's output on row 16 stands there until the
// next command writes over it or the final message clears the screen.
bool row_showed(const std::string& output, int row, const std::string& text);

// A command that prints a mark, which its own status line does not hold,
// on the command area's second row (row 16 keeps what the command before
// wrote, so a mark there would not be sent again). The terminal is brought
// up to date before each command, so the screen as its mark arrives shows
// the screen as the installer left it for the command. Its line is longer
// than a record's name field: it takes MARK_RECORDS records, an attribute
// record carrying it before its own.
extern const char MARK_COMMAND[];
const int MARK_RECORDS = 2;

// For RunOptions::on_output: sends the program signal (SIGKILL unless
// told) once the bar shows that many cells; a signal it may handle, once.
std::function<void(const std::string&, TerminalScreen&, pid_t, int)> kill_at_bar_cells(
    int count, int signal = SIGKILL);

// Replays output on a terminal of the given size and shows look the screen
// as it stood as each mark a command printed arrived (those the final
// screen repeats below its message are not counted).
void replay_to_each_mark(const std::string& output, int rows, int columns,
                         const std::function<void(const TerminalScreen&)>& look);

// A product directory with a file beside it that no install may touch, and
// a package directory for the installer's sources.
class InstallerFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes a source file into the package directory.
  void source(const std::string& name, const std::string& contents) {
    write_file(package_ / name, contents);
  }

  // Packs the manifest into the product directory as INSTALL.EXE with the
  // given mode, to be run there by hand; returns its path.
  std::string place_installer(const std::string& manifest, mode_t mode);

  // Packs the manifest and runs it in the product directory.
  RunResult install(const std::string& manifest, RunOptions options = RunOptions());

  std::string at(const std::string& name) const { return target_ + "/" + name; }

  // Exit status 0 and the installer's file gone.
  void expect_completed(const RunResult& result);

  // Runs program in the product directory as an unprivileged user when the
  // tests run as root (root may read and write anything), the directory
  // open to that user.
  void run_unprivileged(const std::string& program, RunOptions* options);

  ScratchDirectory package_;
  ScratchDirectory parent_;
  std::string target_;
};

#endif  // TESTS_INSTALLER_FIXTURE_H_
