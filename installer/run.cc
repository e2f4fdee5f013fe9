// One run's state and the helpers every routine of the walk uses; see
// run.h.
#include "installer/run.h"

#include <stdio.h>
#include <string.h>

#include "display/installation_screen.h"
#include "display/progress.h"
#include "installer/script_reader.h"
#include "platform/dos_own_file.h"
#include "platform/dos_paths.h"
#include "platform/writer_pool.h"

void begin_run(Run* run, WalkMode mode) {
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
void note_failure_in_order(Run* run, FailureKind kind, const char* path, int error) {
  finish_writes();
  note_failure(&run->report, kind, path, error);
}

// The bar follows what of the installer's own file is read and written:
// a large file a writer thread copies counts as it is written, and the
// status line names it while it holds the bar back.
void show_progress(Run* run) {
  const char* writing;
  int64_t position = written_position(run->archive, &writing);
  show_file_being_written(writing);
  refresh_progress(position, dos_file_length(run->archive));
}

void progress_shown(void* run) {
  show_progress(static_cast<Run*>(run));
}

// Moves behind an entry's data without reading it, and shows it on the bar.
void pass_over(Run* run, const ScriptEntry& entry) {
  pass_over_data(run->archive, entry);
  show_progress(run);
}

// Joins the destination and an entry's name into the line: with '\'
// between DOS names, as the release did, '/' between Linux names (a DOS
// destination's separators then become '/' too). An absolute name is not
// joined, so that it is refused as such rather than taken for a name
// inside the destination.
FileTime entry_time(const ScriptEntry& entry) {
  return {entry.record.dos_time, entry.record.dos_date, entry.exact_time, entry.time.seconds,
          entry.time.nanoseconds};
}

const char* join_path(Run* run, const ScriptEntry& entry) {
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

DecodingPrefix relative_prefix(int64_t offset, int64_t size, int64_t length, int64_t inner_offset,
                               int64_t inner_size, int64_t inner_length) {
  bool inner = inner_length > 0;
  return {offset, size, length, inner ? inner_offset : 0, inner ? inner_size : 0, inner_length};
}

DecodingPrefix absolute_prefix(const DecodingPrefix& relative, uint64_t start) {
  DecodingPrefix absolute = relative;
  absolute.offset += static_cast<int64_t>(start);
  absolute.inner_offset += relative.inner_length > 0 ? static_cast<int64_t>(start) : 0;
  return absolute;
}

bool long_prefix_seen(const Run& run, const DecodingPrefix& prefix) {
  for (int i = 0; i < run.long_prefix_count; i++) {
    if (memcmp(&run.long_prefixes[i], &prefix, sizeof prefix) == 0) {
      return true;
    }
  }
  return false;
}
