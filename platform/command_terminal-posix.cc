// A command's own pseudo-terminal and its relay over POSIX; see
// command_terminal.h.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/command_terminal.h"
#include "platform/command_window.h"
#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/terminal_modes.h"

static const int RELAY_BUFFER_SIZE = 4096;
// How often the relay looks whether the view has changed size, at most.
static const int RESIZE_CHECK_MS = 100;
// How long what a command's terminal still holds once it has ended is
// read for, at most: a process it left behind writing on never holds the
// installer.
static const int DRAIN_LIMIT_MS = 200;

// The command window, and the screen rows that show it: the command
// area's, and the whole view's for a full-screen program.
static CommandWindow window;
static int area_rows[SCREEN_ROWS];
static int full_rows[SCREEN_ROWS];
static int view_generation;

// The write end of the relay's pipe, for the SIGCHLD handler.
static int child_changed_fd = -1;
static struct sigaction child_action_before;

static void tell_child_changed(int) {
  int saved_errno = errno;
  char byte = 0;
  ssize_t written = write(child_changed_fd, &byte, 1);
  (void)written;
  errno = saved_errno;
}

// Whether fd is the installer's controlling terminal (which /dev/tty
// opened, so its own device numbers tell nothing): only that terminal
// names its foreground group to the installer.
static bool is_controlling_terminal(int fd) {
  return tcgetpgrp(fd) >= 0;
}

// Gives the command's terminal the window's size, which tells the command
// (SIGWINCH) when it changes.
static void pass_window_size(const CommandTerminal& terminal) {
  struct winsize size;
  memset(&size, 0, sizeof size);
  size.ws_row = static_cast<unsigned short>(window.rows);
  size.ws_col = static_cast<unsigned short>(window.columns);
  ioctl(terminal.master, TIOCSWINSZ, &size);
}

// Where the window stands on the view as it is now; false when the view
// shows none of the command area.
static bool place_window(int* rows, int* columns, int* full_count, int* full_columns) {
  int generation;
  *rows = console_window_place(false, area_rows, columns, &generation);
  *full_count = console_window_place(true, full_rows, full_columns, &generation);
  view_generation = generation;
  return *rows > 0 && *full_count > 0;
}

// After a resize of the view: both of the window's screens take the new
// size, and the command is told.
static void follow_view(const CommandTerminal& terminal) {
  int rows, columns, full_count, full_columns;
  if (console_view_generation() == view_generation ||
      !place_window(&rows, &columns, &full_count, &full_columns)) {
    return;
  }
  command_window_resize(&window, rows, columns);
  command_window_set_full_size(&window, full_count, full_columns);
  pass_window_size(terminal);
  console_show_window(&window, window.alternate ? full_rows : area_rows);
}

// The pseudo-terminal's pair, the command's side opened from the master's
// (no name looked up) with the user's modes and the window's size, the
// window holding what the command area shows now.
static bool open_pair(CommandTerminal* terminal) {
  int unlocked = 0;
  terminal->master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (terminal->master < 0 || ioctl(terminal->master, TIOCSPTLCK, &unlocked) != 0) {
    return false;
  }
  terminal->slave = ioctl(terminal->master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios modes;
  int rows, columns, full_count, full_columns;
  if (terminal->slave < 0 || !terminal_modes_user(&modes) ||
      tcsetattr(terminal->slave, TCSANOW, &modes) != 0 ||
      !place_window(&rows, &columns, &full_count, &full_columns)) {
    return false;
  }
  static unsigned char cells[WINDOW_MAX_ROWS][WINDOW_MAX_COLUMNS];
  static unsigned char attributes[WINDOW_MAX_ROWS][WINDOW_MAX_COLUMNS];
  console_read_rows(area_rows, rows, cells, attributes);
  command_window_start(&window, rows, columns, terminal->utf8, cells, attributes);
  command_window_set_full_size(&window, full_count, full_columns);
  pass_window_size(*terminal);
  return true;
}

bool command_terminal_open(CommandTerminal* terminal) {
  memset(terminal, 0, sizeof *terminal);
  terminal->master = -1;
  terminal->slave = -1;
  terminal->child_changed[0] = terminal->child_changed[1] = -1;
  terminal->terminal = console_relay_terminal();
  terminal->utf8 = locale_is_utf8(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG"));
  if (terminal->terminal < 0) {
    return false;
  }
  for (int fd = 0; fd < 3; fd++) {
    terminal->standard[fd] = is_controlling_terminal(fd);
  }
  if (!open_pair(terminal) || pipe2(terminal->child_changed, O_CLOEXEC | O_NONBLOCK) != 0) {
    command_terminal_close(terminal);
    return false;
  }
  child_changed_fd = terminal->child_changed[1];
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = tell_child_changed;
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, &child_action_before);
  return true;
}

void command_terminal_enter(const CommandTerminal& terminal) {
  setsid();
  ioctl(terminal.slave, TIOCSCTTY, 0);
  for (int fd = 0; fd < 3; fd++) {
    if (terminal.standard[fd]) {
      dup2(terminal.slave, fd);
    }
  }
}

static void write_all(int fd, const char* bytes, ssize_t length) {
  while (length > 0) {
    ssize_t written = write(fd, bytes, static_cast<size_t>(length));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    bytes += written;
    length -= written;
  }
}

// Reads what fd has: its length; 0 when it has nothing now; -1 once it
// has closed or fails.
static ssize_t read_ready(int fd, char buffer[RELAY_BUFFER_SIZE]) {
  ssize_t got = read(fd, buffer, RELAY_BUFFER_SIZE);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return 0;
  }
  return got > 0 ? got : -1;
}

// Interprets what the command wrote into the window and draws it,
// answers its queries, and gives it the whole view while it uses the
// alternate screen; false once its side is closed by every process that
// had it.
static bool relay_output(const CommandTerminal& terminal, OutputTail* tail) {
  char buffer[RELAY_BUFFER_SIZE];
  ssize_t got = read_ready(terminal.master, buffer);
  if (got <= 0) {
    return got == 0;
  }
  bool was_full_screen = window.alternate;
  command_window_feed(&window, buffer, static_cast<size_t>(got));
  // What a full-screen program draws is no line of output.
  if (!was_full_screen && !window.alternate) {
    output_tail_feed(tail, buffer, static_cast<size_t>(got));
  }
  write_all(terminal.master, window.reply, window.reply_length);
  window.reply_length = 0;
  if (window.alternate != was_full_screen) {
    if (window.alternate) {
      console_begin_full_screen();
    } else {
      console_end_full_screen();
    }
    pass_window_size(terminal);
  }
  console_show_window(&window, window.alternate ? full_rows : area_rows);
  return true;
}

// The key that stops the command (^Z), as its terminal's modes say now;
// -1 for none (a command that reads keys raw gets it as a key).
static int suspend_key(const CommandTerminal& terminal) {
  struct termios modes;
  if (tcgetattr(terminal.master, &modes) != 0 || (modes.c_lflag & ISIG) == 0 ||
      modes.c_cc[VSUSP] == _POSIX_VDISABLE) {
    return -1;
  }
  return modes.c_cc[VSUSP];
}

// Passes keys on; those a command does not read while its terminal's queue
// is full are dropped. Its terminal cannot stop the command itself: a
// session whose leader's parent is in another one is orphaned, and the
// kernel discards the stop signals its terminal sends. The relay stops it
// instead, and the installer stops with it (child_ended). False once the
// terminal gives no more.
static bool relay_keys(const CommandTerminal& terminal, pid_t child) {
  char buffer[RELAY_BUFFER_SIZE];
  ssize_t got = read_ready(terminal.terminal, buffer);
  if (got <= 0) {
    return got == 0;
  }
  int suspend = suspend_key(terminal);
  char* stop =
      suspend < 0 ? 0 : static_cast<char*>(memchr(buffer, suspend, static_cast<size_t>(got)));
  size_t passed = stop != 0 ? static_cast<size_t>(stop - buffer) : static_cast<size_t>(got);
  console_take_size_now();
  follow_view(terminal);
  ssize_t written = write(terminal.master, buffer, passed);
  (void)written;
  if (stop != 0) {
    kill(-child, SIGSTOP);
  }
  return true;
}

// The child's state once it has changed: true, with its wait status, when
// it has ended; a stop stops the installer too, and continues the child
// once the installer goes on.
static bool child_ended(const CommandTerminal& terminal, pid_t child, int* status) {
  char drained[64];
  while (read(terminal.child_changed[0], drained, sizeof drained) > 0) {
  }
  pid_t waited = waitpid(child, status, WNOHANG | WUNTRACED);
  if (waited != child) {
    return false;
  }
  if (!WIFSTOPPED(*status)) {
    return true;
  }
  console_pause_relay();
  raise(SIGSTOP);
  console_continue_relay();
  kill(-child, SIGCONT);
  return false;
}

static int milliseconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                          (now.tv_nsec - start.tv_nsec) / 1000000);
}

int command_terminal_relay(CommandTerminal* terminal, pid_t child, OutputTail* tail) {
  // The command's side is the command's alone now: once every process of
  // it has closed it, the master reads its end.
  close(terminal->slave);
  terminal->slave = -1;
  bool relaying = terminal->terminal >= 0 && console_begin_relay();
  console_show_window(&window, area_rows);
  bool keys = relaying;
  bool output = true;
  int status = -1;
  for (;;) {
    struct pollfd ready[3] = {{terminal->child_changed[0], POLLIN, 0},
                              {output ? terminal->master : -1, POLLIN, 0},
                              {keys ? terminal->terminal : -1, POLLIN, 0}};
    int events = poll(ready, 3, RESIZE_CHECK_MS);
    if (events < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Nothing to relay through: the child is only waited for.
      waitpid(child, &status, 0);
      break;
    }
    follow_view(*terminal);
    if (ready[1].revents != 0) {
      output = relay_output(*terminal, tail);
    }
    if (ready[2].revents != 0) {
      keys = relay_keys(*terminal, child);
    }
    if (ready[0].revents != 0 && child_ended(*terminal, child, &status)) {
      break;
    }
  }
  // What the command wrote last, still in the pseudo-terminal's queue.
  struct timespec ended;
  clock_gettime(CLOCK_MONOTONIC, &ended);
  while (output && milliseconds_since(ended) < DRAIN_LIMIT_MS) {
    struct pollfd more = {terminal->master, POLLIN, 0};
    output = poll(&more, 1, 0) > 0 && relay_output(*terminal, tail);
  }
  if (window.alternate) {
    static const char LEAVE_FULL_SCREEN[] = "\x1b[?1049l";
    command_window_feed(&window, LEAVE_FULL_SCREEN, sizeof LEAVE_FULL_SCREEN - 1);
    console_end_full_screen();
  }
  // What the command left in its window is seen, however briefly it ran.
  console_show_window(&window, area_rows);
  console_draw_now();
  if (relaying) {
    console_end_relay();
  }
  return status;
}

void command_terminal_close(CommandTerminal* terminal) {
  if (child_changed_fd >= 0 && child_changed_fd == terminal->child_changed[1]) {
    sigaction(SIGCHLD, &child_action_before, 0);
    child_changed_fd = -1;
  }
  int* const descriptors[] = {&terminal->master, &terminal->slave, &terminal->child_changed[0],
                              &terminal->child_changed[1]};
  for (int* fd : descriptors) {
    if (*fd >= 0) {
      close(*fd);
    }
    *fd = -1;
  }
}
