// The installation driver and its copy loop; see driver.h.
#include "installer/driver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include "display/cursor.h"
#include "display/progress.h"
#include "installer/archive.h"
#include "installer/listing.h"
#include "installer/product_text.h"
#include "installer/record.h"
#include "installer/script_check.h"
#include "platform/console.h"
#include "platform/dos.h"

static const int LINE_BUFFER_SIZE = 80;
static const int STATUS_ROW = 25;
static const int COMMAND_ROW = 16;
static const int BLANKED_ROWS = 7;

static const unsigned char HORIZONTAL = 0xC4;
static const unsigned char VERTICAL = 0xB3;
static const unsigned char TOP_LEFT = 0xDA;
static const unsigned char TOP_RIGHT = 0xBF;
static const unsigned char BOTTOM_LEFT = 0xC0;
static const unsigned char BOTTOM_RIGHT = 0xD9;
static const unsigned char TRACK = 0xB1;

// Shared by the driver, its copy loop and the progress bar.
int archive_handle = -1;
static int output_handle = -1;
static int32_t remaining;

// The product's texts: the release's own unless the script carries others.
static ProductTexts texts;

static const int CHECK_BUFFER_SIZE = 64 * 1024;

static int read_own_file(void*, uint64_t offset, void* buffer, int count) {
  return dos_read_at(archive_handle, offset, buffer, count);
}

// A file that may not be run: one line on standard error, before anything
// is drawn or touched.
static bool quiet;

static void refuse(const char* problem, const char* advice) {
  if (!quiet) {
    fprintf(stderr, "%s: %s; nothing was changed: %s\n", dos_own_path(), problem, advice);
  }
}

// Checks the installer's own file before anything is done with it,
// telling record_seen (when set) of each record it walks, with context.
// Returns 0 when it may be run, else the exit status of the refusal; check
// holds the verdict.
static int check_own_file(uint64_t image_end, RecordSeen record_seen, void* context,
                          ScriptCheck* check) {
  static const char NEW_COPY[] = "get a new copy of the installer";
  if (image_end == 0) {
    refuse("the file opened is not the program that runs (started through the dynamic loader?)",
           "run the installer by its own name");
    return EXIT_NO_OWN_FILE;
  }
  static unsigned char check_buffer[CHECK_BUFFER_SIZE];
  ScriptSource source;
  source.image_end = image_end;
  source.file_length = static_cast<uint64_t>(dos_file_length(archive_handle));
  source.read_at = read_own_file;
  source.context = context;
  source.record_seen = record_seen;
  source.buffer = check_buffer;
  source.buffer_size = CHECK_BUFFER_SIZE;
  check_script(source, check);
  if (check->verdict != SCRIPT_INTACT && check->verdict != SCRIPT_UNCHECKED) {
    refuse(script_verdict_text(check->verdict), NEW_COPY);
    return EXIT_DAMAGED;
  }
  return 0;
}

// Opens the installer's file (installer, or the program's own when null)
// and checks it; 0 when it may be walked, else the exit status.
static int open_and_check(const char* installer, RecordSeen record_seen, void* context,
                          ScriptCheck* check) {
  uint64_t image_end;
  archive_handle =
      installer != 0 ? dos_open_archive(installer, &image_end) : dos_open_own_file(&image_end);
  if (archive_handle < 0) {
    if (installer != 0) {
      fprintf(stderr, "%s: cannot open it\n", installer);
    }
    return EXIT_NO_OWN_FILE;
  }
  return check_own_file(image_end, record_seen, context, check);
}

// The copy loop reads and writes chunk by chunk, refreshing the bar after
// each read; the platform layer moves the bytes themselves in large pieces
// aligned to the new file, so no buffer of the driver holds them.
static int read_chunk(int chunk_size) {
  int request = remaining < chunk_size ? remaining : chunk_size;
  if (request < 0) {
    request = 0;
  }
  remaining -= request;
  int obtained = dos_read_to_copy(archive_handle, request);
  refresh_progress();
  return obtained;
}

static void write_chunk(int count) {
  dos_write_copied(output_handle, count);
}

static void copy_entry() {
  int obtained;
  do {
    obtained = read_chunk(COPY_CHUNK);
    write_chunk(obtained);
  } while (obtained == COPY_CHUNK);
}

// An 80-character frame line: left corner, 78 times the fill, right corner.
static void draw_box_line(unsigned char left, unsigned char fill, unsigned char right) {
  char text[SCREEN_COLUMNS];
  memset(text, fill, sizeof text);
  text[0] = static_cast<char>(left);
  text[SCREEN_COLUMNS - 1] = static_cast<char>(right);
  console_write(text, sizeof text);
}

static void draw_frame() {
  static const char SCALE[] =
      "\xB3 0%                                  50%                                 100% \xB3";
  static const char TITLE[] = "SOFTWARE INSTALLATION";
  char rule[SCREEN_COLUMNS];
  memset(rule, HORIZONTAL, sizeof rule);

  console_printf("%s\r\n%s\r\n", texts.banner, texts.copyright);
  console_write(rule, sizeof rule);
  console_move(1, 24);
  console_write(rule, sizeof rule);
  console_move(30, 9);
  console_write(TITLE, sizeof TITLE - 1);
  console_move(1, 12);
  draw_box_line(TOP_LEFT, HORIZONTAL, TOP_RIGHT);
  console_write(SCALE, sizeof SCALE - 1);
  draw_box_line(VERTICAL, ' ', VERTICAL);
  draw_box_line(VERTICAL, ' ', VERTICAL);
  draw_box_line(BOTTOM_LEFT, HORIZONTAL, BOTTOM_RIGHT);
  char track[SCREEN_COLUMNS - 4];
  memset(track, TRACK, sizeof track);
  console_move(3, 14);
  console_write(track, sizeof track);
}

static void show_status(const char* message) {
  console_move(1, STATUS_ROW);
  console_printf("%-78.78s", message);
}

static void note_command(const InstallRecord& record, int status);

static void run_command(const InstallRecord& record, char* line) {
  snprintf(line, LINE_BUFFER_SIZE + 1, "Executing: %s", record.name);
  show_status(line);
  console_move(1, COMMAND_ROW);
  snprintf(line, LINE_BUFFER_SIZE + 1, "%s", record.name);
  note_command(record, dos_run_command(line));
  char blanks[SCREEN_COLUMNS * BLANKED_ROWS];
  memset(blanks, ' ', sizeof blanks);
  console_move(1, COMMAND_ROW + 1);
  console_write(blanks, sizeof blanks);
}

// What a walk did, for the summary of an extraction.
struct WalkCounts {
  int directories;
  int files;
  int stamps;
  int commands_not_run;
  int deletions_not_done;
};
static WalkCounts counts;

// What could not be done: file entries that could not be placed whole,
// deletions and stamps of existing files that failed, and required
// commands that failed; the first few as a line of text each, with the
// path as the user sees it on Linux and the reason. Commands that failed
// without being required are told too, but are no failure.
static const int REPORTED_FAILURES = 20;
static const int REPORT_LINE_SIZE = 2 * QUOTED_NAME_SIZE + 80;
static int failures;
static char failed[REPORTED_FAILURES][REPORT_LINE_SIZE];
static int commands_failed;
static char command_reports[REPORTED_FAILURES][REPORT_LINE_SIZE];
// The installer's own file ended before its script did while it ran.
static bool script_cut_short;

// A DOS path as the user sees it on Linux, quoted where it holds control
// or other bytes that must not reach a terminal raw.
static void show_path(const char* dos_path, char* shown, size_t size) {
  char path[LINE_BUFFER_SIZE + 1];
  snprintf(path, sizeof path, "%s", strncmp(dos_path, ".\\", 2) == 0 ? dos_path + 2 : dos_path);
  for (char* at = path; *at != '\0'; at++) {
    if (*at == '\\') {
      *at = '/';
    }
  }
  quote_name_into(path, shown, size);
}

static void note_failure(const char* action, const char* dos_path, int error) {
  if (failures < REPORTED_FAILURES) {
    char shown[2 * QUOTED_NAME_SIZE];
    show_path(dos_path, shown, sizeof shown);
    snprintf(failed[failures], sizeof failed[0], "could not %s %s: %s", action, shown,
             error == EPERM ? "the name leads outside the directory" : strerror(error));
  }
  failures++;
}

// How a command that did not succeed ended, from its wait status; false
// when it succeeded.
static bool command_failure(int status, char* how, size_t size) {
  if (status == -1) {
    snprintf(how, size, "could not be started: %s", strerror(errno));
  } else if (WIFSIGNALED(status)) {
    snprintf(how, size, "was ended by signal %d", WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) {
    return false;
  } else if (WEXITSTATUS(status) == 127) {
    snprintf(how, size, "was not found (status 127)");
  } else if (WEXITSTATUS(status) == 126) {
    snprintf(how, size, "could not be run (status 126)");
  } else {
    snprintf(how, size, "exited with status %d", WEXITSTATUS(status));
  }
  return true;
}

static void note_command(const InstallRecord& record, int status) {
  char how[80];
  if (!command_failure(status, how, sizeof how)) {
    return;
  }
  char shown[QUOTED_NAME_SIZE];
  quote_name_into(record.name, shown, sizeof shown);
  bool required = (record.reserved & EXECUTE_REQUIRED) != 0;
  if (required) {
    if (failures < REPORTED_FAILURES) {
      snprintf(failed[failures], sizeof failed[0], "the required command %s %s", shown, how);
    }
    failures++;
  } else {
    if (commands_failed < REPORTED_FAILURES) {
      snprintf(command_reports[commands_failed], sizeof command_reports[0], "%s: %s", shown, how);
    }
    commands_failed++;
  }
}

// Everything that went wrong, the file cut short included.
static int failure_count() {
  return failures + (script_cut_short ? 1 : 0);
}

static void report_failures() {
  for (int i = 0; i < commands_failed && i < REPORTED_FAILURES; i++) {
    fprintf(stderr, "%s: %s\n", dos_own_path(), command_reports[i]);
  }
  if (script_cut_short) {
    fprintf(stderr, "%s: its file ended before its script did while it ran\n", dos_own_path());
  }
  for (int i = 0; i < failures && i < REPORTED_FAILURES; i++) {
    fprintf(stderr, "%s: %s\n", dos_own_path(), failed[i]);
  }
  if (failures > REPORTED_FAILURES) {
    fprintf(stderr, "%s: and %d more\n", dos_own_path(), failures - REPORTED_FAILURES);
  }
}

// Stamps an entry's new file and puts it in place once its data is
// written; open_error is why it could not be made, when it could not. A
// failure is told with its reason.
static void place_entry(int handle, int open_error, const char* path, const InstallRecord& record) {
  bool stamped = dos_set_stamp(handle, record.dos_time, record.dos_date) != -1;
  int error = handle < 0 ? open_error : stamped ? 0 : errno;
  if (!dos_place_replacement(handle, record.length > 0 ? record.length : 0)) {
    note_failure("write", path, handle >= 0 ? errno : error);
  } else if (!stamped) {
    note_failure("stamp", path, error);
  } else {
    counts.files++;
  }
}

// A file a writer thread could not place.
static void writer_failed(const char* path, int error) {
  note_failure("write", path, error);
  counts.files--;
}

static void unpack_file(const InstallRecord& record, const char* destination, bool replace_mode,
                        char* line) {
  snprintf(line, LINE_BUFFER_SIZE + 1, "Unpacking: %s", record.name);
  show_status(line);
  snprintf(line, LINE_BUFFER_SIZE + 1, "%s\\%s", destination, record.name);
  // A file kept in preserve mode loses its read-only attribute; a replaced
  // one is a new file with the old one's modes and the write bit.
  if (!replace_mode && dos_existing_length(line) > 0) {
    dos_clear_attributes(line);
    pass_over_entry(archive_handle, record.length);
    refresh_progress();
    return;
  }
  int mode = (record.reserved & FILE_MODE_GIVEN) != 0 ? record.reserved & FILE_MODE_BITS : -1;
  // A small entry is read here, chunk by chunk as the copy loop reads, and
  // handed to a writer thread when its name is new.
  if (replace_mode && record.length >= 0 && record.length <= DOS_WRITER_MAX_LENGTH) {
    static char data[DOS_WRITER_MAX_LENGTH];
    int got = 0;
    int obtained;
    do {
      int part = record.length - got < COPY_CHUNK ? record.length - got : COPY_CHUNK;
      obtained = part > 0 ? dos_read(archive_handle, data + got, part) : 0;
      got += obtained > 0 ? obtained : 0;
      refresh_progress();
    } while (obtained > 0 && got < record.length);
    if (got == record.length &&
        dos_write_new_file(line, mode, data, got, record.dos_time, record.dos_date)) {
      counts.files++;
      return;
    }
    // Not taken: written the usual way (short data, if the installer's
    // file ended early, makes it fail).
    int handle = dos_open_replacement(line, mode);
    int open_error = errno;
    dos_write(handle, data, got);
    place_entry(handle, open_error, line, record);
    return;
  }
  // Written into a new file and renamed over the target only when whole.
  output_handle = dos_open_replacement(line, mode);
  int open_error = errno;
  remaining = record.length;
  copy_entry();
  place_entry(output_handle, open_error, line, record);
  output_handle = -1;
}

// A stamp of a missing file makes it, empty; failing to stamp a file that
// exists is a failure of the run.
static void stamp_file(const InstallRecord& record, const char* destination, char* line) {
  snprintf(line, LINE_BUFFER_SIZE + 1, "%s\\%s", destination, record.name);
  bool existed = dos_exists(line);
  dos_clear_attributes(line);
  int handle = dos_open_write(line);
  int result = handle >= 0 ? dos_set_stamp(handle, record.dos_time, record.dos_date) : -1;
  int error = errno;
  dos_close(handle);
  if (result == -1 && existed) {
    note_failure("stamp", line, error);
  } else {
    counts.stamps++;
  }
}

// A delete of a missing file is no failure; one of a file that stays is.
static void delete_file(const InstallRecord& record) {
  dos_clear_attributes(record.name);
  if (dos_delete(record.name) != 0 && dos_exists(record.name)) {
    note_failure("delete", record.name, errno);
  }
}

// The end of the run. With every file in place the installer deletes
// itself and says how to start the product; otherwise it says how many
// files are missing, names them on standard error and keeps its own file,
// to be run again once the cause is mended.
static void complete(char* line) {
  dos_close(archive_handle);
  archive_handle = -1;
  if (failure_count() == 0) {
    dos_delete_own_file();
  }
  console_clear();
  console_move(1, 12);
  if (failure_count() == 0) {
    snprintf(line, LINE_BUFFER_SIZE + 1, "Installation complete. Type %s <\xC4\xD9 to start.",
             texts.start);
    console_write_stdout(line);
  } else {
    snprintf(line, LINE_BUFFER_SIZE + 1, "Installation incomplete: %d file%s could not be written.",
             failure_count(), failure_count() == 1 ? "" : "s");
    console_write_stdout(line);
  }
  console_move(1, 24);
  restore_cursor();
  console_suspend();
  report_failures();
}

// Acts on every record of the script, from the archive's position on. An
// extraction acts as a first installation would and passes over commands
// and deletions.
static void walk_script(bool existing_installation, bool extracting) {
  dos_on_writer_failure(writer_failed);
  char line[LINE_BUFFER_SIZE + 1];
  // The destination starts as the current directory, so that a file before
  // any directory record lands there.
  char destination[NAME_FIELD_SIZE + 1] = ".";
  bool replace_mode = true;
  InstallRecord record;
  while (read_next_record(archive_handle, &record)) {
    bool skip_section = !replace_mode && existing_installation;
    switch (record.type) {
      case REC_DIRECTORY:
        if (!skip_section) {
          snprintf(line, sizeof line, "Creating directory: %s", record.name);
          show_status(line);
          dos_make_directory(record.name);
          snprintf(destination, sizeof destination, "%s", record.name);
          counts.directories++;
        } else {
          refresh_progress();
        }
        break;
      case REC_PRESERVE:
        replace_mode = false;
        break;
      case REC_REPLACE:
        replace_mode = true;
        break;
      case REC_DELETE:
        if (extracting) {
          counts.deletions_not_done++;
          break;
        }
        delete_file(record);
        break;
      case REC_FILE:
        if (skip_section) {
          pass_over_entry(archive_handle, record.length);
          refresh_progress();
        } else {
          unpack_file(record, destination, replace_mode, line);
        }
        break;
      case REC_EXECUTE:
        if (extracting) {
          counts.commands_not_run++;
          break;
        }
        run_command(record, line);
        break;
      case REC_STAMP:
        if (!skip_section) {
          stamp_file(record, destination, line);
        }
        break;
      default:
        break;
    }
  }
  dos_finish_writes();
  // The check walked the script up to the trailer: a record that could not
  // be read before it means the file was cut while the installer ran, and
  // the records behind were never acted on.
  if (dos_position(archive_handle) < dos_file_length(archive_handle) - TRAILER_SIZE) {
    script_cut_short = true;
  }
}

// Without the lock nothing is done: another installation could run beside
// this one unseen.
static bool take_lock() {
  if (dos_lock_directory()) {
    return true;
  }
  if (errno == EWOULDBLOCK) {
    refuse("another installation is running in this directory", "try again when it has ended");
  } else {
    char problem[LINE_BUFFER_SIZE + 1];
    snprintf(problem, sizeof problem, "this directory cannot be locked against a second run (%s)",
             strerror(errno));
    refuse(problem, "make it readable, then run the installer again");
  }
  return false;
}

// Told of each record the file check walks: the product's texts are taken
// from it before anything is drawn.
static void take_text(void*, uint64_t, const InstallRecord& record) {
  take_product_text(record, &texts);
}

int run_installation() {
  char line[LINE_BUFFER_SIZE + 1];
  dos_prepare_process();
  default_product_texts(&texts);
  ScriptCheck check;
  int refusal = open_and_check(0, take_text, 0, &check);
  if (refusal != 0) {
    return refusal;
  }
  // The marker (CONFIG.DAT unless the script names another) tells an
  // existing installation; it is only opened, never read.
  int probe = dos_open_read(texts.marker);
  bool existing_installation = probe >= 0;
  dos_close(probe);
  if (!take_lock()) {
    return EXIT_BUSY;
  }
  console_open();
  hide_cursor();
  console_clear();
  draw_frame();
  locate_script(archive_handle);
  walk_script(existing_installation, false);
  complete(line);
  return failure_count() == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}

const char* carried_release() {
  static char release[BANNER_MAX_LENGTH + 1];
  default_product_texts(&texts);
  ScriptCheck check;
  quiet = true;
  bool readable = open_and_check(0, take_text, 0, &check) == 0;
  quiet = false;
  dos_close(archive_handle);
  archive_handle = -1;
  if (!readable) {
    return "a release it cannot read (see --verify)";
  }
  const char* banner = texts.banner + strspn(texts.banner, " ");
  snprintf(release, sizeof release, "%s", banner);
  return release;
}

int run_extraction(const char* installer, const char* directory) {
  dos_prepare_process();
  ScriptCheck check;
  int refusal = open_and_check(installer, 0, 0, &check);
  if (refusal != 0) {
    return refusal;
  }
  if (dos_enter_directory(directory) != 0) {
    fprintf(stderr, "%s: cannot make or enter %s: %s; nothing was written\n", dos_own_path(),
            directory, strerror(errno));
    return EXIT_INCOMPLETE;
  }
  if (!take_lock()) {
    return EXIT_BUSY;
  }
  locate_script(archive_handle);
  walk_script(false, true);
  dos_close(archive_handle);
  archive_handle = -1;
  printf(
      "%s: %d files, %d directory records and %d stamps written into %s; %d commands not run, "
      "%d deletions not done\n",
      dos_own_path(), counts.files, counts.directories, counts.stamps, directory,
      counts.commands_not_run, counts.deletions_not_done);
  fflush(stdout);
  report_failures();
  return failure_count() == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}

static void print_listing_line(void* index, uint64_t offset, const InstallRecord& record) {
  char line[LISTING_LINE_SIZE];
  int* seen = static_cast<int*>(index);
  if (*seen == 0) {
    format_listing_heading(line, sizeof line);
    fputs(line, stdout);
  }
  format_listing_line(++*seen, offset, record, line, sizeof line);
  fputs(line, stdout);
}

int run_listing() {
  ScriptCheck check;
  int index = 0;
  int refusal = open_and_check(0, print_listing_line, &index, &check);
  fflush(stdout);
  if (refusal != 0) {
    return refusal;
  }
  char line[LISTING_LINE_SIZE];
  format_listing_verdict(check, line, sizeof line);
  fputs(line, stdout);
  return EXIT_COMPLETE;
}

int run_verification() {
  ScriptCheck check;
  int refusal = open_and_check(0, 0, 0, &check);
  if (refusal != 0) {
    return refusal;
  }
  char line[LISTING_LINE_SIZE];
  format_listing_verdict(check, line, sizeof line);
  printf("%s: %s", dos_own_path(), line);
  return EXIT_COMPLETE;
}
