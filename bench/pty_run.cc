// pty_run: runs a command under a fresh 80 x 25 pseudo-terminal, as a user's
// terminal would host it, and drains everything it draws.
//
//   pty_run [--bytes FILE] [--baud N] [--show] COMMAND [ARGUMENT...]
//
// With --baud it drains no faster than a serial line of N bits per second
// would carry the bytes (ten bits each), as a slow console or remote link
// does; the command's writes then wait once the terminal's buffer is full,
// and pty_run ends when the last byte has been carried.
// With --bytes it appends to FILE one line: the bytes the
// terminal received in all, and those that drew the progress bar (the
// block glyphs and the cursor moves to row 14 in front of them). Exits with the command's
// status. With --show it also passes everything drawn on to its own
// standard output, the terminal it runs in, at the same pace and with a
// pseudo-terminal of that terminal's size: so a demo can show a run as a slow line would draw it,
// the program itself running at full speed. It needs the C library alone, so that hosting a run
// costs little.
#include <errno.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

static const char BLOCK[] = "\xe2\x96\x88";
static const char BAR_ROW_MOVE[] = "\x1b[14;";

// Sequences may be split across reads: the last bytes of each read are kept
// in front of the next.
static const size_t KEPT = 8;
static char text[KEPT + 65536];
static size_t kept;
static long long total_bytes;
static long long bar_bytes;

// What --show passes on: the bytes read, as read.
static bool showing;

static void show_bytes(const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = write(STDOUT_FILENO, bytes, length);
    if (written <= 0) {
      return;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
}

// Interrupted while showing: the terminal's cursor is shown again.
static void stop_showing(int signal_number) {
  static const char SHOW_AGAIN[] = "\x1b[?25h\r\n";
  show_bytes(SHOW_AGAIN, sizeof SHOW_AGAIN - 1);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Whether sequence stands at `at` and ends in the bytes just read.
static bool found(size_t at, size_t length, const char* sequence) {
  size_t size = strlen(sequence);
  return at + size > kept && at + size <= length && memcmp(text + at, sequence, size) == 0;
}

static void take(size_t fresh) {
  total_bytes += static_cast<long long>(fresh);
  if (showing) {
    show_bytes(text + kept, fresh);
  }
  size_t length = kept + fresh;
  for (size_t at = 0; at < length; at++) {
    char byte = text[at];
    if (byte == '\xe2' && found(at, length, BLOCK)) {
      bar_bytes += 3;
    } else if (byte != '\x1b') {
      continue;
    } else if (found(at, length, BAR_ROW_MOVE)) {
      // A move to row 14 counts when blocks follow it (the frame's track
      // is drawn there too).
      const char* end = static_cast<const char*>(memchr(text + at, 'H', length - at));
      if (end != nullptr && end + 4 <= text + length && memcmp(end + 1, BLOCK, 3) == 0) {
        bar_bytes += end + 1 - (text + at);
      }
    }
  }
  kept = length < KEPT ? length : KEPT;
  memmove(text, text + length - kept, kept);
}

static double seconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Waits until a line of baud bits per second would have carried every byte
// read so far.
static void keep_pace(long baud, double start) {
  double due = start + static_cast<double>(total_bytes) * 10.0 / static_cast<double>(baud);
  double wait = due - seconds_now();
  if (wait > 0) {
    struct timespec pause;
    pause.tv_sec = static_cast<time_t>(wait);
    pause.tv_nsec = static_cast<long>((wait - static_cast<double>(pause.tv_sec)) * 1e9);
    nanosleep(&pause, nullptr);
  }
}

int main(int argc, char** argv) {
  int first = 1;
  const char* bytes_file = nullptr;
  long baud = 0;
  while (first + 1 < argc && strncmp(argv[first], "--", 2) == 0) {
    if (strcmp(argv[first], "--bytes") == 0) {
      bytes_file = argv[first + 1];
    } else if (strcmp(argv[first], "--baud") == 0 && atol(argv[first + 1]) > 0) {
      baud = atol(argv[first + 1]);
    } else if (strcmp(argv[first], "--show") == 0) {
      showing = true;
      first += 1;
      continue;
    } else {
      break;
    }
    first += 2;
  }
  if (first >= argc || strncmp(argv[first], "--", 2) == 0) {
    fprintf(stderr, "usage: pty_run [--bytes FILE] [--baud N] [--show] COMMAND [ARGUMENT...]\n");
    return 2;
  }
  // At a given pace, each read takes what the line carries in about 10 ms.
  size_t read_size = sizeof text - KEPT;
  if (baud > 0 && static_cast<size_t>(baud / 1000) < read_size) {
    read_size = baud / 1000 > 0 ? static_cast<size_t>(baud / 1000) : 1;
  }
  double start = seconds_now();
  struct winsize size;
  memset(&size, 0, sizeof size);
  size.ws_row = 25;
  size.ws_col = 80;
  struct winsize shown;
  if (showing && ioctl(STDOUT_FILENO, TIOCGWINSZ, &shown) == 0 && shown.ws_row > 0 &&
      shown.ws_col > 0) {
    size = shown;
  }
  if (showing) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      signal(signal_number, stop_showing);
    }
  }
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    perror("pty_run: forkpty");
    return 2;
  }
  if (child == 0) {
    execvp(argv[first], argv + first);
    perror("pty_run: exec");
    _exit(127);
  }
  for (;;) {
    ssize_t got = read(master, text + kept, read_size);
    if (got > 0) {
      take(static_cast<size_t>(got));
      if (baud > 0) {
        keep_pace(baud, start);
      }
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the command and everything it started have closed it
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (bytes_file != nullptr) {
    FILE* out = fopen(bytes_file, "a");
    if (out != nullptr) {
      fprintf(out, "%lld %lld\n", total_bytes, bar_bytes);
      fclose(out);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
