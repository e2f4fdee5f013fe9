// A file replaced whole, and stamps: the new contents are written into a
// new file beside the target and put in its place only once complete, so
// that the target's name holds either its whole old contents or the whole
// new ones whenever the program stops. One replacement is under way at a
// time.
#ifndef PLATFORM_DOS_REPLACEMENT_H_
#define PLATFORM_DOS_REPLACEMENT_H_

#include <stdint.h>

#include "platform/dos_stamp.h"

// Starts replacing the file at a DOS path: a new file in the target's
// directory, written through the returned handle (-1 on failure; EBUSY
// while another replacement is under way) and put in the target's place
// by dos_place_replacement. It gets mode (permission bits, less the umask)
// when mode is not -1; otherwise the old file's permission bits with the
// owner's write bit, or a new file's modes as dos_open_write gives them.
int dos_open_replacement(const char* path, int mode);

// Renames the replacement into place once exactly length bytes reached it,
// and closes its handle. False, with the target left as it was and the new
// file gone, when anything failed.
bool dos_place_replacement(int handle, int64_t length);

// Fails the replacement under way through handle with error: it will not
// be put in place, whatever reaches it later.
void dos_fail_replacement(int handle, int error);

// For a sparse file's replacement: what is written next goes at offset
// (false, the replacement failed, when it cannot), and once its data are
// written, its size, the holes at its end included.
bool dos_seek_replacement(int handle, int64_t offset);
void dos_end_sparse_replacement(int handle, int64_t size);

// Writes count bytes; a count of 0 or less writes nothing. Failures and
// short writes are not reported here; on a replacement they make
// dos_place_replacement fail.
void dos_write(int handle, const void* buffer, int count);

// Sets the last-write time of an open file: the exact time given, else
// the DOS time and date words read as local time. -1 when it fails; words
// with a field out of range set nothing and give DOS_STAMP_INVALID.
const int DOS_STAMP_INVALID = -2;
int dos_set_stamp(int handle, const FileTime& time);

#endif  // PLATFORM_DOS_REPLACEMENT_H_
