// The installation driver and its copy loop; see driver.h. A run: check
// the installer's own file, probe for an existing installation, lock the
// directory, draw the frame, walk the script acting on every record, end.
#include "installer/driver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "display/cursor.h"
#include "display/installation_screen.h"
#include "display/progress.h"
#include "installer/entry_decoder.h"
#include "installer/format/entry_attributes.h"
#include "installer/format/listing.h"
#include "installer/format/product_text.h"
#include "installer/format/record.h"
#include "installer/own_file_check.h"
#include "installer/run_report.h"
#include "installer/script_reader.h"
#include "platform/console.h"
#include "platform/decoding.h"
#include "platform/dos_own_file.h"
#include "platform/dos_paths.h"
#include "platform/dos_process.h"
#include "platform/dos_replacement.h"
#include "platform/writer_pool.h"

static const int LINE_BUFFER_SIZE = 80;
// A destination and a name joined, each of them a path of up to 4,095
// bytes.
static const int PATH_BUFFER_SIZE = 2 * (LONG_TEXT_MAX_LENGTH + 1);

// How the script is walked: an installation, in a directory with or
// without the product already there, or an extraction, which acts as a
// first installation would and passes over commands and deletions.
enum WalkMode { WALK_FIRST_INSTALLATION, WALK_OVER_EXISTING_INSTALLATION, WALK_EXTRACTION };

// What the walk did, for the summary of an extraction.
struct WalkCounts {
  int directories;
  int files;
  int stamps;
  int links;
  int commands_not_run;
  int deletions_not_done;
};

// The small files of a group: its leader's frame decoded whole, each file
// of the group taking its bytes in turn. size is -1 when the frame did not
// decode: then every file of the group fails, told with error. On the
// writers the frame decodes beside the walk, and size is what it should
// decode to.
struct DecodedGroup {
  int64_t size;
  int64_t taken;
  int error;
  bool on_writers;
};

// One run's state, made by run_installation or run_extraction and handed
// to every routine of the walk. Rule: the main thread's alone; the writer
// threads reach it only through the handlers the platform layer calls on
// this thread (a failure told at collection, the bar while it waits).
struct Run {
  WalkMode mode;
  // The installer's own file, open from start to end; the new file of the
  // entry being copied, within one record; what of that entry's data the
  // copy loop has still to ask for.
  int archive;
  int output;
  int64_t remaining;
  ScriptWalk walk;
  bool replace_mode;
  char destination[LONG_TEXT_MAX_LENGTH + 1];
  // Where a status, a joined path or a command line is composed.
  char line[PATH_BUFFER_SIZE];
  // What the signal handler says if the run is interrupted.
  char interrupted[QUOTED_PATH_SIZE + 128];
  // The product's texts: the release's own unless the script carries
  // others.
  ProductTexts texts;
  RunReport report;
  WalkCounts counts;
  DecodedGroup group;
  char group_data[ENCODED_FRAME_SIZE];
  char small_file[WRITER_MAX_LENGTH];
  char stored[COPY_CHUNK];
};

// The process runs one installation or one extraction: only the two entry
// points below name this, and they hand it on. It starts zeroed, as a
// static, and its buffers are never cleared, so that their pages are only
// touched when used.
static Run the_run;

static void begin_run(Run* run, WalkMode mode) {
  run->mode = mode;
  run->archive = -1;
  run->output = -1;
  run->replace_mode = true;
  // The destination starts as the current directory, so that a file before
  // any directory record lands there.
  snprintf(run->destination, sizeof run->destination, ".");
  default_product_texts(&run->texts);
}

// A failure found on this thread, told after those of the files handed to
// the writer threads before it, so that the report follows the script.
static void note_failure_in_order(Run* run, FailureKind kind, const char* path, int error) {
  finish_writes();
  note_failure(&run->report, kind, path, error);
}

// The bar follows what of the installer's own file is read and written:
// a large file a writer thread copies counts as it is written.
static void show_progress(Run* run) {
  refresh_progress(written_position(run->archive), dos_file_length(run->archive));
}

static void progress_shown(void* run) {
  show_progress(static_cast<Run*>(run));
}

// Moves behind an entry's data without reading it, and shows it on the bar.
static void pass_over(Run* run, const ScriptEntry& entry) {
  pass_over_data(run->archive, entry);
  show_progress(run);
}

// The copy loop reads and writes chunk by chunk, refreshing the bar after
// each read; the platform layer moves the bytes themselves in large pieces
// aligned to the new file, so no buffer of the driver holds them.
static int read_chunk(Run* run, int chunk_size) {
  int request = run->remaining < chunk_size ? static_cast<int>(run->remaining) : chunk_size;
  if (request < 0) {
    request = 0;
  }
  run->remaining -= request;
  int obtained = dos_read_to_copy(run->archive, request);
  show_progress(run);
  return obtained;
}

static void write_chunk(Run* run, int count) {
  dos_write_copied(run->output, count);
}

static void copy_entry(Run* run) {
  int obtained;
  do {
    obtained = read_chunk(run, COPY_CHUNK);
    write_chunk(run, obtained);
  } while (obtained == COPY_CHUNK);
}

static void run_command(Run* run, const ScriptEntry& entry) {
  show_status(STATUS_EXECUTING, entry.name);
  begin_command_output();
  snprintf(run->line, sizeof run->line, "%s", entry.name);
  DosProgramLookup lookup;
  int status = dos_run_command(run->line, &lookup);
  note_command(&run->report, entry.name, record_execute_required(entry.record), status, lookup);
  end_command_output();
}

// Joins the destination and an entry's name into the line: with '\'
// between DOS names, as the release did, '/' between Linux names (a DOS
// destination's separators then become '/' too). An absolute name is not
// joined, so that it is refused as such rather than taken for a name
// inside the destination.
static const char* join_path(Run* run, const ScriptEntry& entry) {
  bool dos_names = dos_name_style() == DOS_NAMES;
  if (entry.name[0] == '/' || (dos_names && entry.name[0] == '\\')) {
    snprintf(run->line, sizeof run->line, "%s", entry.name);
    return run->line;
  }
  if (dos_names) {
    snprintf(run->line, sizeof run->line, "%s\\%s", run->destination, entry.name);
    return run->line;
  }
  snprintf(run->line, sizeof run->line, "%s/%s", run->destination, entry.name);
  for (char* at = run->line; *at != '\0' && !run->report.linux_names; at++) {
    if (*at == '\\') {
      *at = '/';
    }
  }
  return run->line;
}

// Stamps an entry's new file and puts it in place once its data is
// written; open_error is why it could not be made, when it could not. A
// failure is told with its reason.
static void place_entry(Run* run, int open_error, const char* path, const ScriptEntry& entry) {
  int handle = run->output;
  const InstallRecord& record = entry.record;
  bool stamped = dos_set_stamp(handle, record.dos_time, record.dos_date) != -1;
  int error = handle < 0 ? open_error : stamped ? 0 : errno;
  int64_t length = entry.encoded ? entry.decoded_length : entry.length;
  if (!dos_place_replacement(handle, length > 0 ? length : 0)) {
    note_failure_in_order(run, FAILED_FILE, path, handle >= 0 ? errno : error);
  } else if (!stamped) {
    note_failure_in_order(run, FAILED_STAMP, path, error);
  } else {
    run->counts.files++;
  }
  run->output = -1;
}

// A small file written whole that could not be placed or stamped: told as
// place_entry tells it.
static void writer_failed(void* context, const char* path, FileFailure failure, int error) {
  Run* run = static_cast<Run*>(context);
  note_failure(&run->report, failure == STAMP_FAILED ? FAILED_STAMP : FAILED_FILE, path, error);
  run->counts.files--;
}

// A small entry is read here, chunk by chunk as the copy loop reads, and
// written whole by the platform layer (on a writer thread where it can).
// An entry cut short by the end of the installer's file is not written.
static void unpack_small_file(Run* run, const ScriptEntry& entry, const char* path, int mode) {
  int length = static_cast<int>(entry.length);
  int got = 0;
  int obtained;
  do {
    int part = length - got < COPY_CHUNK ? length - got : COPY_CHUNK;
    obtained = part > 0 ? dos_read(run->archive, run->small_file + got, part) : 0;
    got += obtained > 0 ? obtained : 0;
    show_progress(run);
  } while (obtained > 0 && got < length);
  if (got != length) {
    note_failure_in_order(run, FAILED_FILE, path, EIO);
    return;
  }
  run->counts.files++;
  write_whole_file(path, mode, run->small_file, got, entry.record.dos_time, entry.record.dos_date);
}

// The prefix an encoded entry's frames decode with, where it has one.
static DecodingPrefix prefix_of(const Run* run, const ScriptEntry& entry) {
  if (entry.prefix_length == 0) {
    return NO_PREFIX;
  }
  return {static_cast<int64_t>(run->walk.script_start) + entry.prefix_offset, entry.prefix_size,
          entry.prefix_length};
}

static bool to_new_file(void* run, const void* bytes, int count) {
  dos_write(static_cast<Run*>(run)->output, bytes, count);
  return true;
}

// The stored bytes of the entry here, read in turn from the read
// position as the copy loop reads them, the bar drawn after each piece.
static int read_stored(void* context, int64_t, void* buffer, int count) {
  Run* run = static_cast<Run*>(context);
  int obtained = dos_read(run->archive, buffer, count);
  show_progress(run);
  return obtained;
}

// Decodes length stored bytes from the read position into decoded_length
// bytes, with prefix, into output; 0, or why not (as copy_stored_bytes
// tells it).
static int decode_here(Run* run, int64_t length, int64_t decoded_length,
                       const DecodingPrefix& prefix, bool (*output)(void*, const void*, int)) {
  StoredCopy copy;
  copy.read = read_stored;
  copy.reader = run;
  copy.offset = dos_position(run->archive);
  copy.length = length;
  copy.buffer = run->stored;
  copy.buffer_size = sizeof run->stored;
  copy.decoded_length = decoded_length;
  copy.prefix = prefix;
  copy.prefix_handle = run->archive;
  copy.slot = MAIN_THREAD_SLOT;
  copy.output = output;
  copy.sink = run;
  copy.output_error = 0;
  copy.done = 0;
  return copy_stored_bytes(copy);
}

// An encoded entry is decoded into its new file; one that does not decode
// to exactly its length fails, as does any where this installer has no
// decoder, and the old file stays whole.
static void unpack_encoded_file(Run* run, const ScriptEntry& entry, const char* path, int mode) {
  run->output = dos_open_replacement(path, mode);
  int open_error = errno;
  if (run->output >= 0) {
    int error =
        decode_here(run, entry.length, entry.decoded_length, prefix_of(run, entry), to_new_file);
    if (error != 0) {
      dos_fail_replacement(run->output, error);
    }
  }
  place_entry(run, open_error, path, entry);
}

static bool to_group(void* context, const void* bytes, int count) {
  Run* run = static_cast<Run*>(context);
  memcpy(run->group_data + run->group.size, bytes, static_cast<size_t>(count));
  run->group.size += count;
  return true;
}

// Reads a group leader's frame and decodes it, on a writer where the pool
// takes it.
static void take_group(Run* run, const ScriptEntry& entry) {
  DecodedGroup* group = &run->group;
  group->size = 0;
  group->taken = 0;
  bool fits = entry.group_length <= ENCODED_FRAME_SIZE;
  // The decoder is none in the plain stub: each path that decodes asks
  // entry_decoder() for it, so that such a stub carries none of them.
  static_assert(ENCODED_FRAME_SIZE <= GROUP_MAX_LENGTH, "a group fits the writers' buffer");
  group->on_writers =
      fits && entry_decoder() != 0 && begin_group(run->archive, entry.length, entry.group_length);
  if (group->on_writers) {
    group->size = entry.group_length;
    group->error = 0;
    pass_over(run, entry);
    return;
  }
  group->error = fits ? decode_here(run, entry.length, entry.group_length, NO_PREFIX, to_group)
                      : CAUSE_UNDECODABLE;
  if (group->error != 0) {
    group->size = -1;
  }
}

// A file of a group: its bytes taken from the group decoded, written whole
// (on a writer thread where it can) unless kept. One whose group did not
// decode fails.
static void unpack_from_group(Run* run, const ScriptEntry& entry, const char* path, int mode,
                              bool kept) {
  const InstallRecord& record = entry.record;
  DecodedGroup* group = &run->group;
  bool whole = group->size >= 0 && entry.decoded_length <= group->size - group->taken;
  int64_t offset = group->taken;
  const char* bytes = run->group_data + offset;
  if (whole) {
    group->taken += entry.decoded_length;
  }
  if (kept) {
    return;
  }
  if (!whole) {
    note_failure_in_order(run, FAILED_FILE, path,
                          group->size < 0 ? group->error : CAUSE_UNDECODABLE);
    return;
  }
  if (entry_decoder() != 0 && group->on_writers) {
    if (write_group_file(path, mode, offset, entry.decoded_length, record.dos_time,
                         record.dos_date)) {
      run->counts.files++;
      return;
    }
    const char* decoded;
    int64_t size = decoded_group(&decoded);
    if (size < offset + entry.decoded_length) {
      note_failure_in_order(run, FAILED_FILE, path, size < 0 ? errno : CAUSE_UNDECODABLE);
      return;
    }
    bytes = decoded + offset;
  }
  int length = static_cast<int>(entry.decoded_length);
  if (length <= WRITER_MAX_LENGTH) {
    run->counts.files++;
    write_whole_file(path, mode, bytes, length, record.dos_time, record.dos_date);
    return;
  }
  run->output = dos_open_replacement(path, mode);
  int open_error = errno;
  dos_write(run->output, bytes, length);
  place_entry(run, open_error, path, entry);
}

// A file entry acted on, from the read position at its stored bytes.
static void unpack_file(Run* run, const ScriptEntry& entry) {
  const InstallRecord& record = entry.record;
  show_status(STATUS_UNPACKING, entry.name);
  const char* path = join_path(run, entry);
  if (entry.group_length > 0) {
    take_group(run, entry);
  }
  // A file kept in preserve mode loses its read-only attribute; a replaced
  // one is a new file with the old one's modes and the write bit.
  bool replace_mode = run->replace_mode;
  bool kept = !replace_mode && dos_existing_length(path) > 0;
  int mode = record_file_mode(record);
  if (entry.group_length > 0 || entry.in_group) {
    if (kept) {
      dos_clear_attributes(path);
    }
    unpack_from_group(run, entry, path, mode, kept);
    show_progress(run);
    return;
  }
  if (kept) {
    dos_clear_attributes(path);
    pass_over(run, entry);
    return;
  }
  // One decoded on a writer thread where the pool takes it.
  if (entry.encoded && replace_mode && entry_decoder() != 0 &&
      decode_whole_file(path, mode, run->archive, entry.length, entry.decoded_length,
                        prefix_of(run, entry), record.dos_time, record.dos_date)) {
    run->counts.files++;
    pass_over(run, entry);
    return;
  }
  if (entry.encoded) {
    unpack_encoded_file(run, entry, path, mode);
    return;
  }
  if (replace_mode && entry.length >= 0 && entry.length <= WRITER_MAX_LENGTH) {
    unpack_small_file(run, entry, path, mode);
    return;
  }
  // A large one goes to a writer thread too, which reads it from the
  // installer's file itself.
  if (replace_mode &&
      copy_whole_file(path, mode, run->archive, entry.length, record.dos_time, record.dos_date)) {
    run->counts.files++;
    pass_over(run, entry);
    return;
  }
  // Written into a new file and renamed over the target only when whole.
  run->output = dos_open_replacement(path, mode);
  int open_error = errno;
  run->remaining = entry.length;
  copy_entry(run);
  place_entry(run, open_error, path, entry);
}

// A file whose stored bytes are an earlier file's is unpacked from there;
// the walk goes on behind its own record.
static void unpack_reused_file(Run* run, const ScriptEntry& entry) {
  ScriptEntry stored = entry;
  stored.length = entry.reused_size;
  stored.reused_offset = -1;
  stored.data_offset = run->walk.script_start + static_cast<uint64_t>(entry.reused_offset);
  stored.data_length = static_cast<uint64_t>(entry.reused_size);
  dos_seek(run->archive, static_cast<int64_t>(stored.data_offset), DOS_SEEK_START);
  unpack_file(run, stored);
}

// A link is made whole over whatever stands at its name but a directory;
// in preserve mode, only where nothing does.
static void make_link(Run* run, const ScriptEntry& entry) {
  show_status(STATUS_UNPACKING, entry.name);
  const char* path = join_path(run, entry);
  if (!run->replace_mode && dos_exists(path)) {
    show_progress(run);
    return;
  }
  if (make_symbolic_link(path, entry.link_target) != 0) {
    note_failure_in_order(run, FAILED_LINK, path, errno);
  } else {
    run->counts.links++;
  }
  show_progress(run);
}

// A stamp of a missing file makes it, empty; failing to stamp a file that
// exists is a failure of the run.
static void stamp_file(Run* run, const ScriptEntry& entry) {
  const InstallRecord& record = entry.record;
  const char* path = join_path(run, entry);
  bool existed = dos_exists(path);
  dos_clear_attributes(path);
  int handle = dos_open_write(path);
  int result = handle >= 0 ? dos_set_stamp(handle, record.dos_time, record.dos_date) : -1;
  int error = errno;
  dos_close(handle);
  if (result == -1 && existed) {
    note_failure_in_order(run, FAILED_STAMP, path, error);
  } else {
    run->counts.stamps++;
  }
}

// A delete of a missing file is no failure; one of a file that stays is.
static void delete_file(Run* run, const ScriptEntry& entry) {
  dos_clear_attributes(entry.name);
  if (dos_delete(entry.name) != 0 && dos_exists(entry.name)) {
    note_failure_in_order(run, FAILED_DELETION, entry.name, errno);
  }
}

static void make_directory(Run* run, const ScriptEntry& entry) {
  show_status(STATUS_CREATING_DIRECTORY, entry.name);
  dos_make_directory(entry.name);
  snprintf(run->destination, sizeof run->destination, "%s", entry.name);
  run->counts.directories++;
}

// Acts on one entry as its record's type, the modes and the walk's mode
// say.
static void act_on_entry(Run* run, const ScriptEntry& entry) {
  bool skip_section = !run->replace_mode && run->mode == WALK_OVER_EXISTING_INSTALLATION;
  bool extracting = run->mode == WALK_EXTRACTION;
  switch (entry.record.type) {
    case REC_NAMES:
      run->report.linux_names =
          run->report.linux_names || strcmp(entry.record.name, NAMES_EXACT) == 0;
      break;
    case REC_DIRECTORY:
      if (skip_section) {
        show_progress(run);
      } else {
        make_directory(run, entry);
      }
      break;
    case REC_PRESERVE:
      run->replace_mode = false;
      break;
    case REC_REPLACE:
      run->replace_mode = true;
      break;
    case REC_DELETE:
      if (extracting) {
        run->counts.deletions_not_done++;
      } else {
        delete_file(run, entry);
      }
      break;
    case REC_FILE:
      if (skip_section) {
        // A group passed over leaves no bytes for its files.
        run->group.size = entry.group_length > 0 ? -1 : run->group.size;
        run->group.error = CAUSE_UNDECODABLE;
        pass_over(run, entry);
      } else if (entry.reused_offset >= 0) {
        unpack_reused_file(run, entry);
      } else {
        unpack_file(run, entry);
      }
      break;
    case REC_LINK:
      if (!skip_section) {
        make_link(run, entry);
      }
      break;
    case REC_EXECUTE:
      if (extracting) {
        run->counts.commands_not_run++;
      } else {
        run_command(run, entry);
      }
      break;
    case REC_STAMP:
      if (!skip_section) {
        stamp_file(run, entry);
      }
      break;
    default:
      break;
  }
}

// Acts on every record of the script, through the walk the check made.
static void walk_script(Run* run) {
  use_decoder(entry_decoder());
  on_file_failure(writer_failed, run);
  on_writer_progress(progress_shown, run);
  locate_script(run->archive, &run->walk);
  ScriptEntry entry;
  while (read_next_entry(run->archive, &run->walk, &entry)) {
    // The check refused every script with a damaged entry: one here means
    // the file changed since, and nothing behind it can be trusted.
    if (entry.damaged) {
      run->report.script_changed = true;
      break;
    }
    // A name carried in full is a Linux name, whatever the script's names.
    dos_set_name_style(run->report.linux_names || entry.long_name ? LINUX_NAMES : DOS_NAMES);
    act_on_entry(run, entry);
  }
  finish_writes();
  // The check walked the script up to the trailer: a record that could not
  // be read before it means the file was cut while the installer ran, and
  // the records behind were never acted on.
  if (!run->report.script_changed && run->walk.next < run->walk.script_end) {
    run->report.script_cut_short = true;
  }
}

// The end of the run. With every file in place the installer deletes
// itself and says how to start the product; otherwise it says how many
// files are missing, names them on standard error and keeps its own file,
// to be run again once the cause is mended.
static void complete(Run* run) {
  dos_close(run->archive);
  run->archive = -1;
  if (failure_count(run->report) == 0) {
    dos_delete_own_file();
    show_complete(run->texts.start);
  } else {
    char what_failed[200];
    describe_failures(run->report, what_failed, sizeof what_failed);
    show_incomplete(what_failed);
  }
  show_command_lines(dos_command_output());
  restore_cursor();
  console_suspend();
  print_report(run->report, shown_own_path());
}

// Without the lock nothing is done: another installation could run beside
// this one unseen.
static bool take_lock() {
  if (lock_directory()) {
    return true;
  }
  if (errno == EWOULDBLOCK) {
    tell_refusal("another installation is running in this directory",
                 "try again when it has ended");
  } else {
    int error = errno;
    char problem[2 * LINE_BUFFER_SIZE];
    snprintf(problem, sizeof problem, "this directory cannot be locked against a second run (%s)",
             strerror(error));
    tell_refusal(problem, error == EMFILE || error == ENFILE
                              ? "let it open more files (ulimit -n), then run the installer again"
                              : "make it readable, then run the installer again");
  }
  return false;
}

// Told of each record the file check walks: the product's texts are taken
// from it before anything is drawn.
static void take_text(void* run, uint64_t, const InstallRecord& record, const ScriptEntry*) {
  take_product_text(record, &static_cast<Run*>(run)->texts);
}

// The marker (CONFIG.DAT unless the script names another) tells an
// existing installation; it is only opened, never read.
static bool installation_exists(const ProductTexts& texts) {
  int probe = dos_open_read(texts.marker);
  dos_close(probe);
  return probe >= 0;
}

int run_installation() {
  Run* run = &the_run;
  begin_run(run, WALK_FIRST_INSTALLATION);
  dos_prepare_process();
  ScriptCheck check;
  int refusal = open_and_check(0, REFUSALS_TOLD, take_text, run, &check, &run->archive);
  if (refusal != 0) {
    return refusal;
  }
  bool existing_installation = installation_exists(run->texts);
  if (marker_required(run->texts) && !existing_installation) {
    char marker[QUOTED_NAME_SIZE];
    quote_name_into(run->texts.marker, marker, sizeof marker);
    char problem[LINE_BUFFER_SIZE + QUOTED_NAME_SIZE];
    snprintf(problem, sizeof problem,
             "this release installs over an existing installation, and its marker %s is not here",
             marker);
    tell_refusal(problem, "run it in the directory where the product is installed");
    return EXIT_NOT_INSTALLED;
  }
  if (!take_lock()) {
    return EXIT_BUSY;
  }
  if (existing_installation) {
    run->mode = WALK_OVER_EXISTING_INSTALLATION;
  }
  snprintf(run->interrupted, sizeof run->interrupted,
           "%s: Installation interrupted: every file in place is whole; run the installer "
           "again to finish\n",
           shown_own_path());
  dos_on_interruption_say(run->interrupted);
  console_open();
  hide_cursor();
  console_clear();
  draw_frame(run->texts.banner, run->texts.copyright);
  walk_script(run);
  complete(run);
  return failure_count(run->report) == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}

int run_extraction(const char* installer, const char* directory) {
  Run* run = &the_run;
  begin_run(run, WALK_EXTRACTION);
  dos_prepare_process();
  ScriptCheck check;
  int refusal = open_and_check(installer, REFUSALS_TOLD, 0, 0, &check, &run->archive);
  if (refusal != 0) {
    return refusal;
  }
  char shown_directory[QUOTED_PATH_SIZE];
  quote_name_into(directory, shown_directory, sizeof shown_directory);
  if (dos_enter_directory(directory) != 0) {
    fprintf(stderr, "%s: cannot make or enter %s: %s; nothing was written\n", shown_own_path(),
            shown_directory, strerror(errno));
    return EXIT_INCOMPLETE;
  }
  if (!take_lock()) {
    return EXIT_BUSY;
  }
  walk_script(run);
  dos_close(run->archive);
  run->archive = -1;
  const WalkCounts& counts = run->counts;
  char links[32] = "";
  if (counts.links > 0) {
    snprintf(links, sizeof links, ", %d links", counts.links);
  }
  printf(
      "%s: %d files, %d directory records%s and %d stamps written into %s; %d commands not run, "
      "%d deletions not done\n",
      shown_own_path(), counts.files, counts.directories, links, counts.stamps, shown_directory,
      counts.commands_not_run, counts.deletions_not_done);
  fflush(stdout);
  print_report(run->report, shown_own_path());
  return failure_count(run->report) == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}
