// What the POSIX files of the DOS layer share, behind its public headers:
// the waits, host paths resolved and opened beneath the current directory,
// the directory kept open for the files of a package, the rules every new
// file is made by, and what each file tells the others of its own state.
//
// The waits. This is the one place they are written down. The layer keeps
// work under way behind the caller's back: the bytes of an entry owed to
// its new file (the lazy copy, in the own file's part) and the files, small
// and large, and groups' frames handed to the writer threads. So every
// public function begins with one of three waits:
// - wait_for_copy(), in what reads the installer's own file or uses a
//   handle: the copy is paid;
// - wait_for_name(path), in what touches one name: the copy is paid, and
//   when a file handed to the writers has that name, every file handed
//   over is in place or has failed first (a directory record, a
//   replacement, a stamp, a delete of another name go on beside them);
// - wait_for_everything(), in what may see any file (a command, the end, a
//   change of directory, the lock): the copy is paid and every file handed
//   over is in place or has failed, so a later record sees the tree as if
//   each had been written at once.
// Reads of the installer's own file do not wait for the writers: that is
// what lets them work while the walk goes on. The hand-over itself waits
// for a name in flight (a second file of that name goes the usual way once
// the first is in place), and a group's buffer is reused only once no job
// that reads it is left. Failures are told in the order the files were
// handed over, on the main thread, whatever waits: the writers' at their
// collection, and the driver's own only after finish_writes, so that the
// writers' earlier ones come first. One replacement is under way at a
// time, and no file is handed to the writers meanwhile: so the writers
// are idle whenever one is, and collecting them never begins a second.
#ifndef PLATFORM_DOS_LAYER_POSIX_H_
#define PLATFORM_DOS_LAYER_POSIX_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "platform/dos_stamp.h"
#include "platform/writer_pool.h"

const int HOST_PATH_SIZE = 4096;

// --- Barriers ---------------------------------------------------------------
// Finishes the copy under way (dos_own_file-posix.cc).
void wait_for_copy();
// Waits until every new file handed to the writers is in place or has
// failed, its failure told (writer_pool-posix.cc).
void wait_for_writers();
// Both: first in everything that may see any file.
inline void wait_for_everything() {
  wait_for_copy();
  wait_for_writers();
}
// The copy paid, and the writers waited for when one has the name at
// dos_path (writer_pool-posix.cc).
void wait_for_name(const char* dos_path);

// --- Paths (dos_paths-posix.cc) ---------------------------------------------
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

// The directory that holds a host path, opened beneath the current one
// and kept, and the path's last component; what a command may have changed
// is dropped with drop_kept_directory. kept_directory_name is its host path.
// kept_directory_opening counts the times it was opened, so that a handle
// made from it can be told apart from one made from an earlier opening.
int open_parent(const char* host_path, const char** last);
// The kept directory's device and inode, which name it whatever path led
// there (a link the script made among them); false when none is kept.
bool kept_directory_identity(dev_t* device, ino_t* inode);
// Whether this run made the directory of that device and inode: every name
// in it is then this run's own doing, and a new one needs no lookup.
bool made_by_this_run(dev_t device, ino_t inode);
void drop_kept_directory();
const char* kept_directory_name();
unsigned kept_directory_opening();

// Removes the named new files (.installing-PID-N) that runs killed where
// O_TMPFILE was refused left in a directory, those whose process no longer
// runs; once for each directory written into in turn, and never in one
// this run made. A change of directory starts afresh.
void remove_stale_temporaries(int directory, const char* host_directory);
void forget_swept_directory();

// --- New files (new_files-posix.cc, dos_replacement-posix.cc) -----------
// The name under /proc by which an open handle reaches its file: a way to
// change or link the very file a handle holds, whatever its path now leads to.
struct ProcessFdPath {
  explicit ProcessFdPath(int handle) { snprintf(path, sizeof path, "/proc/self/fd/%d", handle); }
  char path[32];
};

// The modes a new file is created with (the umask then applies): mode's
// permission bits when it is not -1, else readable and writable, and
// runnable too when name ends in .EXE, .COM or .BAT.
mode_t new_file_mode(const char* name, int mode);

// Gives a file made with O_TMPFILE the name `name` in directory: through
// its handle, else through /proc. -1, with errno, when neither works.
int link_unnamed(int handle, int directory, const char* name);

// A name of its own (".installing-PID-N") that a new file or link holds
// in its directory before it is renamed over its target, removed by the
// signal handlers while set. Rule: named and cleared by the one thread
// that places the file; set is written atomically, after the name, so
// that a handler never reads a name half written.
struct TemporaryName {
  int directory = -1;
  char name[32];
  int set;
};
// Gives it a name in directory that no other of this run, on any thread,
// has had, and marks it set.
void name_temporary(TemporaryName* temporary, int directory);
// Marks it no longer set; the name, if it still stands, is the caller's to
// remove.
void clear_temporary(TemporaryName* temporary);
// Removes it where it is set; safe in a signal handler.
void remove_temporary(const TemporaryName& temporary);

// A writer names temporaries only between begin_placing (false: the run
// is stopping, place nothing) and end_placing. A handler of a signal that
// ends the program calls stop_placing first: from then on no writer names
// one, and it returns once none is between the two (or after a second),
// so that the temporaries it then removes are all there will be. Safe in
// a signal handler.
bool begin_placing();
void end_placing();
void stop_placing();

// Whether a file made with O_TMPFILE in directory can be given a name
// here (tried once a run); false too where O_TMPFILE is refused.
bool unnamed_files_can_be_linked(int directory);

// Sets a file's last-write time, its access time untouched.
int set_write_time(int handle, const struct timespec& when);

// The moment a file time stands for: the exact one, or the DOS stamp's
// words read as local time; false for words out of range. Main thread
// only (it keeps the last conversion).
bool file_time_moment(const FileTime& time, struct timespec* when);

// Writes all count bytes, going on after a signal; false on failure, with
// errno set (ENOSPC for a write that wrote nothing).
bool write_all(int handle, const char* bytes, int count);

// The regular file a new one replaces, found in directory as last: an
// O_PATH handle on it (-1 when no regular file stands there), the
// permission bits to give the new file (-1 to leave its own: the given
// mode less the umask, else the old bits with the owner's write bit), its
// owner and group, and its host path, for its attributes where /proc is
// missing. False, errno why, when a regular file stands there but cannot
// be held. release_replaced_file closes the handle.
struct ReplacedFile {
  int file = -1;
  int mode = -1;
  // Something other than a regular file stands at the name, or what stands
  // there could not be told (file is -1 then).
  bool other_stands = false;
  uid_t owner;
  gid_t group;
  char by_name[HOST_PATH_SIZE];
};
bool find_replaced_file(int directory, const char* last, bool absent, int given_mode,
                        ReplacedFile* old);
void release_replaced_file(ReplacedFile* old);

// Gives the new file what says who may use the old one: its owner and
// group where the installer may set them (as root, or a group it is a
// member of), and its extended attributes, ACLs among them, but for a file
// capability, which the new contents have not earned. What cannot be set
// is left as the new file has it. The attributes are read through the old
// file's handle under /proc; without /proc, by its name while that still
// holds it. False (errno EAGAIN) when they cannot be read either way: the
// old file is then kept rather than replaced by one that lost them. names
// and value are the caller's buffers, of the kernel's limits.
const int XATTR_LIST_SIZE = 65536;
const int XATTR_VALUE_SIZE = 65536;
bool carry_over_ownership(int handle, const ReplacedFile& old, char* names, char* value);

// Puts a new file whose data is whole at last in directory, the one way
// every thread does: the old file's owner, group and attributes carried
// over and its modes given (old.file -1: a new name), the stamp set (to
// *when, when not null), then linked at last at once where it is a new
// name, else given temporary (unless the file already holds it: one made
// under it) and renamed over the target. A new name found taken is
// renamed over too when replace_taken, else EEXIST. 0 when in place and
// stamped; otherwise the error and *failure: WRITE_FAILED (what says who
// may use it could not be given: nothing is placed), PLACE_FAILED (the
// link or the rename) or STAMP_FAILED (in place, with the time of its
// writing). names and value are the caller's buffers, as for
// carry_over_ownership.
int place_new_file(int handle, int directory, const char* last, const ReplacedFile& old,
                   TemporaryName* temporary, bool replace_taken, const struct timespec* when,
                   char* names, char* value, FileFailure* failure);

// Replaces the file at a DOS path by length bytes of data, its modes as
// dos_open_replacement gives them, stamped with *when when that is not
// null: the whole replacement in one call. True when it is in place and
// stamped; otherwise *failure says what failed, errno why. It waits for
// no writer: its caller has (write_whole_file), or is collecting the
// writers' files (those refused O_TMPFILE, whose names no other file
// handed over can hold).
bool replace_whole(const char* path, const void* data, int length, int mode,
                   const struct timespec* when, FileFailure* failure);

// The same with length bytes at offset of the file open as source, read
// with pread (the handle's position is left alone); with decoded_length
// not -1, those bytes are decoded by the writers' decoder, with prefix,
// into a file of that length (CAUSE_UNDECODABLE when they do not decode);
// with sparse not null, what they are (or decode to) are a sparse file's
// data, placed as it lays them out.
bool replace_from_file(const char* path, int source, int64_t offset, int64_t length,
                       int64_t decoded_length, const DecodingPrefix& prefix,
                       const SparseLayout* sparse, int mode, const struct timespec* when,
                       FileFailure* failure);

// Replaces the regular file at a DOS path by a copy of itself, made as a
// replacement is (its modes, owner and attributes carried over): a file
// of its own where it had other links. False, errno why, on failure.
bool replace_with_copy(const char* path);

// Whether a replacement is under way. No file is handed to the writers
// meanwhile (write_whole_file checks): so the writers are idle
// whenever one is, and collecting them can never begin a second.
bool replacement_open();

// Writes to a handle, counting what reaches the replacement under way when
// it is that one's; a failed write fails the replacement (fail_replacement)
// with its error. replacement_written is what reached it.
void write_counted(int handle, const char* bytes, int count);
void fail_replacement(int error);
bool replacement_failed();
int64_t replacement_written();

// Makes a symbolic link holding target at last in directory: at once where
// nothing stands there, else under a new name renamed over last, unless a
// directory stands there (EISDIR); the new name is removed if the program
// is stopped meanwhile. -1, errno why.
int place_link(int directory, const char* last, const char* target);

// Removes the named new file of the replacement under way, if it has one,
// and those the writer threads are renaming over their targets; safe in a
// signal handler.
void remove_pending_file();
void remove_writer_temporaries();

// The umask the program started with (set by dos_prepare_process).
mode_t process_umask();
void remember_umask();

// --- The installer's own file (dos_own_file-posix.cc) -------------------------
// Whether a file is the one the installer was started from.
bool is_own_file(dev_t device, ino_t inode);
// The handle the installer's own file is read through (-1 when closed):
// the writer threads read their large files from it with pread.
int own_file_handle();

#endif  // PLATFORM_DOS_LAYER_POSIX_H_
