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
#include "installer/archive.h"
#include "installer/entry_attributes.h"
#include "installer/entry_decoder.h"
#include "installer/listing.h"
#include "installer/own_file_check.h"
#include "installer/product_text.h"
#include "installer/record.h"
#include "installer/run_report.h"
#include "platform/console.h"
#include "platform/dos_own_file.h"
#include "platform/dos_paths.h"
#include "platform/dos_process.h"
#include "platform/dos_replacement.h"
#include "platform/dos_writers.h"

static const int LINE_BUFFER_SIZE = 80;
// A destination and a name joined, each of them a path of up to 4,095
// bytes.
static const int PATH_BUFFER_SIZE = 2 * (LONG_TEXT_MAX_LENGTH + 1);

// Shared by the driver and its copy loop: the installer's own file, the
// new file of the entry being copied and what of the entry is still to
// come.
static int archive_handle = -1;
static int output_handle = -1;
static int64_t remaining;

// The product's texts: the release's own unless the script carries others.
static ProductTexts texts;

// What the walk did, for the summary of an extraction, and what it could
// not do; the writer threads' failures reach them through writer_failed.
struct WalkCounts {
  int directories;
  int files;
  int stamps;
  int links;
  int commands_not_run;
  int deletions_not_done;
};
static WalkCounts counts;
static RunReport report;

// A failure found on this thread, told after those of the files handed to
// the writer threads before it, so that the report follows the script.
static void note_failure_in_order(const char* action, const char* path, int error) {
  dos_finish_writes();
  note_failure(&report, action, path, error);
}

// The bar follows what of the installer's own file is read and written:
// a large file a writer thread copies counts as it is written.
static void show_progress() {
  refresh_progress(dos_written_position(archive_handle), dos_file_length(archive_handle));
}

// The copy loop reads and writes chunk by chunk, refreshing the bar after
// each read; the platform layer moves the bytes themselves in large pieces
// aligned to the new file, so no buffer of the driver holds them.
static int read_chunk(int chunk_size) {
  int request = remaining < chunk_size ? static_cast<int>(remaining) : chunk_size;
  if (request < 0) {
    request = 0;
  }
  remaining -= request;
  int obtained = dos_read_to_copy(archive_handle, request);
  show_progress();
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

static void run_command(const ScriptEntry& entry, char* line) {
  show_status(STATUS_EXECUTING, entry.name);
  begin_command_output();
  snprintf(line, PATH_BUFFER_SIZE, "%s", entry.name);
  DosProgramLookup lookup;
  int status = dos_run_command(line, &lookup);
  note_command(&report, entry.name, (entry.record.reserved & EXECUTE_REQUIRED) != 0, status,
               lookup);
  end_command_output();
}

// Joins the destination and an entry's name into line: with '\' between
// DOS names, as the release did, '/' between Linux names (a DOS
// destination's separators then become '/' too).
static void join_path(const char* destination, const ScriptEntry& entry, char* line) {
  if (dos_name_style() == DOS_NAMES) {
    snprintf(line, PATH_BUFFER_SIZE, "%s\\%s", destination, entry.name);
    return;
  }
  snprintf(line, PATH_BUFFER_SIZE, "%s/%s", destination, entry.name);
  for (char* at = line; *at != '\0' && !report.linux_names; at++) {
    if (*at == '\\') {
      *at = '/';
    }
  }
}

// Stamps an entry's new file and puts it in place once its data is
// written; open_error is why it could not be made, when it could not. A
// failure is told with its reason.
static void place_entry(int handle, int open_error, const char* path, const ScriptEntry& entry) {
  const InstallRecord& record = entry.record;
  bool stamped = dos_set_stamp(handle, record.dos_time, record.dos_date) != -1;
  int error = handle < 0 ? open_error : stamped ? 0 : errno;
  int64_t length = entry.encoded ? entry.decoded_length : entry.length;
  if (!dos_place_replacement(handle, length > 0 ? length : 0)) {
    note_failure_in_order("write", path, handle >= 0 ? errno : error);
  } else if (!stamped) {
    note_failure_in_order("stamp", path, error);
  } else {
    counts.files++;
  }
}

// A small file written whole that could not be placed or stamped: told as
// place_entry tells it.
static void writer_failed(const char* path, DosFileFailure failure, int error) {
  note_failure(&report, failure == DOS_STAMP_FAILED ? "stamp" : "write", path, error);
  counts.files--;
}

// A small entry is read here, chunk by chunk as the copy loop reads, and
// written whole by the platform layer (on a writer thread where it can).
// An entry cut short by the end of the installer's file is not
// written.
static void unpack_small_file(const InstallRecord& record, int length, const char* path, int mode) {
  static char data[DOS_WRITER_MAX_LENGTH];
  int got = 0;
  int obtained;
  do {
    int part = length - got < COPY_CHUNK ? length - got : COPY_CHUNK;
    obtained = part > 0 ? dos_read(archive_handle, data + got, part) : 0;
    got += obtained > 0 ? obtained : 0;
    show_progress();
  } while (obtained > 0 && got < length);
  if (got != length) {
    note_failure_in_order("write", path, EIO);
    return;
  }
  counts.files++;
  dos_write_whole_file(path, mode, data, got, record.dos_time, record.dos_date);
}

// The walk's own context for the decoder. The decoder is none in the
// plain stub: each path that decodes asks entry_decoder() for it, so that
// such a stub carries none of them.
static void* walk_decoding;

// Where the script starts in the installer's own file: what the offsets
// of a reused file's bytes and of a prefix count from.
static int64_t script_start;

// Whether size bytes at offset of the script lie wholly before the record
// read last, as the bytes a file reuses and its prefix must.
static bool lies_before_record(int64_t offset, int64_t size) {
  int64_t before = dos_position(archive_handle) - RECORD_SIZE - script_start;
  return size <= before && offset <= before - size;
}

// The prefix an encoded entry's frames decode with, where it has one.
static DosPrefix prefix_of(const ScriptEntry& entry) {
  return {script_start + entry.prefix_offset, entry.prefix_size, entry.prefix_length};
}

// Begins decoding an entry of decoded_length bytes here, with prefix;
// false, errno why (ENOEXEC where this installer has no decoder).
static bool begin_decoding(int64_t decoded_length, const DosPrefix& prefix) {
  const DosDecoder* decoder = entry_decoder();
  if (decoder == 0) {
    errno = ENOEXEC;
    return false;
  }
  if (walk_decoding == 0) {
    walk_decoding = decoder->make_context();
  }
  if (walk_decoding == 0) {
    errno = ENOMEM;
    return false;
  }
  return decoder->begin(walk_decoding, decoded_length, archive_handle, prefix);
}

static bool to_new_file(void*, const void* bytes, int count) {
  dos_write(output_handle, bytes, count);
  return true;
}

// Reads an encoded entry's stored bytes chunk by chunk, as the copy loop
// reads, and decodes them into output when decoding (begin_decoding
// succeeded); 0 when they decoded to exactly the length begun with, else
// why not: EILSEQ for bytes that did not, or error, why decoding could not
// begin.
static int decode_stored_bytes(int64_t length, bool (*output)(void*, const void*, int),
                               bool decoding, int error) {
  static char stored[COPY_CHUNK];
  for (int64_t left = length; left > 0;) {
    int part = left < COPY_CHUNK ? static_cast<int>(left) : COPY_CHUNK;
    int obtained = dos_read(archive_handle, stored, part);
    show_progress();
    if (obtained <= 0) {
      break;
    }
    left -= obtained;
    decoding = decoding && entry_decoder()->decode(walk_decoding, stored, obtained, output, 0);
    error = decoding ? 0 : error != 0 ? error : EILSEQ;
  }
  return decoding && entry_decoder()->end(walk_decoding) ? 0 : error != 0 ? error : EILSEQ;
}

// An encoded entry is decoded into its new file; one that does not decode
// to exactly its length fails (EILSEQ), as does any where this installer
// has no decoder, and the old file stays whole.
static void unpack_encoded_file(const ScriptEntry& entry, const char* path, int mode) {
  output_handle = dos_open_replacement(path, mode);
  int open_error = errno;
  bool decoding = output_handle >= 0 && begin_decoding(entry.decoded_length, prefix_of(entry));
  int error = decode_stored_bytes(entry.length, to_new_file, decoding, decoding ? 0 : errno);
  if (output_handle >= 0 && error != 0) {
    dos_fail_replacement(output_handle, error);
  }
  place_entry(output_handle, open_error, path, entry);
  output_handle = -1;
}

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
static DecodedGroup group;
static char group_data[ENCODED_FRAME_SIZE];

static bool to_group(void*, const void* bytes, int count) {
  memcpy(group_data + group.size, bytes, static_cast<size_t>(count));
  group.size += count;
  return true;
}

// Reads a group leader's frame and decodes it, on a writer where the pool
// takes it.
static void take_group(const ScriptEntry& entry) {
  group.size = 0;
  group.taken = 0;
  bool fits = entry.group_length <= ENCODED_FRAME_SIZE;
  static_assert(ENCODED_FRAME_SIZE <= DOS_GROUP_MAX_LENGTH, "a group fits the writers' buffer");
  group.on_writers = fits && entry_decoder() != 0 &&
                     dos_begin_group(archive_handle, entry.length, entry.group_length);
  if (group.on_writers) {
    group.size = entry.group_length;
    group.error = 0;
    pass_over_entry(archive_handle, entry.length);
    show_progress();
    return;
  }
  bool decoding = fits && begin_decoding(entry.group_length, NO_PREFIX);
  int error = decoding ? 0 : fits ? errno : EILSEQ;
  group.error = decode_stored_bytes(entry.length, to_group, decoding, error);
  if (group.error != 0) {
    group.size = -1;
  }
}

// A file of a group: its bytes taken from the group decoded, written whole
// (on a writer thread where it can) unless kept. One whose group did not
// decode, or holds too few bytes for it, fails (EILSEQ).
static void unpack_from_group(const ScriptEntry& entry, const char* path, int mode, bool kept) {
  const InstallRecord& record = entry.record;
  bool whole = group.size >= 0 && entry.decoded_length <= group.size - group.taken;
  int64_t offset = group.taken;
  const char* bytes = group_data + offset;
  if (whole) {
    group.taken += entry.decoded_length;
  }
  if (kept) {
    return;
  }
  if (!whole) {
    note_failure_in_order("write", path, group.size < 0 ? group.error : EILSEQ);
    return;
  }
  if (entry_decoder() != 0 && group.on_writers) {
    if (dos_write_group_file(path, mode, offset, entry.decoded_length, record.dos_time,
                             record.dos_date)) {
      counts.files++;
      return;
    }
    const char* decoded;
    int64_t size = dos_group_data(&decoded);
    if (size < offset + entry.decoded_length) {
      note_failure_in_order("write", path, size < 0 ? errno : EILSEQ);
      return;
    }
    bytes = decoded + offset;
  }
  int length = static_cast<int>(entry.decoded_length);
  if (length <= DOS_WRITER_MAX_LENGTH) {
    counts.files++;
    dos_write_whole_file(path, mode, bytes, length, record.dos_time, record.dos_date);
    return;
  }
  output_handle = dos_open_replacement(path, mode);
  int open_error = errno;
  dos_write(output_handle, bytes, length);
  place_entry(output_handle, open_error, path, entry);
  output_handle = -1;
}

static void unpack_file(const ScriptEntry& entry, const char* destination, bool replace_mode,
                        char* line) {
  const InstallRecord& record = entry.record;
  show_status(STATUS_UNPACKING, entry.name);
  join_path(destination, entry, line);
  if (entry.group_length > 0) {
    take_group(entry);
  }
  // A file kept in preserve mode loses its read-only attribute; a replaced
  // one is a new file with the old one's modes and the write bit.
  bool kept = !replace_mode && dos_existing_length(line) > 0;
  int mode = (record.reserved & FILE_MODE_GIVEN) != 0 ? record.reserved & FILE_MODE_BITS : -1;
  if (entry.group_length > 0 || entry.in_group) {
    if (kept) {
      dos_clear_attributes(line);
    }
    unpack_from_group(entry, line, mode, kept);
    show_progress();
    return;
  }
  if (kept) {
    dos_clear_attributes(line);
    pass_over_entry(archive_handle, entry.length);
    show_progress();
    return;
  }
  // One decoded on a writer thread where the pool takes it.
  if (entry.encoded && replace_mode && entry_decoder() != 0 &&
      dos_decode_whole_file(line, mode, archive_handle, entry.length, entry.decoded_length,
                            prefix_of(entry), record.dos_time, record.dos_date)) {
    counts.files++;
    pass_over_entry(archive_handle, entry.length);
    show_progress();
    return;
  }
  if (entry.encoded) {
    unpack_encoded_file(entry, line, mode);
    return;
  }
  if (replace_mode && entry.length >= 0 && entry.length <= DOS_WRITER_MAX_LENGTH) {
    unpack_small_file(record, static_cast<int>(entry.length), line, mode);
    return;
  }
  // A large one goes to a writer thread too, which reads it from the
  // installer's file itself.
  if (replace_mode && dos_copy_whole_file(line, mode, archive_handle, entry.length, record.dos_time,
                                          record.dos_date)) {
    counts.files++;
    pass_over_entry(archive_handle, entry.length);
    show_progress();
    return;
  }
  // Written into a new file and renamed over the target only when whole.
  output_handle = dos_open_replacement(line, mode);
  int open_error = errno;
  remaining = entry.length;
  copy_entry();
  place_entry(output_handle, open_error, line, entry);
  output_handle = -1;
}

// A file whose stored bytes are an earlier file's is unpacked from there,
// and the walk goes on behind its own record.
static void unpack_reused_file(const ScriptEntry& entry, const char* destination, bool replace_mode,
                               char* line) {
  int64_t here = dos_position(archive_handle);
  ScriptEntry stored = entry;
  stored.length = entry.reused_size;
  stored.reused_offset = -1;
  dos_seek(archive_handle, script_start + entry.reused_offset, DOS_SEEK_START);
  unpack_file(stored, destination, replace_mode, line);
  dos_seek(archive_handle, here, DOS_SEEK_START);
}

// A link is made whole over whatever stands at its name but a directory;
// in preserve mode, only where nothing does.
static void make_link(const ScriptEntry& entry, const char* destination, bool replace_mode,
                      char* line) {
  show_status(STATUS_UNPACKING, entry.name);
  join_path(destination, entry, line);
  if (!replace_mode && dos_exists(line)) {
    show_progress();
    return;
  }
  if (dos_make_link(line, entry.link_target) != 0) {
    note_failure_in_order("link", line, errno);
  } else {
    counts.links++;
  }
  show_progress();
}

// A stamp of a missing file makes it, empty; failing to stamp a file that
// exists is a failure of the run.
static void stamp_file(const ScriptEntry& entry, const char* destination, char* line) {
  const InstallRecord& record = entry.record;
  join_path(destination, entry, line);
  bool existed = dos_exists(line);
  dos_clear_attributes(line);
  int handle = dos_open_write(line);
  int result = handle >= 0 ? dos_set_stamp(handle, record.dos_time, record.dos_date) : -1;
  int error = errno;
  dos_close(handle);
  if (result == -1 && existed) {
    note_failure_in_order("stamp", line, error);
  } else {
    counts.stamps++;
  }
}

// A delete of a missing file is no failure; one of a file that stays is.
static void delete_file(const ScriptEntry& entry) {
  dos_clear_attributes(entry.name);
  if (dos_delete(entry.name) != 0 && dos_exists(entry.name)) {
    note_failure_in_order("delete", entry.name, errno);
  }
}

// How the script is walked: an installation, in a directory with or
// without the product already there, or an extraction, which acts as a
// first installation would and passes over commands and deletions.
enum WalkMode { WALK_FIRST_INSTALLATION, WALK_OVER_EXISTING_INSTALLATION, WALK_EXTRACTION };

// An entry whose attributes are damaged is not acted on: its name or
// length may not be the one packed.
static void refuse_damaged(const ScriptEntry& entry, const char* destination, char* line) {
  const char* action = entry.record.type == REC_EXECUTE  ? "run"
                       : entry.record.type == REC_DELETE ? "delete"
                       : entry.record.type == REC_STAMP  ? "stamp"
                       : entry.record.type == REC_LINK   ? "link"
                                                         : "write";
  join_path(destination, entry, line);
  note_failure_in_order(action, line, EINVAL);
  pass_over_entry(archive_handle, static_cast<int64_t>(entry_data_length(entry)));
  show_progress();
}

// Acts on every record of the script, from the archive's position on.
static void walk_script(WalkMode mode) {
  dos_use_decoder(entry_decoder());
  dos_on_file_failure(writer_failed);
  dos_on_progress(show_progress);
  bool existing_installation = mode == WALK_OVER_EXISTING_INSTALLATION;
  bool extracting = mode == WALK_EXTRACTION;
  script_start = dos_position(archive_handle);
  static char line[PATH_BUFFER_SIZE];
  // The destination starts as the current directory, so that a file before
  // any directory record lands there.
  static char destination[LONG_TEXT_MAX_LENGTH + 1];
  snprintf(destination, sizeof destination, ".");
  bool replace_mode = true;
  ScriptEntry entry;
  while (read_next_entry(archive_handle, &entry)) {
    const InstallRecord& record = entry.record;
    bool skip_section = !replace_mode && existing_installation;
    // A name carried in full is a Linux name, whatever the script's names.
    dos_set_name_style(report.linux_names || entry.long_name ? LINUX_NAMES : DOS_NAMES);
    if (entry.damaged) {
      refuse_damaged(entry, destination, line);
      continue;
    }
    switch (record.type) {
      case REC_NAMES:
        report.linux_names = report.linux_names || strcmp(record.name, NAMES_EXACT) == 0;
        break;
      case REC_DIRECTORY:
        if (!skip_section) {
          show_status(STATUS_CREATING_DIRECTORY, entry.name);
          dos_make_directory(entry.name);
          snprintf(destination, sizeof destination, "%s", entry.name);
          counts.directories++;
        } else {
          show_progress();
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
        delete_file(entry);
        break;
      case REC_FILE:
        if (skip_section) {
          // A group passed over leaves no bytes for its files.
          group.size = entry.group_length > 0 ? -1 : group.size;
          group.error = EILSEQ;
          pass_over_entry(archive_handle, entry.length);
          show_progress();
        } else if ((entry.reused_offset >= 0 &&
                    !lies_before_record(entry.reused_offset, entry.reused_size)) ||
                   (entry.prefix_length > 0 &&
                    !lies_before_record(entry.prefix_offset, entry.prefix_size))) {
          refuse_damaged(entry, destination, line);
        } else if (entry.reused_offset >= 0) {
          unpack_reused_file(entry, destination, replace_mode, line);
        } else {
          unpack_file(entry, destination, replace_mode, line);
        }
        break;
      case REC_LINK:
        if (!skip_section) {
          make_link(entry, destination, replace_mode, line);
        }
        break;
      case REC_EXECUTE:
        if (extracting) {
          counts.commands_not_run++;
          break;
        }
        run_command(entry, line);
        break;
      case REC_STAMP:
        if (!skip_section) {
          stamp_file(entry, destination, line);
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
    report.script_cut_short = true;
  }
}

// The end of the run. With every file in place the installer deletes
// itself and says how to start the product; otherwise it says how many
// files are missing, names them on standard error and keeps its own file,
// to be run again once the cause is mended.
static void complete() {
  dos_close(archive_handle);
  archive_handle = -1;
  if (failure_count(report) == 0) {
    dos_delete_own_file();
    show_complete(texts.start);
  } else {
    char what_failed[200];
    describe_failures(report, what_failed, sizeof what_failed);
    show_incomplete(what_failed);
  }
  show_command_lines(dos_command_output());
  restore_cursor();
  console_suspend();
  print_report(report, shown_own_path());
}

// Without the lock nothing is done: another installation could run beside
// this one unseen.
static bool take_lock() {
  if (dos_lock_directory()) {
    return true;
  }
  if (errno == EWOULDBLOCK) {
    tell_refusal("another installation is running in this directory",
                 "try again when it has ended");
  } else {
    char problem[LINE_BUFFER_SIZE + 1];
    snprintf(problem, sizeof problem, "this directory cannot be locked against a second run (%s)",
             strerror(errno));
    tell_refusal(problem, "make it readable, then run the installer again");
  }
  return false;
}

// Told of each record the file check walks: the product's texts are taken
// from it before anything is drawn.
static void take_text(void*, uint64_t, const InstallRecord& record) {
  take_product_text(record, &texts);
}

int run_installation() {
  dos_prepare_process();
  default_product_texts(&texts);
  ScriptCheck check;
  int refusal = open_and_check(0, REFUSALS_TOLD, take_text, 0, &check, &archive_handle);
  if (refusal != 0) {
    return refusal;
  }
  // The marker (CONFIG.DAT unless the script names another) tells an
  // existing installation; it is only opened, never read.
  int probe = dos_open_read(texts.marker);
  bool existing_installation = probe >= 0;
  dos_close(probe);
  if (marker_required(texts) && !existing_installation) {
    static char marker[QUOTED_NAME_SIZE];
    quote_name_into(texts.marker, marker, sizeof marker);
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
  static char interrupted[QUOTED_PATH_SIZE + 128];
  snprintf(interrupted, sizeof interrupted,
           "%s: Installation interrupted: every file in place is whole; run the installer "
           "again to finish\n",
           shown_own_path());
  dos_on_interruption_say(interrupted);
  console_open();
  hide_cursor();
  console_clear();
  draw_frame(texts.banner, texts.copyright);
  locate_script(archive_handle);
  walk_script(existing_installation ? WALK_OVER_EXISTING_INSTALLATION : WALK_FIRST_INSTALLATION);
  complete();
  return failure_count(report) == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}

int run_extraction(const char* installer, const char* directory) {
  dos_prepare_process();
  ScriptCheck check;
  int refusal = open_and_check(installer, REFUSALS_TOLD, 0, 0, &check, &archive_handle);
  if (refusal != 0) {
    return refusal;
  }
  static char shown_directory[QUOTED_PATH_SIZE];
  quote_name_into(directory, shown_directory, sizeof shown_directory);
  if (dos_enter_directory(directory) != 0) {
    fprintf(stderr, "%s: cannot make or enter %s: %s; nothing was written\n", shown_own_path(),
            shown_directory, strerror(errno));
    return EXIT_INCOMPLETE;
  }
  if (!take_lock()) {
    return EXIT_BUSY;
  }
  locate_script(archive_handle);
  walk_script(WALK_EXTRACTION);
  dos_close(archive_handle);
  archive_handle = -1;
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
  print_report(report, shown_own_path());
  return failure_count(report) == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}
