// The run's report of what it could not do; see run_report.h.
#include "installer/run_report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include "installer/json_report.h"
#include "platform/decoding.h"
#include "platform/dos_path.h"

// A DOS path as the user sees it on Linux: without a leading "./", with
// '/' between DOS names.
static const char* linux_path(const char* dos_path, bool linux_names) {
  // The result lives in one static buffer, so it holds only until the next call; a caller that
  // needs two paths at once must copy the first.
  static char path[2 * 4096 + 2];  // joined in the driver's path buffer
  // Only one leading "./" or ".\" is dropped: ".\DIR\A.TXT" becomes "DIR/A.TXT". With Linux names
  // the loop below does not run, as a backslash there is part of the name.
  bool here = strncmp(dos_path, ".\\", 2) == 0 || strncmp(dos_path, "./", 2) == 0;
  snprintf(path, sizeof path, "%s", here ? dos_path + 2 : dos_path);
  for (char* at = path; *at != '\0' && !linux_names; at++) {
    if (*at == '\\') {
      *at = '/';
    }
  }
  return path;
}

// Whether the path check refused the path (and not the system the call).
static bool refused_path(const char* dos_path, bool linux_names, int error) {
  static char clean[2 * 4096 + 2];
  // EPERM can come from the path check or from the system, so the check is run on the path again
  // to tell which. An EPERM for a path that passes it keeps the system's own wording.
  return error == EPERM && clean_dos_path(dos_path, clean, sizeof clean,
                                          linux_names ? LINUX_NAMES : DOS_NAMES) != DOS_PATH_OK;
}

// What could not be done, by kind, as a failure's line says it.
static const char* const ACTIONS[FAILURE_KINDS] = {"write", "link", "stamp", "delete", "run"};

void note_failure(RunReport* report, FailureKind kind, const char* dos_path, int error) {
  report->by_kind[kind]++;
  const char* path = linux_path(dos_path, report->linux_names);
  // Quoted where it holds control or other bytes that must not reach a
  // terminal raw.
  static char shown[QUOTED_PATH_SIZE];
  quote_name_into(path, shown, sizeof shown);
  // The causes with wording of their own are tried first; every other error is taken as an errno
  // value and told by strerror.
  const char* reason =
      refused_path(dos_path, report->linux_names, error) ? "the name leads outside the directory"
      : error == EXDEV             ? "a link on the way leads outside the directory"
      : error == CAUSE_UNDECODABLE ? "its compressed data does not decode to its length"
      : error == CAUSE_NO_DECODER  ? "this installer cannot decode compressed data"
                                   : strerror(error);
  // The count is also the index of the next free line, so it is raised only after the line is
  // written. Past REPORTED_FAILURES it goes on counting while no more text is kept.
  if (report->failures < REPORTED_FAILURES) {
    snprintf(report->failed[report->failures], sizeof report->failed[0], "could not %s %s: %s",
             ACTIONS[kind], shown, reason);
  }
  // Outside the limit above: the JSON report is given each failure, with the path unquoted.
  json_report_failure(ACTIONS[kind], path, reason);
  report->failures++;
}

// How a command that did not succeed ended, from its wait status; false
// when it succeeded.
static bool command_failure(int status, DosProgramLookup lookup, char* how, size_t size) {
  // Must come first: -1 is no wait status, so the macros below mean nothing for it. errno still
  // has to be the one the failed start left.
  if (status == -1) {
    snprintf(how, size, "could not be started: %s", strerror(errno));
  } else if (WIFSIGNALED(status)) {
    snprintf(how, size, "was ended by signal %d", WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) {
    // how is left unwritten here, so a caller may read it only after true.
    return false;
  } else if (WEXITSTATUS(status) == 127 && lookup == PROGRAM_NOT_FOUND) {
    snprintf(how, size, "was not found (status 127)");
  } else if (WEXITSTATUS(status) == 126) {
    snprintf(how, size, "could not be run (status 126)");
  } else {
    snprintf(how, size, "exited with status %d", WEXITSTATUS(status));
  }
  return true;
}

void note_command(RunReport* report, const char* command, bool required, int status,
                  DosProgramLookup lookup) {
  char how[80];
  // Called before anything else, because it may read errno, which the reporting and quoting below
  // could overwrite.
  bool failed = command_failure(status, lookup, how, sizeof how);
  // Commands that succeeded are passed on as well, with a null in place of the reason.
  json_report_command(command, required, failed ? how : 0);
  static char shown[QUOTED_PATH_SIZE];
  quote_name_into(command, shown, sizeof shown);
  if (!failed) {
    return;
  }
  if (required) {
    report->by_kind[FAILED_COMMAND]++;
    if (report->failures < REPORTED_FAILURES) {
      snprintf(report->failed[report->failures], sizeof report->failed[0],
               "the required command %s %s", shown, how);
    }
    report->failures++;
  } else {
    // Counted apart from failures and by_kind, so that an optional command never adds to
    // failure_count or to the final message.
    if (report->commands_failed < REPORTED_FAILURES) {
      snprintf(report->command_reports[report->commands_failed], sizeof report->command_reports[0],
               "%s: %s", shown, how);
    }
    report->commands_failed++;
  }
}

// What befell the installer's own file while it ran, if anything did.
static const char* script_trouble(const RunReport& report) {
  return report.script_changed ? "its file changed" : "its file ended before its script did";
}

// Each of the two flags weighs as one failure: 2 failed entries and a script cut short give 3.
int failure_count(const RunReport& report) {
  return report.failures + (report.script_cut_short ? 1 : 0) + (report.script_changed ? 1 : 0);
}

void describe_failures(const RunReport& report, char* out, size_t size) {
  // The rows stand in the order of FailureKind, which indexes them; a new kind needs its row here
  // and its word in ACTIONS.
  static const char* const KINDS[FAILURE_KINDS][2] = {
      {"file", "could not be written"}, {"link", "could not be made"},
      {"stamp", "could not be set"},    {"file", "could not be deleted"},
      {"required command", "failed"},
  };
  size_t used = 0;
  out[0] = '\0';
  for (int kind = 0; kind < FAILURE_KINDS; kind++) {
    int count = report.by_kind[kind];
    // snprintf returns the length the text would have had, so used can pass size. With size 20, "1
    // file could not be written" makes it 27; without this test size - used would wrap to a huge
    // value on the next kind.
    if (count > 0 && used < size) {
      used += static_cast<size_t>(snprintf(out + used, size - used, "%s%d %s%s %s",
                                           used > 0 ? ", " : "", count, KINDS[kind][0],
                                           count == 1 ? "" : "s", KINDS[kind][1]));
    }
  }
  if ((report.script_cut_short || report.script_changed) && used < size) {
    snprintf(out + used, size - used, "%s%s", used > 0 ? ", " : "", script_trouble(report));
  }
}

int report_line_count(const RunReport& report) {
  int commands =
      report.commands_failed < REPORTED_FAILURES ? report.commands_failed : REPORTED_FAILURES;
  int failures = report.failures < REPORTED_FAILURES ? report.failures : REPORTED_FAILURES;
  // 2 command notes, a script cut short and 23 failures make 2 + 1 + 20 + 1 = 24 lines.
  // report_line must split the index in the same order and by the same conditions.
  return commands + (report.script_cut_short || report.script_changed ? 1 : 0) + failures +
         (report.failures > REPORTED_FAILURES ? 1 : 0);
}

// Takes the index down section by section until it falls into one. It must be below
// report_line_count, since whatever is left over is told as the "and more" line.
void report_line(const RunReport& report, int index, char* out, size_t size) {
  int commands =
      report.commands_failed < REPORTED_FAILURES ? report.commands_failed : REPORTED_FAILURES;
  if (index < commands) {
    snprintf(out, size, "%s", report.command_reports[index]);
    return;
  }
  index -= commands;
  if (report.script_cut_short || report.script_changed) {
    if (index == 0) {
      snprintf(out, size, "%s while it ran: the records behind were not acted on",
               script_trouble(report));
      return;
    }
    index--;
  }
  if (index < REPORTED_FAILURES && index < report.failures) {
    snprintf(out, size, "%s", report.failed[index]);
  } else {
    // Reached with index 20 when more than 20 failed: of 23 failures this tells "and 3 more".
    snprintf(out, size, "and %d more", report.failures - REPORTED_FAILURES);
  }
}

void print_report(const RunReport& report, const char* program) {
  char line[REPORT_LINE_SIZE + 64];
  for (int i = 0; i < report_line_count(report); i++) {
    report_line(report, i, line, sizeof line);
    fprintf(stderr, "%s: %s\n", program, line);
  }
}
