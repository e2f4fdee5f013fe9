// One run of the installer's walk: its state, in one place and handed to
// every routine that acts on the script (run_installation and
// run_extraction make it), and the few helpers they all use: the bar, the
// order failures are told in, the joined path.
#ifndef INSTALLER_RUN_H_
#define INSTALLER_RUN_H_

#include <stdint.h>

#include "installer/directory_ends.h"
#include "installer/format/listing.h"
#include "installer/format/product_text.h"
#include "installer/format/script_walk.h"
#include "installer/run_report.h"
#include "platform/writer_pool.h"

// A destination and a name joined, each of them a path of up to 4,095
// bytes.
const int PATH_BUFFER_SIZE = 2 * (LONG_TEXT_MAX_LENGTH + 1);

// How the script is walked: an installation, in a directory with or
// without the product already there; an extraction, which acts as a first
// installation would and passes over commands and deletions; or the
// checks an installation runs first, which run the script's checks alone
// and stop at the first that fails.
enum WalkMode {
  WALK_FIRST_INSTALLATION,
  WALK_OVER_EXISTING_INSTALLATION,
  WALK_EXTRACTION,
  WALK_CHECKS
};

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

// The long prefixes the check saw (entry_attributes.h), by their offsets
// from the script's first byte, so that the file whose stored bytes one
// of them is can keep its bytes for the files after it as it is decoded.
// Up to LONG_PREFIXES_SEEN_MAX of them; one past that is loaded as any.
const int LONG_PREFIXES_SEEN_MAX = 64;

// A prefix by its offsets from the script's first byte, its own (inner)
// all zeros where it has none, so that two of the same compare equal byte
// for byte.
DecodingPrefix relative_prefix(int64_t offset, int64_t size, int64_t length, int64_t inner_offset,
                               int64_t inner_size, int64_t inner_length);
// The same by its offsets in the installer's file, whose script starts at
// start.
DecodingPrefix absolute_prefix(const DecodingPrefix& relative, uint64_t start);

// One run's state, made by run_installation or run_extraction and handed
// to every routine of the walk. Rule: the main thread's alone; the writer
// threads reach it only through the handlers the platform layer calls on
// this thread (a failure told at collection, the bar while it waits).
struct Run {
  WalkMode mode;
  // The installer's file stays at the end whatever it did (--keep).
  bool keep_own_file;
  // The script holds a check (execute ... before), seen by the file check.
  bool has_checks;
  // A command of the script is marked to take the arguments after "--":
  // the others take none.
  bool commands_marked;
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
  ProductLicense license;
  DecodingPrefix long_prefixes[LONG_PREFIXES_SEEN_MAX];  // relative_prefix
  int long_prefix_count;
  RunReport report;
  WalkCounts counts;
  DecodedGroup group;
  DirectoryEnds directory_ends;
  // The sparse file being unpacked: where its data go.
  SparseLayout sparse;
  char group_data[ENCODED_FRAME_SIZE];
  char small_file[WRITER_MAX_LENGTH];
  char stored[COPY_CHUNK];
};

// Whether the check saw the long prefix (relative_prefix).
bool long_prefix_seen(const Run& run, const DecodingPrefix& prefix);

// Starts a run of the mode: replace mode, the current directory as the
// destination, the release's own texts.
void begin_run(Run* run, WalkMode mode);

// A failure found on this thread, told after those of the files handed to
// the writer threads before it, so that the report follows the script.
void note_failure_in_order(Run* run, FailureKind kind, const char* path, int error);

// The bar, drawn for what of the installer's own file is read and
// written; progress_shown is the same for the platform layer's handler.
void show_progress(Run* run);
void progress_shown(void* run);

// Moves behind an entry's data without reading it, and shows it on the bar.
void pass_over(Run* run, const ScriptEntry& entry);

// The destination and an entry's name joined into the run's line.
const char* join_path(Run* run, const ScriptEntry& entry);

// The time an entry's file, link or directory gets: its exact time where
// it carries one, else its DOS stamp.
FileTime entry_time(const ScriptEntry& entry);

#endif  // INSTALLER_RUN_H_
