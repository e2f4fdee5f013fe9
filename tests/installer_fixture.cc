// The shared test fixture; see installer_fixture.h.
#include "tests/installer_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/targets.h"

namespace fs = std::filesystem;

// Gives the installer tests scratch files, packing and child processes to inspect. A manifest is
// packed by the real mkinstaller through run_command, copied into a product directory and started
// by run_in_terminal, which forks onto a pseudo-terminal and feeds every byte it reads to a
// TerminalScreen as well as to the result's output. The raw output can later be replayed into a
// fresh screen to look at earlier moments of the run. Both ways of running a test program share
// prepare_child, which applies the RunOptions between fork and exec, and finish_wait, which turns
// the wait status into a RunResult.
ScratchDirectory::ScratchDirectory() {
  std::string pattern = (fs::temp_directory_path() / "installer-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code error;
  // Read-only entries left by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The iterator enters a directory only when it is incremented, so a directory of mode 000 has
    // its owner's rights back before its entries are read.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

// Without root nothing is created and mounted_ stays false. With root the directory is made first,
// as the mount point, and it remains even when the mount fails.
SmallFileSystem::SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
  if (geteuid() != 0) {
    return;
  }
  fs::create_directory(path);
  mounted_ =
      run_command({"/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path}).status == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // Only the mount is undone and the directory stays. When path lies inside a ScratchDirectory,
  // that object must be declared first, so that it is destroyed after the unmount.
  if (mounted_) {
    run_command({"/bin/umount", path_});
  }
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // ASSERT_TRUE needs a function returning void and leaves only this function: the test is marked
  // failed, but the caller carries on.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A file that cannot be opened reads as an empty string, with no test failure.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

bool file_exists(const std::string& path) {
  struct stat status;
  // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
  // existing.
  return lstat(path.c_str(), &status) == 0;
}

struct stat file_status(const std::string& path) {
  struct stat status;
  // Zeroed first, so that when stat fails the caller gets defined values along with the recorded
  // failure. Unlike file_exists, this follows symbolic links.
  std::memset(&status, 0, sizeof status);
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status;
}

void set_modification_time(const std::string& path, time_t when) {
  // The first entry is the access time and the second the modification time; both become when,
  // with no fraction of a second.
  struct timespec times[2] = {{when, 0}, {when, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t local_time_of(int year, int month, int day, int hour, int minute, int second) {
  struct tm local;
  std::memset(&local, 0, sizeof local);
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime decide whether summer time held on that date. The fields above
  // are offsets: June 1995 is stored as year 95, month 5.
  local.tm_isdst = -1;
  return mktime(&local);
}

std::map<std::string, std::string> snapshot_tree(const std::string& directory) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat status;
    // An entry that vanished since the iterator saw it is left out. lstat records a symbolic link
    // as itself, not as its target.
    if (lstat(it->path().c_str(), &status) != 0) {
      continue;
    }
    std::ostringstream line;
    if (S_ISDIR(status.st_mode)) {
      // A directory's size and time are left out because adding or removing entries changes them.
      line << "dir " << std::oct << (status.st_mode & 07777);
    } else {
      // The size and time are written before the switch to octal, so a file may read "10 800000000
      // 644". Contents are not recorded: a rewrite that keeps size, second and mode does not show.
      line << status.st_size << " " << status.st_mtime << " " << std::oct
           << (status.st_mode & 07777);
    }
    tree[it->path().lexically_relative(directory).string()] = line.str();
  }
  return tree;
}

// The pointers borrow from strings, which must stay alive and unchanged until execv. The null at
// the end is what marks the end of the arguments for execv.
static std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) {
    pointers.push_back(const_cast<char*>(s.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Captures through files rather than pipes, so a child that writes much to both streams cannot
// block on a full pipe while the parent waits. The wait has no time limit. argv must hold at least
// the program's path, which execv does not look up in PATH.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& directory) {
  ScratchDirectory capture;
  std::string out_path = capture / "out";
  std::string err_path = capture / "err";
  CommandResult result;
  pid_t child = fork();
  if (child == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The directory changes before execv, so a relative argv[0] is found from directory. Status
    // 126 means this step failed, 127 that the program could not be started.
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
      _exit(126);
    }
    std::vector<char*> args = c_strings(argv);
    execv(args[0], args.data());
    // _exit skips the exit handlers and buffered output inherited from the test runner, which
    // would otherwise run or appear twice.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

std::string pack_installer(const std::string& directory, const std::string& manifest_text,
                           const std::string& name) {
  std::string manifest = directory + "/" + name + ".manifest";
  std::string output = directory + "/" + name;
  write_file(manifest, manifest_text);
  CommandResult packed = run_command({MKINSTALLER_PATH, manifest, output});
  EXPECT_EQ(packed.status, 0) << packed.err;
  return output;
}

std::string test_target() {
  const char* target = getenv("MKINSTALLER_TARGET");
  // A variable set to an empty value counts as unset.
  return target != nullptr && target[0] != '\0' ? target : own_target();
}

bool testing_another_machine() {
  return test_target() != own_target();
}

std::string test_stub(bool decoding) {
  // The two suffixes are independent: decoding for another target T gives "installer-zstd-T",
  // while the plain stub of this machine is just "installer".
  return std::string(BUILD_DIR) + "/installer" + (decoding ? "-zstd" : "") +
         (testing_another_machine() ? "-" + test_target() : "");
}

// The major version of the qemu-user that runs the other machine's stub.
static int qemu_major_version() {
  // env finds the emulator through PATH, which execv itself would not search.
  CommandResult version =
      run_command({"/usr/bin/env", "qemu-" + test_target() + "-static", "--version"});
  size_t at = version.out.find("version ");
  // The 8 skips "version ", and atoi stops at the first dot, so "version 9.2.1" gives 9. Output
  // without that word, as when the emulator cannot be started, gives 0, which emulator_limit
  // treats as too old.
  return at == std::string::npos ? 0 : std::atoi(version.out.c_str() + at + 8);
}

// Splits a listing row into index, offset, type, name, length and stamp,
// then what follows the name: the row reads index, offset, type ("type N"
// one field), length, stamp ("-", a date and a time, or "invalid (...)"),
// then the name (quoted where it holds blanks) and the rest.
static std::vector<std::string> listing_fields(const std::string& line) {
  std::istringstream words(line);
  std::string index, offset, type, length, stamp;
  words >> index >> offset >> type;
  if (type == "type") {
    std::string number;
    words >> number;
    type += " " + number;
  }
  words >> length >> stamp;
  if (stamp == "invalid") {
    std::string rest;
    // getline takes the text up to the closing parenthesis and drops it, so it is added back: the
    // stamp may hold blanks, which >> would have split.
    std::getline(words, rest, ')');
    stamp += rest + ")";
  } else if (stamp != "-") {
    std::string time;
    words >> time;
    stamp += " " + time;
  }
  std::string rest;
  std::getline(words, rest);
  // find_first_not_of gives npos when nothing but blanks is left; the min turns that into an empty
  // string instead of an exception from substr.
  rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
  // A quoted name runs to its closing quote, an unquoted one to the first two blanks in a row, so
  // a single blank does not end it. In the row `A.TXT  more` the name ends at 5 and "more" is what
  // follows.
  size_t name_end = rest[0] == '"' ? 1 : 0;
  for (; name_end < rest.size() &&
         (rest[0] == '"' ? rest[name_end] != '"' : rest.compare(name_end, 2, "  ") != 0);
       name_end++) {
    // Inside quotes a backslash takes the next character with it, so an escaped quote does not end
    // the name.
    name_end += rest[0] == '"' && rest[name_end] == '\\' ? 1 : 0;
  }
  // The closing quote is kept with the name, so a caller of listing_row must give such a name in
  // its quoted form.
  name_end += rest[0] == '"' ? 1 : 0;
  std::string name = rest.substr(0, name_end);
  std::string after = rest.substr(std::min(rest.size(), name_end));
  after = after.substr(std::min(after.size(), after.find_first_not_of(' ')));
  return {index, offset, type, name, length, stamp, after};
}

std::vector<std::vector<std::string>> listing_rows(const std::string& listing) {
  std::istringstream lines(listing);
  std::string line;
  std::getline(lines, line);
  std::vector<std::string> joined;
  while (std::getline(lines, line)) {
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
      continue;
    }
    // A digit within the first five columns starts a row and an indent of exactly 7 continues the
    // one before; other lines, such as text after the table, are dropped.
    if (first < 5 && std::isdigit(static_cast<unsigned char>(line[first]))) {
      joined.push_back(line);
    } else if (first == 7 && !joined.empty()) {
      // Two blanks are put between the parts because listing_fields ends an unquoted name at two;
      // with one, the continuation would become part of the name.
      joined.back() += "  " + line.substr(first);
    }
  }
  std::vector<std::vector<std::string>> rows;
  for (const std::string& row : joined) {
    rows.push_back(listing_fields(row));
  }
  return rows;
}

std::vector<std::string> listing_row(const std::string& listing, const std::string& type,
                                     const std::string& name) {
  for (const std::vector<std::string>& row : listing_rows(listing)) {
    if (row[2] == type && row[3] == name) {
      return row;
    }
  }
  return {};
}

std::string emulator_limit(EmulatorLimit limit) {
  if (!testing_another_machine()) {
    return "";
  }
  switch (limit) {
    case NEEDS_OWN_LOADER:
      return "this machine's dynamic loader cannot start a stub for " + test_target();
    case NEEDS_OWN_CALLS:
      return "under qemu, strace and /proc see the emulator's calls, not the stub's";
    case NEEDS_OPENAT2:
      // The emulator is started to ask its version only for this case, on every call.
      if (qemu_major_version() < 10) {
        return "qemu-user before 10 does not emulate openat2";
      }
      return "";
  }
  return "";
}

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to its own source file.
const std::string EXAMPLES = std::string(SOURCE_DIR) + "/examples";

std::string pack_example_release(const std::string& directory) {
  std::string installer = directory + "/TARN235.EXE";
  CommandResult packed = run_command({MKINSTALLER_PATH, EXAMPLES + "/release.manifest", installer});
  EXPECT_EQ(packed.status, 0) << packed.err;
  return installer;
}

// The child's side of a run: directory, environment, standard output.
// A seccomp program that makes the calls the options name fail with their
// errors and lets everything else through; empty when none is named.
static std::vector<struct sock_filter> seccomp_refusals(const RunOptions& options) {
  std::vector<struct sock_filter> filter;
  auto refuse = [](int error) {
    // The low 16 bits of the returned value carry the error that the caller finds in errno; the
    // call itself is not carried out.
    struct sock_filter statement = BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
    return statement;
  };
  // Loads the call's number once for all the comparisons below, which leave it in place until the
  // O_TMPFILE part.
  filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  if (options.openat2_error != 0) {
    // The last two numbers are how many statements to skip on a match and otherwise: a match falls
    // into the refusal, another call jumps over it.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1));
    filter.push_back(refuse(options.openat2_error));
  }
  if (options.utimensat_error != 0) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_utimensat, 0, 1));
    filter.push_back(refuse(options.utimensat_error));
  }
  if (options.linkat_error != 0) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1));
    filter.push_back(refuse(options.linkat_error));
  }
  // Last, since it loads the flags over the call's number: openat with
  // O_TMPFILE's own bit among its flags (the third argument's low word).
  const unsigned TMPFILE_BIT = 020000000;
  if (options.tmpfile_error != 0) {
    // A call other than openat skips 4 statements, the load, the mask, the comparison and the
    // refusal, and lands on the final allow. Adding a statement to this block means changing that
    // count.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 4));
    filter.push_back(
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args) + 2 * 8));
    // Only the one bit is compared, since O_TMPFILE also contains O_DIRECTORY and an ordinary open
    // of a directory must still succeed.
    filter.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, TMPFILE_BIT));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TMPFILE_BIT, 0, 1));
    filter.push_back(refuse(options.tmpfile_error));
  }
  // Only the load is there, so no option named a call and no filter needs installing.
  if (filter.size() == 1) {
    return {};
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return filter;
}

// Runs in the child between fork and execv; what it sets here outlasts the exec. It must come
// after the caller has set up descriptors 0 to 2, because the options replace those.
static void prepare_child(const RunOptions& options) {
  // Whatever the test runner was started with (a shell's background job
  // ignores SIGINT and SIGQUIT): the program starts with the default
  // actions, as from a terminal.
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    // An ignored signal stays ignored across execv, while a handled one returns to its default.
    signal(signal_number, SIG_DFL);
  }
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
    _exit(126);
  }
  // The terminal emulator reads UTF-8; a test of another locale says so.
  setenv("LC_ALL", "C.UTF-8", 1);
  // Removal comes before setting, so a name in both lists ends up set; a test that wants COMSPEC
  // need only set it.
  for (const std::string& name : options.unset_environment) {
    unsetenv(name.c_str());
  }
  for (const auto& [name, value] : options.set_environment) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  if (options.file_size_limit > 0) {
    struct rlimit limit;
    limit.rlim_cur = static_cast<rlim_t>(options.file_size_limit);
    // The hard limit is lowered too, so a program without privileges cannot raise it again.
    limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.open_files_limit > 0) {
    struct rlimit limit;
    limit.rlim_cur = static_cast<rlim_t>(options.open_files_limit);
    limit.rlim_max = static_cast<rlim_t>(options.open_files_limit);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<struct sock_filter> filter = seccomp_refusals(options);
  if (!filter.empty()) {
    struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    // Without privileges the kernel accepts a filter only from a process that has given up gaining
    // new ones, so this has to come first. Status 124 tells a failed installation from the
    // program's own end.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(124);
    }
  }
  if (options.stdin_closed) {
    close(0);
  }
  if (options.stdout_closed) {
    close(1);
  }
  if (options.stdout_broken_pipe) {
    int ends[2];
    if (pipe(ends) == 0) {
      // With its only reader closed, a write to standard output raises SIGPIPE, or fails with
      // EPIPE where that signal is ignored.
      close(ends[0]);
      dup2(ends[1], 1);
      close(ends[1]);
    }
  }
  const std::pair<const std::string*, int> redirections[] = {{&options.stdout_path, 1},
                                                             {&options.stderr_path, 2}};
  for (const auto& [path, fd] : redirections) {
    if (!path->empty()) {
      int out = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, fd);
      close(out);
    }
  }
}

// With wait false, a child still running leaves result untouched: exit_status -1 and signal 0
// together mean it has not been seen to end, which run_in_terminal relies on.
static void finish_wait(pid_t child, RunResult* result, bool wait) {
  int status = 0;
  if (waitpid(child, &status, wait ? 0 : WNOHANG) != child) {
    return;
  }
  if (WIFEXITED(status)) {
    result->exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
}

// Compares field by field because a memcmp of the whole struct could also see padding. Line speeds
// are not compared.
static bool same_modes(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

RunResult run_in_terminal(const RunOptions& options) {
  RunResult result;
  result.screen = std::make_unique<TerminalScreen>(options.rows, options.columns);
  if (options.cursor_hidden_at_start) {
    result.screen->feed("\x1b[?25l", 6);
  }
  struct winsize size;
  std::memset(&size, 0, sizeof size);
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    return result;
  }
  struct termios modes_before;
  // Taken before the fork, so the program cannot have changed the modes yet.
  tcgetattr(slave, &modes_before);
  pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    close(master);
    close(slave);
    return result;
  }
  if (child == 0) {
    close(master);
    // Makes the child the leader of a new session with the slave as its controlling terminal and
    // as descriptors 0 to 2. Its process group number is therefore its own pid, which the kill at
    // the deadline uses.
    if (login_tty(slave) != 0) {
      _exit(125);
    }
    prepare_child(options);
    std::vector<char*> args = c_strings(options.argv);
    execv(args[0], args.data());
    _exit(127);
  }
  // The slave stays open here so that its modes can be read at the end.
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, std::string>> late_answers;
  auto send_due_answers = [&](bool all) {
    // Every answer has the same delay, so the queue is in order of due time and looking at the
    // front is enough. With all set, the sleep waits for each answer's time; otherwise it is
    // already past.
    while (!late_answers.empty() && (all || late_answers.front().first <= Clock::now())) {
      std::this_thread::sleep_until(late_answers.front().first);
      const std::string& answer = late_answers.front().second;
      if (write(master, answer.data(), answer.size()) < 0) {
        ADD_FAILURE() << "cannot answer the terminal query";
      }
      late_answers.erase(late_answers.begin());
    }
  };
  // The callback refers to variables of this function, so it has to be removed before the screen
  // is returned to the caller.
  result.screen->set_reply([&, master](const char* bytes, size_t length) {
    if (options.answer_delay_ms > 0) {
      late_answers.emplace_back(Clock::now() + std::chrono::milliseconds(options.answer_delay_ms),
                                std::string(bytes, length));
    } else if (write(master, bytes, length) < 0) {
      ADD_FAILURE() << "cannot answer the terminal query";
    }
  });

  bool typed = options.typed_input.empty();
  auto type_when_due = [&]() {
    // Searches all the output so far, so a type_after split between two reads is still found.
    if (!typed && result.output.find(options.type_after) != std::string::npos) {
      typed = true;
      if (write(master, options.typed_input.data(), options.typed_input.size()) < 0) {
        ADD_FAILURE() << "cannot type into the terminal";
      }
    }
  };
  // An empty type_after is found even in empty output, so such input is typed here, before
  // anything is read.
  type_when_due();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  bool exited = false;
  int quiet_polls = 0;
  // The open slave keeps the master from reporting a hang-up when the program ends, so its end is
  // watched separately. If this call fails the value is -1 and the loop finds the end through
  // finish_wait at each quiet poll.
  int exit_watch = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      // The negative pid reaches the whole process group, including commands the program started
      // there; the second kill covers a child that has not yet become a group leader.
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      break;
    }
    // The process's descriptor becomes readable when it ends; once it has,
    // whatever output remains is drained without waiting.
    send_due_answers(false);
    struct pollfd ready[2] = {{master, POLLIN, 0}, {exit_watch, POLLIN, 0}};
    // Once the program has ended its descriptor would stay readable, so only the master is polled,
    // with no wait. Otherwise the wait is 20 ms, or 5 ms while answers are queued, so that they
    // leave close to their due time.
    poll(ready, exit_watch >= 0 && !exited ? 2 : 1, exited ? 0 : late_answers.empty() ? 20 : 5);
    if ((ready[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[65536];
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        result.output.append(buffer, static_cast<size_t>(got));
        result.screen->feed(buffer, static_cast<size_t>(got));
        quiet_polls = 0;
        type_when_due();
        if (options.on_output) {
          options.on_output(result.output, *result.screen, child, master);
        }
        // Goes back to reading before looking at the program's end, so the output is taken first;
        // the deadline at the top still stops a program that never falls silent.
        continue;
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    if (exited) {
      break;  // the program is gone and nothing more arrives
    }
    // Every tenth quiet poll in a row types ^D, after about 200 ms at 20 ms each, and again after
    // ten more. Arriving output starts the count afresh.
    if (options.end_of_file_when_idle && ++quiet_polls % 10 == 0 && write(master, "\x04", 1) < 0) {
      ADD_FAILURE() << "cannot type into the terminal";
    }
    finish_wait(child, &result, false);
    exited = result.exit_status >= 0 || result.signal != 0;
  }
  if (exit_watch >= 0) {
    close(exit_watch);
  }
  // Reached after the deadline or a failed read; the blocking wait collects the child so that no
  // zombie is left.
  if (!exited) {
    finish_wait(child, &result, true);
  }
  if (result.timed_out) {
    // A program that ended by itself just as the deadline passed still counts as timed out.
    result.exit_status = -1;
  }
  if (!late_answers.empty()) {
    // The slave is still open, so late answers reach the line discipline as they would a shell's
    // terminal after the program: echoed if echo is on, and left waiting as input. The pause gives
    // the echo time to arrive.
    send_due_answers(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buffer[4096];
    // The master would otherwise block on the last read, since the open slave prevents an end of
    // file.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) {
      result.after_exit.append(buffer, static_cast<size_t>(got));
    }
  }
  ioctl(slave, FIONREAD, &result.input_left);
  // The answers' queue goes with this function.
  result.screen->set_reply(nullptr);
  struct termios modes_after;
  result.terminal_modes_kept =
      tcgetattr(slave, &modes_after) == 0 && same_modes(modes_before, modes_after);
  close(slave);
  close(master);
  return result;
}

void set_terminal_size(int master, TerminalScreen* screen, int rows, int columns) {
  struct winsize size;
  std::memset(&size, 0, sizeof size);
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  EXPECT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
  // on_output runs after the bytes so far have been fed, so a resize made there applies to what is
  // read next.
  screen->resize(rows, columns);
}

// timeout_ms does not apply here: the wait lasts until the program ends.
RunResult run_without_terminal(const RunOptions& options) {
  ScratchDirectory capture;
  std::string output_path = capture / "output";
  RunResult result;
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int null = open("/dev/null", O_RDONLY);
    int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(output, 1);
    // Both descriptors share one open file and so one position: the two streams appear in the
    // order written and do not overwrite each other.
    dup2(output, 2);
    prepare_child(options);
    std::vector<char*> args = c_strings(options.argv);
    execv(args[0], args.data());
    _exit(127);
  }
  finish_wait(child, &result, true);
  result.output = read_file(output_path);
  return result;
}

RunResult run_installer(const std::string& installer, const std::string& target,
                        RunOptions options) {
  std::string copy = target + "/INSTALL.EXE";
  fs::copy_file(installer, copy, fs::copy_options::overwrite_existing);
  options.directory = target;
  // A caller that fills argv, to start the installer through another program, keeps it; that
  // command must name the copy itself.
  if (options.argv.empty()) {
    options.argv = {copy};
  }
  return run_in_terminal(options);
}

std::unique_ptr<TerminalScreen> screen_before_completion(const std::string& output) {
  auto screen = std::make_unique<TerminalScreen>(25, 80);
  // The search is from the end because the screen may be cleared earlier too. Without a clear the
  // test fails and the returned screen is blank.
  size_t last_clear = output.rfind("\x1b[H\x1b[2J");
  EXPECT_NE(last_clear, std::string::npos) << "the screen was never cleared";
  if (last_clear != std::string::npos) {
    screen->feed(output.data(), last_clear);
  }
  return screen;
}

void replay_before_each_escape(const std::string& output,
                               const std::function<void(const TerminalScreen&)>& look) {
  size_t end = output.rfind("\x1b[H\x1b[2J");
  TerminalScreen screen(25, 80);
  size_t fed = 0;
  // Each feed stops just short of an escape, so look never sees a half-read sequence. For "ab"
  // followed by an escape, two bytes are fed before the first look. The escape that opens the last
  // clear is included; without any clear, end is npos and all escapes are visited.
  for (size_t at = output.find('\x1b'); at != std::string::npos && at <= end;
       at = output.find('\x1b', at + 1)) {
    screen.feed(output.data() + fed, at - fed);
    fed = at;
    look(screen);
  }
}

// The shell joins MA""RK into MARK, while the command's own text keeps the quotes, so a search for
// MARK finds what was printed and not the command line.
const char MARK_COMMAND[] = "execute \"echo; echo MA\\\"\\\"RK\"\n";

bool row_showed(const std::string& output, int row, const std::string& text) {
  bool shown = false;
  replay_before_each_escape(output, [&](const TerminalScreen& screen) {
    // Once true it stays true, so the text need only have stood there at one of the looks.
    shown = shown || screen.row_text(row).compare(0, text.size(), text) == 0;
  });
  return shown;
}

std::function<void(const std::string&, TerminalScreen&, pid_t, int)> kill_at_bar_cells(int count,
                                                                                       int signal) {
  bool sent = false;
  return [count, signal, sent](const std::string&, TerminalScreen& screen, pid_t program,
                               int) mutable {
    int cells = 0;
    // Counts filled cells from position 3 without a gap, and the limit of 77 stops at position 79.
    // A count above 77 is therefore never reached, and 0 is reached at the first output.
    while (cells < 77 && screen.cell(3 + cells, 14) == U'█') {
      cells++;
    }
    if (cells >= count && !sent) {
      kill(program, signal);
      // The flag lives in the returned function, so each copy of it keeps its own. SIGKILL leaves
      // the flag unset and may be sent again on later output.
      sent = signal != SIGKILL;
    }
  };
}

void replay_to_each_mark(const std::string& output, int rows, int columns,
                         const std::function<void(const TerminalScreen&)>& look) {
  TerminalScreen screen(rows, columns);
  size_t fed = 0;
  size_t final_message = output.find("Installation ");
  // Without the final message final_message is npos, so every mark counts, and the loop still ends
  // because npos is not less than itself.
  for (size_t at = output.find("MARK"); at < final_message; at = output.find("MARK", at + 1)) {
    screen.feed(output.data() + fed, at - fed);
    fed = at;
    look(screen);
  }
}

void InstallerFixture::SetUp() {
  target_ = parent_ / "product";
  fs::create_directory(target_);
  // Lies beside the product directory, so a write that escapes from it can be noticed by comparing
  // this file.
  write_file(parent_ / "SENTINEL", "outside the product directory\n");
}

RunResult InstallerFixture::install(const std::string& manifest, RunOptions options) {
  // Packing happens in package_, apart from the product directory, so the manifest and sources do
  // not appear among the installed files.
  std::string installer = pack_installer(package_.path(), manifest);
  RunResult result = run_installer(installer, target_, options);
  EXPECT_FALSE(result.timed_out);
  return result;
}

void InstallerFixture::expect_completed(const RunResult& result) {
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(file_exists(at("INSTALL.EXE"))) << "the installer deletes itself";
}

std::string InstallerFixture::place_installer(const std::string& manifest, mode_t mode) {
  std::string copy = at("INSTALL.EXE");
  fs::copy_file(pack_installer(package_.path(), manifest), copy,
                fs::copy_options::overwrite_existing);
  // Set after the copy, which brings the packed file's permissions with it; chmod is also not
  // subject to the umask.
  chmod(copy.c_str(), mode);
  return copy;
}

// Starts nothing itself: it fills in the directory and command, and the caller passes options to
// one of the run functions. Any argv set before is replaced.
void InstallerFixture::run_unprivileged(const std::string& program, RunOptions* options) {
  options->directory = target_;
  options->argv = {program};
  if (geteuid() == 0) {
    // mkdtemp makes the parent open to its owner alone, so the other user could not even reach the
    // product directory inside. That directory is opened for writing too, since creating and
    // deleting files needs it.
    chmod(parent_.path().c_str(), 0755);
    chmod(target_.c_str(), 0777);
    options->argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     program};
  }
}
