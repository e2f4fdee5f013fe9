// The installation driver; see driver.h. A run: check the installer's own
// file, probe for an existing installation, lock the directory, draw the
// frame, walk the script acting on every record (the file entries through
// unpack.h), end.
#include "installer/driver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "display/cursor.h"
#include "display/installation_screen.h"
#include "display/license_screen.h"
#include "display/progress.h"
#include "installer/entry_decoder.h"
#include "installer/format/entry_attributes.h"
#include "installer/format/listing.h"
#include "installer/format/product_text.h"
#include "installer/format/record.h"
#include "installer/json_report.h"
#include "installer/own_file_check.h"
#include "installer/run.h"
#include "installer/run_report.h"
#include "installer/script_reader.h"
#include "installer/unpack.h"
#include "platform/console.h"
#include "platform/decoding.h"
#include "platform/dos_own_file.h"
#include "platform/dos_paths.h"
#include "platform/dos_process.h"
#include "platform/dos_replacement.h"
#include "platform/machine_memory.h"
#include "platform/writer_pool.h"

static const int LINE_BUFFER_SIZE = 80;

// The process runs one installation or one extraction: only the two entry
// points below name this, and they hand it on. It starts zeroed, as a
// static, and its buffers are never cleared, so that their pages are only
// touched when used.
static Run the_run;

static void run_command(Run* run, const ScriptEntry& entry) {
  // The files before it are written first, the status naming each.
  finish_writes();
  show_status(STATUS_EXECUTING, entry.name);
  begin_command_output();
  snprintf(run->line, sizeof run->line, "%s", entry.name);
  DosProgramLookup lookup;
  // Where the script marks the commands that take the arguments, the
  // others take none.
  bool with_arguments = !run->commands_marked || record_execute_takes_arguments(entry.record);
  int status = dos_run_command(run->line, with_arguments, &lookup);
  note_command(&run->report, entry.name, record_execute_required(entry.record), status, lookup);
  end_command_output();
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
  int made = make_symbolic_link(path, entry.link_target, entry_time(entry));
  if (made != 0) {
    note_failure_in_order(run, made == LINK_STAMP_FAILED ? FAILED_STAMP : FAILED_LINK, path, errno);
  } else {
    run->counts.links++;
  }
  show_progress(run);
}

// A stamp of a missing file makes it, empty; failing to stamp a file that
// exists is a failure of the run.
static void stamp_file(Run* run, const ScriptEntry& entry) {
  const char* path = join_path(run, entry);
  bool existed = dos_exists(path);
  dos_clear_attributes(path);
  int handle = dos_open_write(path);
  int result = handle >= 0 ? dos_set_stamp(handle, entry_time(entry)) : -1;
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

// A directory whose mode or time cannot be given.
static void directory_failed(void* context, const char* name) {
  note_failure_in_order(static_cast<Run*>(context), FAILED_STAMP, name, errno);
}

// A directory gets the mode and time its record gives once the run's
// files are in place (at once where they cannot be kept that long).
static void make_directory(Run* run, const ScriptEntry& entry) {
  show_status(STATUS_CREATING_DIRECTORY, entry.name);
  int mode = record_directory_mode(entry.record);
  dos_make_directory(entry.name, mode);
  if (!keep_directory_end(&run->directory_ends, entry) &&
      !give_directory_end(entry.name, mode, entry.exact_time, entry.time)) {
    directory_failed(run, entry.name);
  }
  snprintf(run->destination, sizeof run->destination, "%s", entry.name);
  run->counts.directories++;
}

// Acts on one entry as its record's type, the modes and the walk's mode
// say.
static void act_on_entry(Run* run, const ScriptEntry& entry) {
  bool skip_section = !run->replace_mode && run->mode == WALK_OVER_EXISTING_INSTALLATION;
  bool extracting = run->mode == WALK_EXTRACTION;
  bool checking = run->mode == WALK_CHECKS;
  if (checking && entry.record.type != REC_NAMES && entry.record.type != REC_EXECUTE) {
    return;
  }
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
      } else if (record_execute_before(entry.record) == checking) {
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
  // The checks stop at the first that fails, the records behind unread.
  bool check_failed = false;
  while (!check_failed && read_next_entry(run->archive, &run->walk, &entry)) {
    // The check refused every script with a damaged entry: one here means
    // the file changed since, and nothing behind it can be trusted.
    if (entry.damaged) {
      run->report.script_changed = true;
      break;
    }
    // A name carried in full is a Linux name, whatever the script's names.
    dos_set_name_style(run->report.linux_names || entry.long_name ? LINUX_NAMES : DOS_NAMES);
    act_on_entry(run, entry);
    check_failed = run->mode == WALK_CHECKS && failure_count(run->report) > 0;
  }
  finish_writes();
  give_directory_ends(&run->directory_ends, directory_failed, run);
  // The check walked the script up to the trailer: a record that could not
  // be read before it means the file was cut while the installer ran, and
  // the records behind were never acted on.
  if (!check_failed && !run->report.script_changed && run->walk.next < run->walk.script_end) {
    run->report.script_cut_short = true;
  }
}

// The run's report lines, for the screen.
static void tell_report_line(int index, char* out, size_t size) {
  report_line(the_run.report, index, out, size);
}

// The end of the run. With every file in place the installer deletes
// itself and says how to start the product; otherwise it says how many
// files are missing (or, after the checks, that it changed nothing),
// names them on standard error and keeps its own file, to be run again
// once the cause is mended.
static void complete(Run* run) {
  dos_close(run->archive);
  run->archive = -1;
  if (failure_count(run->report) == 0) {
    if (!run->keep_own_file) {
      dos_delete_own_file();
    }
    show_complete(run->texts.start);
  } else {
    char what_failed[200];
    describe_failures(run->report, what_failed, sizeof what_failed);
    if (run->mode == WALK_CHECKS) {
      show_stopped(what_failed);
    } else {
      show_incomplete(what_failed);
    }
  }
  // On the screen the verdict stays the last thing seen: what went wrong
  // is told below it rather than scrolling it away on standard error.
  bool told_on_screen = console_has_standard_streams();
  if (told_on_screen) {
    show_verdict_lines(report_line_count(run->report), tell_report_line);
  }
  show_command_lines(dos_command_output());
  restore_cursor();
  console_suspend();
  if (!told_on_screen) {
    print_report(run->report, shown_own_path());
  }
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

// Keeps a long prefix the check walks past, each once.
static void see_long_prefix(Run* run, const ScriptEntry& entry) {
  DecodingPrefix seen = relative_prefix(entry.prefix_offset, entry.prefix_size, entry.prefix_length,
                                        entry.prefix_inner_offset, entry.prefix_inner_size,
                                        entry.prefix_inner_length);
  if (!long_prefix_seen(*run, seen) && run->long_prefix_count < LONG_PREFIXES_SEEN_MAX) {
    run->long_prefixes[run->long_prefix_count++] = seen;
  }
}

// Told of each record the file check walks: the product's texts are taken
// from it before anything is drawn.
static void take_text(void* context, uint64_t, const InstallRecord& record,
                      const ScriptEntry* entry) {
  Run* run = static_cast<Run*>(context);
  take_product_text(record, &run->texts);
  take_license_piece(record, &run->license);
  run->has_checks = run->has_checks || record_execute_before(record);
  run->commands_marked = run->commands_marked || record_execute_takes_arguments(record);
  if (entry_decoder() != 0 && entry != 0 && !entry->damaged &&
      is_long_prefix(entry->prefix_length, entry->prefix_inner_length)) {
    see_long_prefix(run, *entry);
  }
  // A marker of a script of Linux names is one too.
  if (record.type == REC_NAMES && strcmp(record.name, NAMES_EXACT) == 0) {
    run->report.linux_names = true;
  }
}

// The marker (CONFIG.DAT unless the script names another) tells an
// existing installation; it is only opened, never read.
static bool installation_exists(const ProductTexts& texts, bool linux_names) {
  dos_set_name_style(linux_names ? LINUX_NAMES : DOS_NAMES);
  int probe = dos_open_read(texts.marker);
  dos_close(probe);
  return probe >= 0;
}

// The release's license, where it carries one, is accepted on the screen
// before anything is touched, or beforehand with --accept. Declined, or
// with no terminal to show it on, the run ends with nothing changed (the
// directories --target made taken back).
static bool license_accepted(Run* run, const CommandLine& line) {
  if (run->license.length == 0 || line.accept) {
    return true;
  }
  LicenseAnswer answer = LICENSE_NOT_ASKED;
  if (!line.quiet) {
    draw_frame(run->texts.banner, run->texts.copyright);
    answer = ask_license(run->license.text, run->license.length);
  }
  if (answer == LICENSE_ACCEPTED) {
    console_clear();
    return true;
  }
  dos_take_back_entered_directory();
  if (answer == LICENSE_DECLINED) {
    show_stopped("the license was not accepted");
    restore_cursor();
    console_suspend();
    return false;
  }
  console_clear();
  console_suspend();
  tell_refusal("this release has a license to accept, and no terminal to show it on",
               "read it with --license, then run the installer with --accept");
  return false;
}

// A release whose files decode after long prefixes is run only where the
// memory for them can be had: a run that could not get it would stop
// halfway.
static bool decoding_memory_available(const ScriptCheck& check) {
  int64_t available;
  if (check.decoding_memory == 0 || entry_decoder() == 0 ||
      memory_available(check.decoding_memory, &available)) {
    return true;
  }
  char problem[2 * LINE_BUFFER_SIZE];
  int used = snprintf(problem, sizeof problem, "decoding its files takes up to %lld MiB of memory",
                      static_cast<long long>((check.decoding_memory + (1 << 20) - 1) >> 20));
  if (available > 0) {
    snprintf(problem + used, sizeof problem - used, ", and it is limited to %lld MiB",
             static_cast<long long>(available >> 20));
  }
  tell_refusal(problem, "run it where it may have that much (ulimit -v)");
  return false;
}

static int install(Run* run, const CommandLine& line) {
  const char* target = line.directory;
  if (!dos_set_command_arguments(line.command_argument_count, line.command_arguments)) {
    tell_refusal("no memory for the commands' arguments", "run it with fewer of them");
    return EXIT_INCOMPLETE;
  }
  ScriptCheck check;
  int refusal = open_and_check(0, REFUSALS_TOLD, take_text, run, &check, &run->archive);
  if (refusal != 0) {
    return refusal;
  }
  if (!decoding_memory_available(check)) {
    return EXIT_INCOMPLETE;
  }
  if (entry_decoder() != 0 && entry_decoder()->hold_prefixes_within != 0) {
    entry_decoder()->hold_prefixes_within(check.decoding_memory);
  }
  if (line.quiet && !dos_discard_standard_output()) {
    char problem[2 * LINE_BUFFER_SIZE];
    snprintf(problem, sizeof problem, "standard output cannot go to /dev/null (%s)",
             strerror(errno));
    tell_refusal(problem, "run it without --quiet");
    return EXIT_INCOMPLETE;
  }
  if (target != 0 && dos_enter_directory(target) != 0) {
    char shown[QUOTED_PATH_SIZE];
    quote_name_into(target, shown, sizeof shown);
    char problem[QUOTED_PATH_SIZE + 2 * LINE_BUFFER_SIZE];
    snprintf(problem, sizeof problem, "cannot make or enter %s (%s)", shown, strerror(errno));
    tell_refusal(problem, "name a directory it may make or write into");
    return EXIT_INCOMPLETE;
  }
  bool existing_installation = installation_exists(run->texts, run->report.linux_names);
  if (marker_required(run->texts) && !existing_installation) {
    char marker[QUOTED_PATH_SIZE];
    quote_name_into(run->texts.marker, marker, sizeof marker);
    char problem[LINE_BUFFER_SIZE + QUOTED_PATH_SIZE];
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
  if (!line.quiet) {
    console_open();
  }
  hide_cursor();
  console_clear();
  if (!license_accepted(run, line)) {
    return EXIT_LICENSE_DECLINED;
  }
  draw_frame(run->texts.banner, run->texts.copyright);
  // The checks run first, through the same walk: one that fails ends the
  // run before anything is touched.
  if (run->has_checks) {
    WalkMode mode = run->mode;
    run->mode = WALK_CHECKS;
    walk_script(run);
    if (failure_count(run->report) > 0) {
      complete(run);
      return EXIT_CHECK_FAILED;
    }
    run->mode = mode;
  }
  walk_script(run);
  complete(run);
  return failure_count(run->report) == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}

// "cannot write the report FILE (why)", for the line that tells it.
static void describe_report_failure(const char* report, int error, char* out, size_t size) {
  char shown[QUOTED_PATH_SIZE];
  quote_name_into(report, shown, sizeof shown);
  snprintf(out, size, "cannot write the report %s (%s)", shown, strerror(error));
}

int run_installation(const CommandLine& line) {
  Run* run = &the_run;
  begin_run(run, WALK_FIRST_INSTALLATION);
  run->keep_own_file = line.keep;
  dos_prepare_process();
  char problem[QUOTED_PATH_SIZE + 2 * LINE_BUFFER_SIZE];
  if (line.report != 0 && !json_report_open(line.report)) {
    describe_report_failure(line.report, errno, problem, sizeof problem);
    tell_refusal(problem, "name a file it may write");
    return EXIT_INCOMPLETE;
  }
  int status = install(run, line);
  const WalkCounts& counts = run->counts;
  int report_error =
      json_report_close({counts.files, counts.links, counts.directories, counts.stamps},
                        status == EXIT_COMPLETE           ? "complete"
                        : status == EXIT_INCOMPLETE       ? "incomplete"
                        : status == EXIT_CHECK_FAILED     ? "stopped"
                        : status == EXIT_LICENSE_DECLINED ? "declined"
                                                          : "refused",
                        status);
  // A report asked for and cut short leaves the caller without what it
  // asked for: a run that was complete says so by its status too.
  if (report_error != 0) {
    describe_report_failure(line.report, report_error, problem, sizeof problem);
    fprintf(stderr, "%s: %s\n", shown_own_path(), problem);
    status = status == EXIT_COMPLETE ? EXIT_INCOMPLETE : status;
  }
  return status;
}

// Adds "N thing" or "N things" to a list of what was done, joined by
// ", " and by joiner before the last.
static void add_count(char* out, size_t size, int count, const char* thing, int* listed, int total,
                      const char* joiner) {
  if (count == 0) {
    return;
  }
  size_t used = strlen(out);
  const char* before = *listed == 0 ? "" : *listed == total - 1 ? joiner : ", ";
  snprintf(out + used, size - used, "%s%d %s%s", before, count, thing, count == 1 ? "" : "s");
  ++*listed;
}

// What an extraction did, naming only what happened: "7 files and 2 stamps
// written into out; 2 commands not run".
static void print_extraction_summary(const WalkCounts& counts, const char* directory) {
  const int written[] = {counts.files, counts.links, counts.directories, counts.stamps};
  const char* const WRITTEN[] = {"file", "link", "directory record", "stamp"};
  const int not_done[] = {counts.commands_not_run, counts.deletions_not_done};
  const char* const NOT_DONE[] = {"command", "deletion"};
  char what[160] = "";
  int total = 0;
  for (int count : written) {
    total += count > 0 ? 1 : 0;
  }
  int listed = 0;
  for (int i = 0; i < 4; i++) {
    add_count(what, sizeof what, written[i], WRITTEN[i], &listed, total, " and ");
  }
  char left[96] = "";
  const char* separator = "; ";
  for (int i = 0; i < 2; i++) {
    if (not_done[i] > 0) {
      size_t used = strlen(left);
      snprintf(left + used, sizeof left - used, "%s%d %s%s not %s", separator, not_done[i],
               NOT_DONE[i], not_done[i] == 1 ? "" : "s", i == 0 ? "run" : "done");
      separator = ", ";
    }
  }
  printf("%s: %s written into %s%s\n", shown_own_path(), total > 0 ? what : "nothing", directory,
         left);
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
  print_extraction_summary(run->counts, shown_directory);
  fflush(stdout);
  print_report(run->report, shown_own_path());
  return failure_count(run->report) == 0 ? EXIT_COMPLETE : EXIT_INCOMPLETE;
}
