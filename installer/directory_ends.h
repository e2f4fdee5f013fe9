// The directories whose mode or exact time the script gives. Both are
// given once the run's files are in place: a file made in a directory
// moves its time, and one without write permission would take no file.
// They are given the last named first, so that a directory is reached
// while its parent still lets it be (the script names parents first).
#ifndef INSTALLER_DIRECTORY_ENDS_H_
#define INSTALLER_DIRECTORY_ENDS_H_

#include <stddef.h>

#include "installer/format/entry_attributes.h"

// Rule: the main thread's, kept from a directory's record to the end of
// the walk. Each kept directory is its mode (-1: none), its exact time,
// where the one before it starts, and its name with a NUL, one after the
// other in kept (used of size bytes); the last starts at last.
struct DirectoryEnds {
  char* kept;
  size_t used;
  size_t size;
  size_t last;
};

// Keeps the directory entry's mode and time for the end; a directory that
// gives neither is not kept. False when there is no room left: the
// caller gives them at once instead.
bool keep_directory_end(DirectoryEnds* ends, const ScriptEntry& entry);

// Gives the directory name its mode (-1: none) and, where exact, its
// time at once; true when given or when the directory is no longer there.
bool give_directory_end(const char* name, int mode, bool exact, const ExactTime& time);

// Gives every kept directory its mode and time, the last kept first, and
// lets go of them; tells each that exists and cannot be given them to
// failed, with its name and errno.
void give_directory_ends(DirectoryEnds* ends, void (*failed)(void* context, const char* name),
                         void* context);

#endif  // INSTALLER_DIRECTORY_ENDS_H_
