// DOS file and command services, as the installer relies on them.
//
// Paths are DOS paths relative to the current directory: '\' (or '/')
// separates components and names are matched ignoring ASCII case, the exact
// spelling first. A path that would leave the current directory is refused:
// the operation fails as a failed DOS call does. Handles are small integers
// and most operations report failure as -1. After a failure errno tells
// why, as DOS's extended error does: EPERM for a refused path.
#ifndef PLATFORM_DOS_H_
#define PLATFORM_DOS_H_

#include <stdint.h>

// Makes writes past a file-size limit or into a closed pipe fail with an
// error instead of ending the program; on SIGINT, SIGTERM, SIGHUP and
// SIGQUIT removes a new file not yet in place and puts the terminal back
// before the program dies of the signal; and gives a closed standard input,
// output or error /dev/null, so that no file the installer opens can take
// their place and be handed to a command as one of them.
void dos_prepare_process();

// No path leads out of the current directory, through a symlink or
// otherwise, and only regular files are opened, never in a way that can
// block: a FIFO, socket or device where a file is expected fails as a
// missing file does.
int dos_open_read(const char* path);

// Opens a file for writing, never truncating; creates it empty when absent:
// readable and writable, and runnable too when its name ends in .EXE, .COM
// or .BAT.
int dos_open_write(const char* path);

// Whether anything stands at path (a file, a directory, anything else).
// errno is left alone.
bool dos_exists(const char* path);
// The length of the regular file at path; 0 when there is none.
int64_t dos_existing_length(const char* path);

// Starts replacing a file: a new file in the target's directory, written
// through the returned handle (-1 on failure) and put in the target's
// place by dos_place_replacement, so that the target's name holds either
// its whole old contents or the whole new ones whenever the program stops.
// It gets mode (permission bits, less the umask) when mode is not -1;
// otherwise the old file's permission bits with the owner's write bit, or
// a new file's modes as dos_open_write gives them.
int dos_open_replacement(const char* path, int mode);

// Renames the replacement into place once exactly length bytes reached it,
// and closes its handle. False, with the target left as it was and the new
// file gone, when anything failed.
bool dos_place_replacement(int handle, int64_t length);

// Small new files written by a pool of threads while the walk goes on.
// dos_write_new_file takes a file of at most DOS_WRITER_MAX_LENGTH bytes
// whose name does not exist yet, with its data, modes (as for
// dos_open_replacement) and stamp: a writer makes it, writes it, stamps
// it and links it into place, so that it has a name only once whole. False
// when it is not taken (the name exists, or is still being written; no
// pool here): the caller then writes it the usual way. Everything else
// this layer does with a file or a name first waits for the files handed
// over, so what a later record sees is as if each had been written at
// once; dos_finish_writes waits too. A file that could not be placed is
// told to the handler given to dos_on_writer_failure, in the order the
// files were handed over, with its DOS path and the error.
const int DOS_WRITER_MAX_LENGTH = 16 * 1024;
bool dos_write_new_file(const char* path, int mode, const void* data, int length, uint16_t dos_time,
                        uint16_t dos_date);
void dos_finish_writes();
void dos_on_writer_failure(void (*handler)(const char* path, int error));

// Bytes obtained, 0 at the end of the file, -1 on failure.
int dos_read(int handle, void* buffer, int count);

// Reads at an offset without moving the handle's position: as dos_read.
int dos_read_at(int handle, uint64_t offset, void* buffer, int count);

// Writes count bytes; a count of 0 or less writes nothing. Failures and
// short writes are not reported.
void dos_write(int handle, const void* buffer, int count);

// A copy from the installer's own file, as dos_read into a buffer and
// dos_write of what was read would make it, but in large pieces aligned to
// the new file rather than chunk by chunk: dos_read_to_copy moves the read position over up to
// count bytes and says how many there were (-1 for any other handle);
// dos_write_copied(handle, n) gives the n bytes just passed over to handle.
// The bytes reach it at the latest when a megabyte is owed or when
// anything else is done with either file; a failure counts against the
// replacement as a failed write does.
int dos_read_to_copy(int handle, int count);
void dos_write_copied(int handle, int count);

enum DosSeekFrom { DOS_SEEK_START, DOS_SEEK_CURRENT };
void dos_seek(int handle, int64_t offset, DosSeekFrom from);
int64_t dos_position(int handle);
// The file's length, leaving the position alone; -1 on failure.
int64_t dos_file_length(int handle);
void dos_close(int handle);

// Sets the last-write time of an open file from DOS time and date words,
// read as local time. -1 when it fails; words with a field out of range
// set nothing and give DOS_STAMP_INVALID.
const int DOS_STAMP_INVALID = -2;
int dos_set_stamp(int handle, uint16_t dos_time, uint16_t dos_date);

// Clears the read-only attribute (adds the owner's write permission, other
// permissions kept). There is no hidden attribute to clear. A file with
// more than one link is left alone: its other names may be outside.
int dos_clear_attributes(const char* path);

int dos_make_directory(const char* path);
int dos_delete(const char* path);

// Runs a command line through the command interpreter (COMSPEC, else
// /bin/sh) and waits for it; an empty line starts the interpreter on its
// own. A bare program name is looked for in the current directory first,
// with the extensions .COM, .EXE and .BAT. Returns the command's wait
// status (-1 when it could not be started). The command runs in a process
// group of its own, with the terminal while it runs; a signal that ends the
// installer is passed on to it first, and the installer ends by that
// signal once it has ended, as it does when the command dies of ^C or ^\.
int dos_run_command(const char* command_line);

// The installer's own file, the one the program was started from (the path
// given to exec): opened for reading at start, deleted at the end. Sets
// *image_end to where the running program's image ends in that file, or to
// 0 when the file opened is not the running program (a program started
// through the dynamic loader, which then names the loader).
int dos_open_own_file(uint64_t* image_end);
// Opens another installer's file (a host path) the same way, to be walked
// without running it: *image_end is where its own ELF headers say its image
// ends, or, for a file without them, where its trailer says the script
// starts.
int dos_open_archive(const char* host_path, uint64_t* image_end);
// The path the installer's file was opened by, for messages.
const char* dos_own_path();
// Makes a directory (a host path) when it is missing and makes it the
// current one, the directory every DOS path is then relative to. -1, with
// errno set, on failure.
int dos_enter_directory(const char* host_path);
// Deletes the path the program was started by, only while it still names
// the file opened at start (a symlink it was started through goes, its
// target stays).
void dos_delete_own_file();

// Takes a lock on the current directory that the kernel drops when the
// program ends and that commands do not inherit. False when another
// program holds it (errno EWOULDBLOCK) or when it cannot be taken at all
// (a directory that cannot be opened for reading, no descriptor left).
bool dos_lock_directory();

#endif  // PLATFORM_DOS_H_
