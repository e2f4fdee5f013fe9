// DOS file and directory services that take a path, and the lock on the
// directory the installer works in.
//
// Paths are DOS paths relative to the current directory: '\' (or '/')
// separates components and names are matched ignoring ASCII case, the exact
// spelling first. A path that would leave the current directory is refused:
// the operation fails as a failed DOS call does. Handles are small integers
// and most operations report failure as -1. After a failure errno tells
// why, as DOS's extended error does: EPERM for a refused path.
#ifndef PLATFORM_DOS_PATHS_H_
#define PLATFORM_DOS_PATHS_H_

#include <stdint.h>

#include "platform/dos_path.h"
#include "platform/dos_stamp.h"

// How the paths given from now on are spelled (DOS names at start): Linux
// names are taken as they stand, no case ignored.
void dos_set_name_style(DosNameStyle style);
DosNameStyle dos_name_style();

// No path leads out of the current directory, through a symlink or
// otherwise, and only regular files are opened, never in a way that can
// block: a FIFO, socket or device where a file is expected fails as a
// missing file does.
int dos_open_read(const char* path);

// Opens a file for writing, never truncating; creates it empty when absent:
// readable and writable, and runnable too when its name ends in .EXE, .COM
// or .BAT. A file with more than one link is first replaced by a copy of
// itself (as dos_open_replacement would make it), so that nothing done
// through the handle reaches its other names, which may be outside.
int dos_open_write(const char* path);

// Whether anything stands at path (a file, a directory, anything else).
// errno is left alone.
bool dos_exists(const char* path);
// The length of the regular file at path; 0 when there is none.
int64_t dos_existing_length(const char* path);

// Clears the read-only attribute (adds the owner's write permission, other
// permissions kept). There is no hidden attribute to clear. A file with
// more than one link is left alone: its other names may be outside.
int dos_clear_attributes(const char* path);

// Makes a directory; with mode not -1, never more open than its mode bits
// and the owner's own (the mode itself is given by dos_finish_directory,
// once its files are in).
int dos_make_directory(const char* path, int mode);

// Gives the directory at path its last-write time (where the time gives
// one) and, with mode not -1, its mode bits: the permission bits less the
// umask, setgid and sticky as they are. Never through a link. -1, errno
// why, when it cannot.
int dos_finish_directory(const char* path, int mode, const FileTime& time);

// Makes a symbolic link at path holding target, whatever its text: made
// beside and renamed into place, so that the name holds the old file or
// link or the whole new link; never over a directory (EISDIR). Nothing is
// ever opened through it here. It gets the time given, where that gives
// one: LINK_STAMP_FAILED, errno why, when it is in place without it.
const int LINK_STAMP_FAILED = -2;
int make_symbolic_link(const char* path, const char* target, const FileTime& time);
int dos_delete(const char* path);

// Makes a directory (a host path) and those on the way to it when they are
// missing, and makes it the current one, the directory every DOS path is
// then relative to. -1, with errno set, on failure.
int dos_enter_directory(const char* host_path);

// Removes the directories dos_enter_directory made on the way, the last
// first, where nothing was put in them.
void dos_take_back_entered_directory();

// Takes a lock on the current directory that the kernel drops when the
// program ends and that commands do not inherit. False when another
// program holds it (errno EWOULDBLOCK) or when it cannot be taken at all
// (a directory that cannot be opened for reading, no descriptor left).
bool lock_directory();

#endif  // PLATFORM_DOS_PATHS_H_
