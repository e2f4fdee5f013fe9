// The run's report for a program that reads it (--report FILE): one JSON
// object, its events in the script's order, closed with the verdict and
// the exit status (a run ended by a signal leaves it unclosed, which a
// reader refuses):
//
//   {"installer": "./SETUP.EXE",
//    "events": [
//      {"action": "write", "path": "B.TXT", "outcome": "failed",
//       "reason": "Is a directory"},
//      {"action": "run", "command": "sh post.sh", "required": true,
//       "outcome": "done"}],
//    "refusal": "...",            (only when it refused to start)
//    "written": {"files": 7, "links": 0, "directories": 3, "stamps": 0},
//    "verdict": "incomplete", "status": 1}
//
// Every command run and every failure is an event; a file, link, stamp
// or directory that was placed is counted in "written". Paths and commands
// are as they stand, a path with '/' between its names, in JSON strings; a
// byte that is no UTF-8 is written as the four characters \xHH.
#ifndef INSTALLER_JSON_REPORT_H_
#define INSTALLER_JSON_REPORT_H_

#include <stddef.h>

// Starts the report in path (made or emptied, mode 0644 less the umask);
// false, errno why, when it cannot. Without it every call below does
// nothing.
bool json_report_open(const char* path);

// A failure: action ("write", "link", "stamp", "delete"), the path, the
// reason.
void json_report_failure(const char* action, const char* path, const char* reason);

// A command run; failure is how it failed, or null when it succeeded.
void json_report_command(const char* command, bool required, const char* failure);

// Why the installer refused to start, as its line on standard error says.
void json_report_refusal(const char* problem);

// What the run placed, its verdict and its exit status; closes the report:
// 0, or why it could not be written whole (an errno value; what followed
// the failed write is left out). A run that refused to start has the
// verdict "refused" whatever it is given.
struct JsonReportCounts {
  int files;
  int links;
  int directories;
  int stamps;
};
int json_report_close(const JsonReportCounts& written, const char* verdict, int status);

// Writes text into out as the body of a JSON string: '"', '\' and control
// bytes escaped, a byte that is no UTF-8 as \xHH (its backslash escaped);
// false when out is too small.
bool json_escape(const char* text, char* out, size_t size);

#endif  // INSTALLER_JSON_REPORT_H_
