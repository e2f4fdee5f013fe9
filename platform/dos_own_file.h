// The installer's own file: found and opened at start, read record by
// record through a buffer, its entries' data copied out in large aligned
// pieces, and deleted at the end. The reads, seeks and closes here take
// any handle of this layer; only the installer's own file is buffered.
#ifndef PLATFORM_DOS_OWN_FILE_H_
#define PLATFORM_DOS_OWN_FILE_H_

#include <stdint.h>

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
// Deletes the installer's own file, only while the path it was started by
// still names the file opened at start, and only where it lies in the
// current directory, the one installed into (a file started from
// elsewhere, a download, stays); the link it was started through goes too
// where that lies there.
void dos_delete_own_file();

// Bytes obtained, 0 at the end of the file, -1 on failure.
int dos_read(int handle, void* buffer, int count);

// Reads at an offset without moving the handle's position: as dos_read.
int dos_read_at(int handle, uint64_t offset, void* buffer, int count);

// A copy from the installer's own file, as dos_read into a buffer and
// dos_write of what was read would make it, but in large pieces aligned to
// the new file rather than chunk by chunk: dos_read_to_copy moves the read
// position over up to count bytes and says how many there were (-1 for any
// other handle); dos_write_copied(handle, n) gives the n bytes just passed
// over to handle. The bytes reach it at the latest when a megabyte is owed
// or when anything else is done with either file; a failure counts against
// the replacement as a failed write does.
int dos_read_to_copy(int handle, int count);
void dos_write_copied(int handle, int count);

enum DosSeekFrom { DOS_SEEK_START, DOS_SEEK_CURRENT };
void dos_seek(int handle, int64_t offset, DosSeekFrom from);
int64_t dos_position(int handle);
// The file's length, leaving the position alone; -1 on failure.
int64_t dos_file_length(int handle);
void dos_close(int handle);

#endif  // PLATFORM_DOS_OWN_FILE_H_
