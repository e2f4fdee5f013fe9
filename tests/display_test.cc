// End-to-end tests of the live display: the progress bar against the read
// positions of hand-laid scripts, and the cursor's visibility on a terminal
// emulator, also when the installer is stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/installer_fixture.h"

namespace {

const int BAR_SCALE = 77;
const char CLEAR[] = "\x1b[H\x1b[2J";
const char SHOW_CURSOR[] = "\x1b[?25h";
const char HIDE_CURSOR[] = "\x1b[?25l";

int64_t stub_size() {
  return file_status(test_stub()).st_size;
}

// The fill the bar must show at read position P of a file of L bytes.
int fill_at(int64_t position, int64_t length) {
  return static_cast<int>(std::min<int64_t>(BAR_SCALE, position * BAR_SCALE / length));
}

// Solid blocks on row 14 from column 3.
int bar_cells(const TerminalScreen& screen) {
  int cells = 0;
  while (cells < 78 && screen.cell(3 + cells, 14) == U'█') {
    cells++;
  }
  return cells;
}

// The fill the bar showed at each mark, as the last refresh before the
// command left it.
std::vector<int> fills_at_marks(const std::string& output) {
  std::vector<int> fills;
  replay_to_each_mark(output, 25, 80,
                      [&](const TerminalScreen& screen) { fills.push_back(bar_cells(screen)); });
  return fills;
}

std::vector<int> fills_at(const std::vector<int64_t>& positions, int64_t length) {
  std::vector<int> fills;
  for (int64_t position : positions) {
    fills.push_back(fill_at(position, length));
  }
  return fills;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    count++;
  }
  return count;
}

// A source file of zeros, made sparse so that large ones cost nothing
// (packed with store, so that its zeros are packed too: the installer is
// as large as the file).
void make_zero_file(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

class DisplayTest : public InstallerFixture {};

// The bar after a 0-byte entry, an entry of exactly one chunk and a
// preserve-mode skip, with and without an existing installation.
TEST_F(DisplayTest, BarFollowsTheReadPositionAtEachHook) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing installation" : "new installation");
    ScratchDirectory product;
    target_ = product.path();
    if (existing) {
      write_file(at("CONFIG.DAT"), "");
    }
    write_file(at("K.DAT"), "old\n");
    source("Z", "");
    source("C", std::string(12574, 'c'));
    source("K", std::string(9000, 'k'));
    // The records by index, M standing for MARK_RECORDS.
    const int M = MARK_RECORDS;
    const std::string manifest =
        std::string("directory .\n") +   // 0
        "file Z.DAT Z\n" +               // 1: one read of 0 bytes
        MARK_COMMAND +                   // 2
        "file C.DAT C\n" +               // 2 + M: reads of 12,574 and 0 bytes
        MARK_COMMAND +                   // 3 + M
        "preserve\n"                     // 3 + 2M
        "file K.DAT K\n" +               // 4 + 2M: passed over
        MARK_COMMAND +                   // 5 + 2M
        "directory SUB\n" +              // 5 + 3M: passed over with an existing installation
        MARK_COMMAND +                   // 6 + 3M
        "replace\n"                      // 6 + 4M
        "directory .\n";                 // 7 + 4M
    const int64_t s = stub_size() + 26;  // behind the check record
    const int64_t length = s + (8 + 4 * M) * 26 + 12574 + 9000 + 4;
    const int64_t passed_over = s + (5 + 2 * M) * 26 + 12574 + 9000;
    std::vector<int64_t> positions = {s + 2 * 26, s + (3 + M) * 26 + 12574, passed_over,
                                      existing ? s + (6 + 3 * M) * 26 + 12574 + 9000 : passed_over};
    RunResult result = install(manifest);
    expect_completed(result);
    EXPECT_EQ(fills_at_marks(result.output), fills_at(positions, length));
    EXPECT_EQ(read_file(at("K.DAT")), "old\n");
  }
}

TEST_F(DisplayTest, FinalFill) {
  struct Case {
    const char* what;
    bool existing;
    std::string manifest;
    int cells;
  };
  // Each script ends in a command, before which the terminal is up to date.
  const int64_t s = stub_size() + 26;
  const Case cases[] = {
      {"a skipped directory refreshes", true, "preserve\ndirectory SUB\nexecute true\n",
       fill_at(s + 2 * 26, s + 3 * 26 + 4)},
      {"a created directory does not", false, "preserve\ndirectory SUB\nexecute true\n", 0},
      {"records without data never refresh", false,
       "directory .\nstamp S.TXT at=\"1994-01-27 02:35:00\"\ndelete S.TXT\nexecute true\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory product;
    target_ = product.path();
    if (c.existing) {
      write_file(at("CONFIG.DAT"), "");
    }
    RunResult result = install(c.manifest);
    expect_completed(result);
    auto frame = screen_before_completion(result.output);
    EXPECT_EQ(bar_cells(*frame), c.cells);
    EXPECT_EQ(frame->cell(80, 14), U'│');
    EXPECT_EQ(occurrences(result.output, "█"), static_cast<size_t>(c.cells));
  }
}

// Past 27,889,398 bytes, position x 77 no longer fits in 32 bits. Each cell
// reaches the terminal once between two commands (after a command the whole
// run is sent again), however many chunks are read, so the output of a
// large install is about as long as that of a small one: longer only by the
// cursor moves of the frames that split the run (a few bytes each, a few
// dozen frames on a loaded machine), far from a cell or a move per chunk
// of its 2,400.
TEST_F(DisplayTest, LargeInstallersFillCorrectlyAndSendEachCellOnce) {
  std::string outputs[2];
  const int64_t sizes[2][3] = {{14000, 14000, 1000}, {14000000, 14000000, 1000000}};
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "small" : "large");
    ScratchDirectory product;
    target_ = product.path();
    make_zero_file(package_ / "A", sizes[run][0]);
    make_zero_file(package_ / "B", sizes[run][1]);
    make_zero_file(package_ / "C", sizes[run][2]);
    RunResult result =
        install(std::string("file A.DAT A store\n") + MARK_COMMAND + "file B.DAT B store\n" +
                MARK_COMMAND + "file C.DAT C store\n" + MARK_COMMAND);
    expect_completed(result);
    const int64_t s = stub_size() + 26;
    const int64_t a = sizes[run][0];
    const int64_t b = sizes[run][1];
    const int M = MARK_RECORDS;
    const int64_t length = s + (3 + 3 * M) * 26 + a + b + sizes[run][2] + 4;
    const std::vector<int64_t> positions = {s + 26 + a, s + (2 + M) * 26 + a + b,
                                            length - 4 - M * 26};
    EXPECT_EQ(fills_at_marks(result.output), fills_at(positions, length));
    std::vector<int> fills = fills_at(positions, length);
    // The commands draw in a window of the installer's own, so nothing
    // is sent again after them: each cell of the bar is sent once.
    EXPECT_EQ(occurrences(result.output, "█"), static_cast<size_t>(fills[2]));
    EXPECT_EQ(file_status(at("B.DAT")).st_size, sizes[run][1]);
    outputs[run] = result.output;
  }
  EXPECT_LT(outputs[1].size(), outputs[0].size() + 1000);
}

// While a large file is written on a writer thread behind the walk, the
// status line names it, not a record the walk has reached since: each
// screen's status agrees with its bar.
TEST_F(DisplayTest, TheStatusNamesTheFileTheBarIsIn) {
  make_zero_file(package_ / "BIG", 256 << 20);
  source("S", "small\n");
  RunOptions options;
  int first_seen_mid_way = 0;
  int disagreements = 0;
  options.on_output = [&](const std::string&, TerminalScreen& screen, pid_t, int) {
    std::string status = screen.text(25, 1, 20);
    int cells = bar_cells(screen);
    // BIG1.DAT ends half way through the installer's file: 38 cells.
    bool in_first = status == "Unpacking: BIG1.DAT ";
    bool past_first = status == "Unpacking: BIG2.DAT " || status == "Unpacking: SMALL.TXT";
    first_seen_mid_way += in_first && cells > 0 && cells < 37 ? 1 : 0;
    disagreements += (in_first && cells > 38) || (past_first && cells < 37) ? 1 : 0;
  };
  RunResult result =
      install("file BIG1.DAT BIG store\nfile BIG2.DAT BIG store\nfile SMALL.TXT S\nexecute true\n",
              options);
  expect_completed(result);
  EXPECT_GT(first_seen_mid_way, 0) << "the first file seen while it was written";
  EXPECT_EQ(disagreements, 0);
}

// The check of a large installer shows how far it has come, on a line
// taken away before the screen is drawn; a small one shows nothing.
TEST_F(DisplayTest, TheCheckOfALargeInstallerShowsItsProgress) {
  for (off_t size : {off_t{1} << 20, off_t{80} << 20}) {
    SCOPED_TRACE(size);
    ScratchDirectory product;
    target_ = product.path();
    make_zero_file(package_ / "BIG", size);
    RunResult result = install("file BIG.DAT BIG store\n");
    expect_completed(result);
    size_t first_clear = result.output.find(CLEAR);
    size_t progress = result.output.find(": checking its file, ");
    if (size < (64 << 20)) {
      EXPECT_EQ(progress, std::string::npos);
      continue;
    }
    EXPECT_LT(progress, first_clear);
    EXPECT_NE(result.output.find(": checking its file, 50%"), std::string::npos);
    EXPECT_LT(result.output.find("\r\x1b[K"), first_clear) << "the line is taken away";
  }
}

// Whether the cursor was shown when the screen was first cleared.
bool cursor_visible_at_first_clear(const std::string& output, bool hidden_at_start) {
  TerminalScreen screen(25, 80);
  if (hidden_at_start) {
    screen.feed(HIDE_CURSOR, sizeof HIDE_CURSOR - 1);
  }
  size_t clear = output.find(CLEAR);
  EXPECT_NE(clear, std::string::npos);
  screen.feed(output.data(), std::min(clear, output.size()));
  return screen.cursor_visible();
}

TEST_F(DisplayTest, CursorIsHiddenDuringTheRunAndRestoredAtTheEnd) {
  struct Case {
    const char* what;
    bool hidden_at_start;
    const char* child;  // what a command of the script runs, if it runs one
    size_t hides_sent;
    size_t shows_sent;
  };
  const Case cases[] = {
      {"visible at start", false, nullptr, 1, 1},
      // The terminal is asked nothing: the cursor ends as the installer set
      // it, shown.
      {"hidden at start: shown at the end", true, nullptr, 1, 1},
      // A command's cursor is shown in its window while the command shows
      // it, and hidden again after it.
      {"a child that shows it: hidden again after it", false, "printf '\\033[?25h'\n", 2, 2},
      // The terminal's modes are put back after each command.
      {"a child that leaves its terminal raw", false, "stty raw -echo\n", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory product;
    target_ = product.path();
    RunOptions options;
    options.cursor_hidden_at_start = c.hidden_at_start;
    if (c.child != nullptr) {
      source("CHILD.BAT", c.child);
    }
    RunResult result =
        install(c.child != nullptr ? "file CHILD.BAT CHILD.BAT\nexecute CHILD\n" : "directory .\n",
                options);
    expect_completed(result);
    EXPECT_FALSE(cursor_visible_at_first_clear(result.output, c.hidden_at_start));
    EXPECT_TRUE(result.screen->cursor_visible());
    EXPECT_EQ(occurrences(result.output, HIDE_CURSOR), c.hides_sent);
    EXPECT_EQ(occurrences(result.output, SHOW_CURSOR), c.shows_sent);
    EXPECT_TRUE(result.terminal_modes_kept);
    EXPECT_EQ(result.screen->cursor_row(), 24);
    EXPECT_EQ(result.screen->cursor_column(), 1);
  }
}

// The installer asks the terminal nothing, and a command's queries are
// answered from its window: over a link of any delay no answer can come
// late, be echoed onto the screen or the user's command line, or be left
// in the input for the shell; the terminal's modes end as they began.
TEST_F(DisplayTest, TheTerminalIsAskedNothing) {
  source("ASK.BAT",
         "stty -echo -icanon min 0 time 5; printf '\\033[c\\033[6n\\033[?25$p'\n"
         "dd bs=1 count=26 2>/dev/null | od -An -c | tr -d ' \\n' > ANSWER\n");
  struct Case {
    int delay_ms;
    const char* manifest;
  };
  const Case cases[] = {
      {0, "directory .\n"},
      {1500, "directory .\n"},
      {1500, "file ASK.BAT ASK.BAT\nexecute ASK\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay_ms) + " ms late: " + c.manifest);
    ScratchDirectory product;
    target_ = product.path();
    RunOptions options;
    options.answer_delay_ms = c.delay_ms;
    RunResult result = install(c.manifest, options);
    expect_completed(result);
    for (const char* query : {"\x1b[c", "\x1b[6n", "$p", "\x1b[>c"}) {
      EXPECT_EQ(result.output.find(query), std::string::npos) << query;
    }
    EXPECT_EQ(result.after_exit, "");
    EXPECT_EQ(result.input_left, 0) << "nothing left for the shell";
    EXPECT_TRUE(result.terminal_modes_kept);
    EXPECT_EQ(result.screen->text(12, 1, 22), "Installation complete.");
    if (c.manifest[0] == 'f') {
      // Device attributes, the cursor's place in the window (row 1,
      // column 1) and the cursor shown.
      EXPECT_EQ(read_file(at("ANSWER")), "033[?62;22c033[1;1R033[?25;1$y");
    }
  }
}

// The lines of a process's /proc status.
std::vector<std::string> process_status(pid_t process) {
  std::istringstream status(read_file("/proc/" + std::to_string(process) + "/status"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(status, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Waits up to two seconds until the process's status has a line that
// holds: true when one did.
bool wait_for_status(pid_t process, const std::function<bool(const std::string&)>& holds) {
  for (int tries = 0; tries < 2000; tries++) {
    for (const std::string& line : process_status(process)) {
      if (holds(line)) {
        return true;
      }
    }
    usleep(1000);
  }
  return false;
}

bool wait_until_stopped(pid_t process) {
  return wait_for_status(process, [](const std::string& line) {
    return line.rfind("State:", 0) == 0 && line.find("(stopped)") != std::string::npos;
  });
}

bool wait_until_pending(pid_t process, int signal_number) {
  unsigned long long bit = 1ULL << (signal_number - 1);
  return wait_for_status(process, [bit](const std::string& line) {
    return (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) &&
           (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
  });
}

// Stopped while the screen is up, the installer shows the cursor, puts the
// terminal's modes back and dies of the signal, leaving its file to be run
// again.
TEST_F(DisplayTest, FatalSignalsRestoreTheTerminal) {
  struct Case {
    const char* what;
    int signal_number;
    const char* typed;  // a key on the terminal rather than kill(2)
  };
  const Case cases[] = {
      {"SIGTERM in a large entry", SIGTERM, nullptr},
      {"^C in a large entry", SIGINT, "\x03"},
      {"^\\ in a large entry", SIGQUIT, "\x1c"},
      {"SIGHUP in a large entry", SIGHUP, nullptr},
  };
  // Large enough that the copy is still under way when the harness sees the
  // first cell of the bar; the program is stopped while the signal is sent.
  make_zero_file(package_ / "BIG", 512 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory product;
    target_ = product.path();
    write_file(at("KEEP.TXT"), "kept\n");
    write_file(at("BIG.DAT"), "old\n");
    auto before = snapshot_tree(target_);
    RunOptions options;
    bool sent = false;
    options.on_output = [&](const std::string&, const TerminalScreen& screen, pid_t program,
                            int master) {
      if (bar_cells(screen) == 0 || sent) {
        return;
      }
      sent = true;
      kill(program, SIGSTOP);
      EXPECT_TRUE(wait_until_stopped(program));
      if (c.typed != nullptr) {
        ASSERT_EQ(write(master, c.typed, 1), 1);
        // The line discipline makes the key a signal in its own time.
        EXPECT_TRUE(wait_until_pending(program, c.signal_number));
      } else {
        kill(program, c.signal_number);
      }
      kill(program, SIGCONT);
    };
    RunResult result = install("directory .\nfile BIG.DAT BIG store\n", options);
    EXPECT_TRUE(sent);
    EXPECT_EQ(result.signal, c.signal_number);
    EXPECT_TRUE(result.screen->cursor_visible());
    EXPECT_TRUE(result.terminal_modes_kept);
    EXPECT_TRUE(file_exists(at("INSTALL.EXE")));
    // The user is told, once the terminal is back, and how to finish.
    size_t told = result.output.rfind(
        "INSTALL.EXE: Installation interrupted: every file in "
        "place is whole; run the installer again to finish");
    ASSERT_NE(told, std::string::npos) << result.output;
    EXPECT_GT(told, result.output.rfind("\x1b[?25h")) << "after the cursor is shown again";
    // Nothing changed, not even the entry being written: its new file is
    // gone and the old one whole.
    auto after = snapshot_tree(target_);
    after.erase("INSTALL.EXE");
    EXPECT_EQ(after, before);
    EXPECT_TRUE(read_file(at("BIG.DAT")) == "old\n");
  }
}

}  // namespace
