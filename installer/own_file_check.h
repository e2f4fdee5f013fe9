// Opening the installer's file and checking it before anything is done
// with it: a file that is not the running program, is cut short, was
// changed after packing or is no installer is refused with one line on
// standard error, before anything is drawn or touched.
#ifndef INSTALLER_OWN_FILE_CHECK_H_
#define INSTALLER_OWN_FILE_CHECK_H_

#include "installer/format/script_check.h"

// Whether a refusal is told on standard error or kept quiet (for the
// release's name in --help and --version, which says so itself).
enum RefusalOutput { REFUSALS_TOLD, REFUSALS_QUIET };

// Opens the installer's file (installer, a host path, or the program's own
// when null) into *handle and checks it, telling record_seen (when set) of
// each record the check walks, with context. 0 when it may be walked, else
// the exit status of the refusal; check holds the verdict.
int open_and_check(const char* installer, RefusalOutput output, RecordSeen record_seen,
                   void* context, ScriptCheck* check, int* handle);

// The exit status when the file is found cut short by a fault while it is
// checked (it is read through a mapping): EXIT_DAMAGED unless a tool that
// checks another installer's file ends its own way.
void set_cut_short_status(int status);

// The path the installer's file was opened by, quoted as the listing
// quotes a name, for the lines it writes on standard error.
const char* shown_own_path();

// "PROGRAM: PROBLEM; nothing was changed: ADVICE" on standard error.
void tell_refusal(const char* problem, const char* advice);

#endif  // INSTALLER_OWN_FILE_CHECK_H_
