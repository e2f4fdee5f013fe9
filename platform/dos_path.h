// Checking and cleaning of the DOS paths that an install script names.
//
// The installer works in and below the current directory, so a path from the
// script must stay there: one that is absolute, names a drive or climbs with
// ".." is refused outright, never rewritten into something else. A path that
// passes comes back in POSIX form: components joined by '/', with "." and
// empty components dropped ("." when nothing is left).
#ifndef PLATFORM_DOS_PATH_H_
#define PLATFORM_DOS_PATH_H_

#include <stddef.h>

enum DosPathResult {
  DOS_PATH_OK = 0,
  DOS_PATH_EMPTY,     // no characters at all
  DOS_PATH_ABSOLUTE,  // starts with '\' or '/'
  DOS_PATH_DRIVE,     // a component starts with a drive letter and ':'
  DOS_PATH_PARENT,    // has a ".." component
  DOS_PATH_TOO_LONG,  // the cleaned form does not fit the output buffer
};

// How a script spells its names: as DOS names ('\' and '/' separate
// components, a drive letter is refused, case is ignored when matching), or
// as Linux names ('/' alone separates, any other byte belongs to the name,
// matched byte for byte).
enum DosNameStyle { DOS_NAMES, LINUX_NAMES };

// out receives the cleaned path.
DosPathResult clean_dos_path(const char* path, char* out, size_t out_size,
                             DosNameStyle style = DOS_NAMES);

// A short English description of a result, for the packing tool's messages.
const char* dos_path_problem(DosPathResult result);

// Whether a name ends in .COM, .EXE or .BAT, ignoring case: a program, which
// DOS runs by its name and the installer makes runnable.
bool dos_is_program_name(const char* name);

#endif  // PLATFORM_DOS_PATH_H_
