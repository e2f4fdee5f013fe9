// What a run could not do, told on standard error at its end: file
// entries that could not be placed whole or stamped, deletions and stamps
// of existing files that failed, required commands that failed and a file
// cut short while it ran. Commands that failed without being required are
// told too, but are no failure. The first few of each are kept as a line
// of text, with the path as the user sees it on Linux and the reason.
#ifndef INSTALLER_RUN_REPORT_H_
#define INSTALLER_RUN_REPORT_H_

#include "installer/format/listing.h"
#include "platform/dos_process.h"

const int REPORTED_FAILURES = 20;
const int REPORT_LINE_SIZE = QUOTED_PATH_SIZE + 128;

// What failed, by kind, for the final message.
enum FailureKind {
  FAILED_FILE,
  FAILED_LINK,
  FAILED_STAMP,
  FAILED_DELETION,
  FAILED_COMMAND,
  FAILURE_KINDS
};

struct RunReport {
  int failures;  // all of them, beyond those kept
  int by_kind[FAILURE_KINDS];
  char failed[REPORTED_FAILURES][REPORT_LINE_SIZE];
  int commands_failed;
  char command_reports[REPORTED_FAILURES][REPORT_LINE_SIZE];
  // The installer's own file ended before its script did while it ran,
  // or changed after it was checked: the records behind were not acted on.
  bool script_cut_short;
  bool script_changed;
  // The script's names are Linux names: a '\\' in them is no separator.
  bool linux_names;
};

// "could not ACTION PATH: REASON" (ACTION write, link, stamp, delete or
// run, as the kind has it) for a DOS path (or a Linux one, in the style
// the report was told); EPERM is told as a name that leads outside the
// directory.
void note_failure(RunReport* report, FailureKind kind, const char* dos_path, int error);

// A command's wait status (-1: it could not be started, errno why): a
// failure when it did not succeed and was required, else a note. Status
// 127 is told as "was not found" only when the program was not there to
// run (lookup): from a program that was found it is the program's own.
void note_command(RunReport* report, const char* command, bool required, int status,
                  DosProgramLookup lookup);

// Everything that went wrong, the file cut short included.
int failure_count(const RunReport& report);

// What went wrong, by kind, in words for the final message: "1 file could
// not be written, 1 required command failed".
void describe_failures(const RunReport& report, char* out, size_t size);

// The kept lines, in the order told: the commands, the file cut short, the
// failures, and how many more there were; their count, and line index.
int report_line_count(const RunReport& report);
void report_line(const RunReport& report, int index, char* out, size_t size);

// Each kept line on standard error behind program's name.
void print_report(const RunReport& report, const char* program);

#endif  // INSTALLER_RUN_REPORT_H_
