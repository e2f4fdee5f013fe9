// Opening and checking the installer's file; see own_file_check.h.
#include "installer/own_file_check.h"

#include <stdio.h>

#include "installer/driver.h"
#include "installer/format/listing.h"
#include "installer/json_report.h"
#include "platform/dos_own_file.h"

static const int CHECK_BUFFER_SIZE = 64 * 1024;

// The file being checked, for the check's reads.
static int checked_handle = -1;

static int read_checked_file(void*, uint64_t offset, void* buffer, int count) {
  return dos_read_at(checked_handle, offset, buffer, count);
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
  check_script(source, check);
  if (check->verdict != SCRIPT_INTACT && check->verdict != SCRIPT_UNCHECKED) {
    if (output == REFUSALS_TOLD) {
      tell_refusal(script_verdict_text(check->verdict), NEW_COPY);
    }
    return EXIT_DAMAGED;
  }
  return 0;
}
