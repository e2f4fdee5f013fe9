// The process and its commands over POSIX: the signals that end the
// program (its partial file removed, the terminal put back), and commands
// run through the interpreter in a process group of their own; see
// dos_process.h.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/command_terminal.h"
#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dos_layer-posix.h"
#include "platform/dos_path.h"
#include "platform/dos_paths.h"
#include "platform/dos_process.h"
#include "platform/name_cache.h"
#include "platform/output_tail.h"

// Sets the action for a signal: a zeroed action blocks nothing more while
// its handler runs and sets no flags.
static void set_signal(int number, void (*handler)(int), struct sigaction* previous = 0) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigaction(number, &action, previous);
}

static const int FATAL_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The last lines the relayed commands wrote.
static OutputTail command_output;

// A signal that ends the program: no partial file is left under any name,
// the terminal is put back, then the signal takes its default course (the
// handler was reset on entry and the signal is not blocked in it).
static char interruption_message[512];
static int interruption_length;

void dos_on_interruption_say(const char* message) {
  snprintf(interruption_message, sizeof interruption_message, "%s", message);
  __atomic_store_n(&interruption_length, static_cast<int>(strlen(interruption_message)),
                   __ATOMIC_RELEASE);
}

static void leave_on_signal(int signal_number) {
  int saved_errno = errno;
  stop_placing();
  remove_pending_file();
  remove_writer_temporaries();
  console_restore_after_signal();
  int length = __atomic_load_n(&interruption_length, __ATOMIC_ACQUIRE);
  if (length > 0) {
    ssize_t told = write(STDERR_FILENO, interruption_message, static_cast<size_t>(length));
    (void)told;
  }
  raise(signal_number);
  errno = saved_errno;
}

void dos_prepare_process() {
  remember_umask();
  set_signal(SIGPIPE, SIG_IGN);
  set_signal(SIGXFSZ, SIG_IGN);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = leave_on_signal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int signal_number : FATAL_SIGNALS) {
    struct sigaction previous;
    // A signal ignored when we started (nohup) stays ignored.
    if (sigaction(signal_number, 0, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      sigaction(signal_number, &action, 0);
    }
  }
  output_tail_start(&command_output,
                    locale_is_utf8(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG")));
  for (int standard = 0; standard <= 2; standard++) {
    if (fcntl(standard, F_GETFD) < 0 && open("/dev/null", O_RDWR) != standard) {
      break;
    }
  }
}

bool dos_discard_standard_output() {
  fflush(stdout);
  int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_device < 0) {
    return false;
  }
  bool moved = dup2(null_device, STDOUT_FILENO) == STDOUT_FILENO;
  int error = errno;
  close(null_device);
  errno = error;
  return moved;
}

// Finds the program that a bare command word names in the current
// directory, trying .COM, .EXE and .BAT when it has no extension of its own.
static bool find_local_program(const char* word, char* found) {
  if (word[0] == '\0' || word[strcspn(word, "/\\")] != '\0') {
    return false;
  }
  static const char* const EXTENSIONS[] = {".COM", ".EXE", ".BAT"};
  bool has_own_extension = word[strcspn(word, ".")] != '\0';
  if (has_own_extension && !dos_is_program_name(word)) {
    return false;
  }
  for (int i = 0; i < (has_own_extension ? 1 : 3); i++) {
    char candidate[NAME_MAX + 1];
    if (snprintf(candidate, sizeof candidate, "%s%s", word,
                 has_own_extension ? "" : EXTENSIONS[i]) >= static_cast<int>(sizeof candidate)) {
      return false;
    }
    // The installer's own file is never run as a command: it would run
    // itself again and again.
    struct stat status;
    if (resolve_path(candidate, found) && stat(found, &status) == 0 && S_ISREG(status.st_mode) &&
        !is_own_file(status.st_dev, status.st_ino)) {
      return true;
    }
  }
  return false;
}

// Whether the shell finds program (a word without '/') in a directory of
// PATH, or as one of its built-ins that end with a status of their own.
static bool shell_finds(const char* program) {
  static const char* const BUILT_INS[] = {"exit", "return", "eval", "exec", ".", "command"};
  for (const char* built_in : BUILT_INS) {
    if (strcmp(program, built_in) == 0) {
      return true;
    }
  }
  const char* path = getenv("PATH");
  for (const char* at = path != 0 ? path : "/usr/bin:/bin"; *at != '\0';) {
    size_t length = strcspn(at, ":");
    char candidate[HOST_PATH_SIZE];
    if (snprintf(candidate, sizeof candidate, "%.*s%s%s", static_cast<int>(length), at,
                 length > 0 ? "/" : "", program) < static_cast<int>(sizeof candidate) &&
        access(candidate, X_OK) == 0) {
      return true;
    }
    at += length + (at[length] == ':' ? 1 : 0);
  }
  return false;
}

// Rewrites the command line so that a program found in the current
// directory runs as ./NAME, the rest of the line unchanged; lookup says
// whether the line's program is there to run.
static void compose_command(const char* command_line, char* command, size_t command_size,
                            DosProgramLookup* lookup) {
  size_t word_length = strcspn(command_line, " \t");
  char word[HOST_PATH_SIZE];
  char program[HOST_PATH_SIZE];
  snprintf(command, command_size, "%s", command_line);
  if (word_length == 0 || word_length >= sizeof word) {
    *lookup = word_length == 0 ? NO_PROGRAM : PROGRAM_FOUND;
    return;
  }
  memcpy(word, command_line, word_length);
  word[word_length] = '\0';
  if (strchr(word, '/') != 0) {
    *lookup = access(word, F_OK) == 0 ? PROGRAM_FOUND : PROGRAM_NOT_FOUND;
    return;
  }
  if (word_length <= NAME_MAX && dos_name_style() == DOS_NAMES &&
      find_local_program(word, program) &&
      snprintf(command, command_size, "./%s%s", program, command_line + word_length) <
          static_cast<int>(command_size)) {
    *lookup = PROGRAM_FOUND;
    return;
  }
  snprintf(command, command_size, "%s", command_line);
  *lookup = shell_finds(word) ? PROGRAM_FOUND : PROGRAM_NOT_FOUND;
}

// The command running, as its process group; a signal that would end the
// installer meanwhile is passed on to the whole group and ends the
// installer once the command has ended.
static int command_group;
static int signal_during_command;

static void pass_to_command(int signal_number) {
  int saved_errno = errno;
  int group = __atomic_load_n(&command_group, __ATOMIC_ACQUIRE);
  int expected = 0;
  __atomic_compare_exchange_n(&signal_during_command, &expected, signal_number, false,
                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  // A relayed command makes its session (and group) itself: until it has,
  // the signal reaches its one process, where it waits blocked.
  if (group > 0 && kill(-group, signal_number) != 0 && errno == ESRCH) {
    kill(group, signal_number);
  }
  errno = saved_errno;
}

// Ends the program by signal_number as a fatal signal would, terminal put
// back and the installer's file kept.
static void end_by_signal(int signal_number) {
  set_signal(signal_number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, 0);
  leave_on_signal(signal_number);
}

// What the interpreter is started with for a command line: itself, "-c"
// and the line; where dos_set_command_arguments gave arguments, then the
// name the line knows itself by ($0) and those arguments, its positional
// parameters. The first four are filled in for each command before its
// fork; without arguments the fourth stays the terminator, so that an
// interpreter COMSPEC names gets "-c" and the line alone, as it always did.
static const char* no_command_arguments[4];
static const char** interpreter_arguments = no_command_arguments;
static bool command_arguments_given;

bool dos_set_command_arguments(int count, const char* const* arguments) {
  if (count == 0) {
    return true;
  }
  const char** vector =
      static_cast<const char**>(calloc(static_cast<size_t>(count) + 5, sizeof *vector));
  if (vector == 0) {
    return false;
  }
  for (int i = 0; i < count; i++) {
    vector[4 + i] = arguments[i];
  }
  interpreter_arguments = vector;
  command_arguments_given = true;
  return true;
}

// A command being run. Set up before the fork: the interpreter, the line,
// its own terminal or else whether the installer's is lent; then the
// handlers it replaced while the signals that end the installer are passed
// on to it.
struct RunningCommand {
  const char* interpreter;
  const char* line;              // for -c; empty to start the interpreter on its own
  const char* const* arguments;  // for a line: the interpreter's argv
  CommandTerminal terminal;
  bool lend_terminal;
  // Written by the child, errno, when the interpreter cannot be executed;
  // closed unwritten by a successful exec (close-on-exec).
  int exec_failure[2];
  sigset_t unblocked;  // the signal mask before the fatal signals were blocked
  struct sigaction previous[4];
  bool handled[4];  // false for a signal that stays ignored
};

// The child's side, up to exec: its own session on its own terminal, or
// its own process group (with the terminal when lent), the default actions of the signals the
// installer handles (an ignored one stays ignored) and the signal mask the installer started with.
[[noreturn]] static void become_command(const RunningCommand& run) {
  if (run.terminal.master >= 0) {
    command_terminal_enter(run.terminal);
  } else {
    setpgid(0, 0);
  }
  if (run.lend_terminal) {
    console_set_foreground(getpid());
  }
  for (int signal_number : FATAL_SIGNALS) {
    struct sigaction current;
    if (sigaction(signal_number, 0, &current) == 0 && current.sa_handler != SIG_IGN) {
      set_signal(signal_number, SIG_DFL);
    }
  }
  set_signal(SIGPIPE, SIG_DFL);
  set_signal(SIGXFSZ, SIG_DFL);
  pthread_sigmask(SIG_SETMASK, &run.unblocked, 0);
  console_prepare_child();
  if (run.line[0] == '\0') {
    execlp(run.interpreter, run.interpreter, static_cast<char*>(0));
  } else {
    execvp(run.interpreter, const_cast<char* const*>(run.arguments));
  }
  int error = errno;
  ssize_t told = write(run.exec_failure[1], &error, sizeof error);
  (void)told;
  _exit(127);
}

// Starts the command in a process group of its own and passes the fatal
// signals on to it. They are blocked from before the fork until the
// handlers that pass them on are in place: one that arrived in between
// would end the installer with the command running on unseen. -1 when it
// cannot be started.
static pid_t start_command(RunningCommand* run) {
  sigset_t fatal;
  sigemptyset(&fatal);
  for (int signal_number : FATAL_SIGNALS) {
    sigaddset(&fatal, signal_number);
  }
  if (pipe2(run->exec_failure, O_CLOEXEC) != 0) {
    return -1;
  }
  pthread_sigmask(SIG_BLOCK, &fatal, &run->unblocked);
  __atomic_store_n(&signal_during_command, 0, __ATOMIC_RELEASE);
  pid_t child = fork();
  if (child == 0) {
    become_command(*run);
  }
  if (child > 0) {
    if (run->terminal.master < 0) {
      setpgid(child, child);
    }
    if (run->lend_terminal) {
      console_set_foreground(child);
    }
    __atomic_store_n(&command_group, child, __ATOMIC_RELEASE);
    struct sigaction passing;
    memset(&passing, 0, sizeof passing);
    passing.sa_handler = pass_to_command;
    for (int i = 0; i < 4; i++) {
      sigaction(FATAL_SIGNALS[i], 0, &run->previous[i]);
      run->handled[i] = run->previous[i].sa_handler != SIG_IGN;
      if (run->handled[i]) {
        sigaction(FATAL_SIGNALS[i], &passing, 0);
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &run->unblocked, 0);
  int fork_error = errno;
  close(run->exec_failure[1]);
  if (child < 0) {
    close(run->exec_failure[0]);
    errno = fork_error;
  }
  return child;
}

// Waits for the command to end (relaying its terminal, when it has its
// own) and puts the handlers back; its wait status. Stopped from the
// keyboard (^Z), the installer stops with it, and when it is continued it
// continues the command.
static int wait_for_command(pid_t child, RunningCommand* run_state) {
  const RunningCommand& run = *run_state;
  int status = -1;
  if (run.terminal.master >= 0) {
    status = command_terminal_relay(&run_state->terminal, child, &command_output);
    output_tail_end(&command_output);
  }
  while (run.terminal.master < 0) {
    pid_t waited = waitpid(child, &status, WUNTRACED);
    if (waited < 0 && errno == EINTR) {
      continue;
    }
    if (waited != child || !WIFSTOPPED(status)) {
      break;
    }
    if (run.lend_terminal) {
      console_set_foreground(0);
    }
    raise(SIGSTOP);
    if (run.lend_terminal) {
      console_set_foreground(child);
    }
    kill(-child, SIGCONT);
  }
  __atomic_store_n(&command_group, 0, __ATOMIC_RELEASE);
  if (run.lend_terminal) {
    console_set_foreground(0);
  }
  for (int i = 0; i < 4; i++) {
    if (run.handled[i]) {
      sigaction(FATAL_SIGNALS[i], &run.previous[i], 0);
    }
  }
  return status;
}

int dos_run_command(const char* command_line, bool with_arguments, DosProgramLookup* lookup) {
  wait_for_everything();
  fflush(stdout);
  RunningCommand run;
  memset(&run, 0, sizeof run);
  run.interpreter = getenv("COMSPEC");
  if (run.interpreter == 0 || run.interpreter[0] == '\0') {
    run.interpreter = "/bin/sh";
  }
  char command[HOST_PATH_SIZE];
  compose_command(command_line, command, sizeof command, lookup);
  run.line = command_line[0] == '\0' ? "" : command;
  interpreter_arguments[0] = run.interpreter;
  interpreter_arguments[1] = "-c";
  interpreter_arguments[2] = run.line;
  interpreter_arguments[3] = command_arguments_given && with_arguments ? run.interpreter : 0;
  run.arguments = interpreter_arguments;
  // The command's process group has the terminal while it runs (when the
  // installer's group had it): the keyboard's signals reach the command
  // alone, and a signal sent to the installer reaches every process of it.
  // A terminal of its own where the installer can relay one, so that what
  // it writes is kept; else the installer's.
  bool own_terminal = command_terminal_open(&run.terminal);
  if (own_terminal) {
    console_draw_now();
  } else {
    console_suspend();
  }
  run.lend_terminal = !own_terminal && console_in_foreground();
  pid_t child = start_command(&run);
  int status = child > 0 ? wait_for_command(child, &run) : -1;
  command_terminal_close(&run.terminal);
  int exec_error = 0;
  if (child > 0) {
    // The child has ended: its end of the pipe is closed, so this never
    // waits.
    bool told = read(run.exec_failure[0], &exec_error, sizeof exec_error) ==
                static_cast<ssize_t>(sizeof exec_error);
    close(run.exec_failure[0]);
    exec_error = told ? exec_error : 0;
  }
  name_cache_forget();
  drop_kept_directory();
  // A signal sent to the installer ends it now; so does a command killed
  // by ^C or ^\ at the keyboard: the user interrupted the installation.
  int received = __atomic_load_n(&signal_during_command, __ATOMIC_ACQUIRE);
  if (received != 0) {
    end_by_signal(received);
  }
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
    for (int i = 0; i < 4; i++) {
      if (FATAL_SIGNALS[i] == WTERMSIG(status) && run.handled[i]) {
        end_by_signal(WTERMSIG(status));
      }
    }
  }
  if (!own_terminal) {
    console_resume();
  }
  if (exec_error != 0) {
    errno = exec_error;
    return -1;
  }
  return status;
}

const OutputTail& dos_command_output() {
  return command_output;
}
