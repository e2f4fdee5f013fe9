// Opening and checking the installer's file; see own_file_check.h.
#include "installer/own_file_check.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "installer/driver.h"
#include "installer/format/listing.h"
#include "installer/json_report.h"
#include "platform/dos_own_file.h"

// Opens the installer's own file, or one the caller names, and has check_script judge it, turning
// the outcome into 0 or an exit status. open_and_check gathers the handle, the image's end, a
// static buffer and the callbacks into a ScriptSource. The read callback ignores its context and
// finds the file through checked_handle, so that must be set before check_script runs.
static const int CHECK_BUFFER_SIZE = 64 * 1024;

// The file being checked, for the check's reads.
static int checked_handle = -1;

// The check of a large file (on a slow medium, seconds) shows how far it
// has come on standard error, when that is a terminal, as one line written
// over in place: "PROGRAM: checking its file, N%", taken away once the
// check has ended. The check's threads read in parallel: each percent is
// written once, by the thread that reached it first.
static const uint64_t CHECK_SHOWN_FROM = 64 << 20;
static const char* checked_program;  // null: nothing is shown
static uint64_t check_length;
static uint64_t checked_bytes;
static int shown_percent = -1;

static void show_check_progress(uint64_t done) {
  // The walk's reads of the records count too, so the sum can pass the
  // length before the check ends.
  int percent = done < check_length ? static_cast<int>(done * 100 / check_length) : 99;
  int before = __atomic_load_n(&shown_percent, __ATOMIC_ACQUIRE);
  if (percent <= before || !__atomic_compare_exchange_n(&shown_percent, &before, percent, false,
                                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return;
  }
  char line[QUOTED_PATH_SIZE + 40];
  int length =
      snprintf(line, sizeof line, "\r%s: checking its file, %d%%", checked_program, percent);
  ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(length));
  (void)written;
}

static void count_checked(int count) {
  if (checked_program != 0 && count > 0) {
    show_check_progress(
        __atomic_add_fetch(&checked_bytes, static_cast<uint64_t>(count), __ATOMIC_ACQ_REL));
  }
}

static int read_checked_file(void*, uint64_t offset, void* buffer, int count) {
  int got = dos_read_at(checked_handle, offset, buffer, count);
  count_checked(got);
  return got;
}

// The file mapped for the checksum, which then reads the page cache in
// place instead of copying it (0.16 s of processor time for 2 GiB through
// pread); null where it cannot be mapped.
static const unsigned char* checked_mapping;

// The pages a thread of the check has passed are let go of window by
// window (the page cache keeps them), so that the process holds a few
// windows of the file at a time, not all of it; a page touched again is
// mapped again. Each thread reads its part forward: what it let go of
// lies behind it.
static const uint64_t MAPPED_WINDOW = 4 << 20;
static __thread uint64_t let_go_from;
static __thread bool letting_go;

static const unsigned char* view_checked_file(void*, uint64_t offset, int count) {
  count_checked(count);
  uint64_t window = offset / MAPPED_WINDOW * MAPPED_WINDOW;
  if (!letting_go || offset < let_go_from) {
    letting_go = true;
    let_go_from = window;
  } else if (window > let_go_from) {
    madvise(const_cast<unsigned char*>(checked_mapping) + let_go_from, window - let_go_from,
            MADV_DONTNEED);
    let_go_from = window;
  }
  return checked_mapping + offset;
}

// A file cut short while it is mapped faults (SIGBUS) where its pages
// were: the check then ends the program with its refusal, composed
// beforehand, as a pread would have found the file cut short. Nothing has
// been done yet.
static char bus_refusal[QUOTED_PATH_SIZE + 128];
static int bus_refusal_length;
static int cut_short_status = EXIT_DAMAGED;

void set_cut_short_status(int status) {
  cut_short_status = status;
}

static void refuse_on_bus_error(int) {
  // The check's threads may fault at once: the first tells it.
  static int told;
  if (__atomic_exchange_n(&told, 1, __ATOMIC_ACQ_REL) == 0) {
    ssize_t written = write(STDERR_FILENO, bus_refusal, static_cast<size_t>(bus_refusal_length));
    (void)written;
    _exit(cut_short_status);
  }
  for (;;) {
    pause();
  }
}

// Maps the file for the check, its refusal on a fault composed; 0 (and
// checked_mapping null) where it cannot be mapped.
static void* map_for_check(int handle, uint64_t length, RefusalOutput output, bool progress_shown,
                           const char* advice) {
  void* mapped = mmap(0, length, PROT_READ, MAP_SHARED, handle, 0);
  checked_mapping = mapped != MAP_FAILED ? static_cast<const unsigned char*>(mapped) : 0;
  bus_refusal_length =
      output != REFUSALS_TOLD
          ? 0
          : snprintf(bus_refusal, sizeof bus_refusal,
                     "%s%s: its file was cut short while it was checked; nothing was changed: %s\n",
                     progress_shown ? "\r\x1b[K" : "", shown_own_path(), advice);
  return mapped;
}

// The result points into a static buffer that the next call fills again.
const char* shown_own_path() {
  static char shown[QUOTED_PATH_SIZE];
  quote_name_into(dos_own_path(), shown, sizeof shown);
  return shown;
}

void tell_refusal(const char* problem, const char* advice) {
  json_report_refusal(problem);
  fprintf(stderr, "%s: %s; nothing was changed: %s\n", shown_own_path(), problem, advice);
}

int open_and_check(const char* installer, RefusalOutput output, RecordSeen record_seen,
                   void* context, ScriptCheck* check, int* handle) {
  static const char NEW_COPY[] = "get a new copy of the installer";
  uint64_t image_end;
  *handle =
      installer != 0 ? dos_open_archive(installer, &image_end) : dos_open_own_file(&image_end);
  if (*handle < 0) {
    if (installer != 0) {
      static char shown[QUOTED_PATH_SIZE];
      quote_name_into(installer, shown, sizeof shown);
      fprintf(stderr, "%s: cannot open it\n", shown);
    }
    return EXIT_NO_OWN_FILE;
  }
  if (image_end == 0) {
    if (output == REFUSALS_TOLD) {
      tell_refusal(
          "the file opened is not the program that runs (started through the dynamic loader?)",
          "run the installer by its own name");
    }
    return EXIT_NO_OWN_FILE;
  }
  static unsigned char check_buffer[CHECK_BUFFER_SIZE];
  checked_handle = *handle;
  ScriptSource source;
  source.image_end = image_end;
  source.file_length = static_cast<uint64_t>(dos_file_length(*handle));
  source.read_at = read_checked_file;
  check_length = source.file_length;
  checked_bytes = 0;
  shown_percent = -1;
  bool shown = output == REFUSALS_TOLD && check_length >= CHECK_SHOWN_FROM && isatty(STDERR_FILENO);
  checked_program = shown ? shown_own_path() : 0;
  void* mapped = map_for_check(*handle, source.file_length, output, shown, NEW_COPY);
  source.view_at = checked_mapping != 0 ? view_checked_file : 0;
  struct sigaction before;
  sigaction(SIGBUS, 0, &before);
  if (checked_mapping != 0) {
    struct sigaction refusal;
    memset(&refusal, 0, sizeof refusal);
    refusal.sa_handler = refuse_on_bus_error;
    sigaction(SIGBUS, &refusal, 0);
  }
  source.context = context;
  source.record_seen = record_seen;
  source.buffer = check_buffer;
  source.buffer_size = CHECK_BUFFER_SIZE;
  check_script(source, check);
  if (checked_mapping != 0) {
    munmap(mapped, source.file_length);
    checked_mapping = 0;
  }
  sigaction(SIGBUS, &before, 0);
  if (checked_program != 0) {
    checked_program = 0;
    static const char TAKE_THE_LINE_AWAY[] = "\r\x1b[K";
    ssize_t written = write(STDERR_FILENO, TAKE_THE_LINE_AWAY, sizeof TAKE_THE_LINE_AWAY - 1);
    (void)written;
  }
  if (check->verdict != SCRIPT_INTACT && check->verdict != SCRIPT_UNCHECKED) {
    if (output == REFUSALS_TOLD) {
      tell_refusal(script_verdict_text(check->verdict), NEW_COPY);
    }
    return EXIT_DAMAGED;
  }
  return 0;
}
