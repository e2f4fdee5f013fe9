// What the POSIX files of the DOS layer share, behind dos.h: host paths
// resolved and opened beneath the current directory, the directory kept
// open for the files of a package, the name of a new file not yet in
// place (for the signal handlers to remove), the installer's own file as
// it was opened, and the copy that must be settled before anything else
// touches a file.
#ifndef PLATFORM_DOS_POSIX_H_
#define PLATFORM_DOS_POSIX_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

const int HOST_PATH_SIZE = 4096;

// Turns a DOS path into the host path it names: each component is the entry
// of that exact name, else the entry matching it ignoring case, else the name
// as spelled. Fails (errno EPERM) for a path that leaves the current
// directory. *absent, when asked for, tells whether the last component is
// known not to exist.
bool resolve_path(const char* dos_path, char* host_path, bool* absent = 0);

// Opens a host path from resolve_path so that nothing on the way leads out
// of the current directory (openat2 with RESOLVE_BENEATH, else a walk that
// refuses every symlink).
int open_beneath(const char* host_path, int flags, mode_t mode = 0);

// Opens a DOS path as a regular file only, never blocking; the copy under
// way is settled first.
int open_regular_beneath(const char* path, int flags, mode_t mode = 0);

// The directory that holds a host path, opened beneath the current one
// and kept, and the path's last component; what a command may have changed
// is dropped with drop_kept_directory. kept_directory_name is its host path.
int open_parent(const char* host_path, const char** last);
void drop_kept_directory();
const char* kept_directory_name();

// The name under /proc by which an open handle reaches its file: a way to
// change or link the very file a handle holds, whatever its path now leads to.
struct ProcessFdPath {
  explicit ProcessFdPath(int handle) { snprintf(path, sizeof path, "/proc/self/fd/%d", handle); }
  char path[32];
};

// The new file of the entry being written, while it has a name in its
// directory that is not the target's: removed if the program is stopped.
const int PENDING_NAME_SIZE = 32;
extern int pending_directory;
extern char pending_name[PENDING_NAME_SIZE];

// The installer's own file as opened at start, to know it again.
extern dev_t own_device;
extern ino_t own_inode;

// The umask the program started with.
extern mode_t process_umask;

// Writes all count bytes, going on after a signal; false on failure, with
// errno set (ENOSPC for a write that wrote nothing).
bool write_all(int handle, const char* bytes, int count);

// Finishes the copy under way before anything else touches a file.
void settle_copy();

// Waits until every new file handed to the writers is in place or has
// failed: called first by everything else that touches a file or a name.
void settle_writers();

// Local time for DOS stamp words; false for words out of range. Main
// thread only (it keeps the last conversion).
bool dos_stamp_seconds(uint16_t dos_time, uint16_t dos_date, time_t* seconds);

// Removes the named new files (.installing-PID-N) that runs killed where
// O_TMPFILE was refused left in a directory, those whose process no longer
// runs; once for each directory written into in turn. A change of
// directory starts afresh.
void remove_stale_temporaries(int directory, const char* host_directory);
void forget_swept_directory();

#endif  // PLATFORM_DOS_POSIX_H_
