// pty_run: runs a command under a fresh 80 x 25 pseudo-terminal, as a user's
// terminal would host it, and drains everything it draws.
//
//   pty_run [--bytes FILE] COMMAND [ARGUMENT...]
//
// It answers the two queries the installer sends (DECRQM for the cursor
// mode, primary device attributes) as a terminal does, so that no run waits
// for an answer. With --bytes it appends to FILE one line: the bytes the
// terminal received in all, and those that drew the progress bar (the
// block glyphs and the cursor moves to row 14). Exits with the command's
// status.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char DECRQM_CURSOR[] = "\x1b[?25$p";
const char DEVICE_ATTRIBUTES[] = "\x1b[c";
const char HIDE[] = "\x1b[?25l";
const char SHOW[] = "\x1b[?25h";
const char BLOCK[] = "\xe2\x96\x88";
const char BAR_ROW_MOVE[] = "\x1b[14;";

// Watches the output for queries and bar bytes. Sequences may be split
// across reads, so a short tail of each read is kept for the next.
struct Watcher {
  std::string tail;
  bool cursor_shown = true;
  long long total = 0;
  long long bar = 0;

  void take(int master, const char* data, size_t length) {
    total += static_cast<long long>(length);
    std::string text = tail + std::string(data, length);
    size_t fresh = tail.size();
    for (size_t at = 0; at < text.size(); at++) {
      // A sequence counts once: in the read where it ends.
      auto found = [&](const char* sequence) {
        size_t size = std::strlen(sequence);
        return at + size > fresh && text.compare(at, size, sequence) == 0;
      };
      if (found(BLOCK)) {
        bar += 3;
      } else if (found(BAR_ROW_MOVE)) {
        size_t end = text.find('H', at);
        bar += static_cast<long long>((end == std::string::npos ? text.size() : end + 1) - at);
      } else if (found(HIDE)) {
        cursor_shown = false;
      } else if (found(SHOW)) {
        cursor_shown = true;
      } else if (found(DECRQM_CURSOR)) {
        answer(master, cursor_shown ? "\x1b[?25;1$y" : "\x1b[?25;2$y");
      } else if (found(DEVICE_ATTRIBUTES)) {
        answer(master, "\x1b[?1;2c");
      }
    }
    tail = text.size() > 8 ? text.substr(text.size() - 8) : text;
  }

  static void answer(int master, const char* reply) {
    if (write(master, reply, std::strlen(reply)) < 0) {
      std::perror("pty_run: answer");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* bytes_file = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--bytes") == 0) {
    bytes_file = argv[2];
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: pty_run [--bytes FILE] COMMAND [ARGUMENT...]\n");
    return 2;
  }
  struct winsize size = {};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    std::perror("pty_run: forkpty");
    return 2;
  }
  if (child == 0) {
    execvp(argv[first], argv + first);
    std::perror("pty_run: exec");
    _exit(127);
  }
  Watcher watcher;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      watcher.take(master, buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the command and everything it started have closed it
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (bytes_file != nullptr) {
    FILE* out = std::fopen(bytes_file, "a");
    if (out != nullptr) {
      std::fprintf(out, "%lld %lld\n", watcher.total, watcher.bar);
      std::fclose(out);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
