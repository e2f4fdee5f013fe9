// Opening and checking the installer's file; see own_file_check.h.
#include "installer/own_file_check.h"

#include <stdio.h>
#include <unistd.h>

#include "installer/driver.h"
#include "installer/format/listing.h"
#include "installer/json_report.h"
#include "platform/dos_own_file.h"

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

static int read_checked_file(void*, uint64_t offset, void* buffer, int count) {
  int got = dos_read_at(checked_handle, offset, buffer, count);
  if (checked_program != 0 && got > 0) {
    show_check_progress(
        __atomic_add_fetch(&checked_bytes, static_cast<uint64_t>(got), __ATOMIC_ACQ_REL));
  }
  return got;
}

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
  source.context = context;
  source.record_seen = record_seen;
  source.buffer = check_buffer;
  source.buffer_size = CHECK_BUFFER_SIZE;
  check_length = source.file_length;
  bool shown = output == REFUSALS_TOLD && check_length >= CHECK_SHOWN_FROM && isatty(STDERR_FILENO);
  checked_program = shown ? shown_own_path() : 0;
  check_script(source, check);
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
