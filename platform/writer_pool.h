// Files written whole while the walk goes on: a pool of threads makes,
// writes, stamps and links each one into place (a new name at once, an old
// file by a rename over it), so that its name holds a whole file whenever
// the program stops: small files from memory, large ones straight from the
// installer's file, encoded ones decoded on the way, a group's frame once
// for all its files. Whatever the pool does not take is written at once
// as a replacement. What waits for the pool is written in
// dos_layer-posix.h.
#ifndef PLATFORM_WRITER_POOL_H_
#define PLATFORM_WRITER_POOL_H_

#include <stdint.h>

#include "platform/decoding.h"
#include "platform/dos_stamp.h"

// What failed for a file written whole: its data (then it is not in place)
// or its stamp (then it is in place with the time of its writing).
enum FileFailure { WRITE_FAILED, PLACE_FAILED, STAMP_FAILED };

// Writes a file of at most WRITER_MAX_LENGTH bytes at a DOS path with
// its data, modes (as dos_open_replacement takes them) and stamp (words
// out of range set none). A new name, or a regular file to replace (its
// owner, modes and attributes carried over as dos_open_replacement carries
// them), goes to a writer thread when there is a pool; anything else is
// replaced the usual way, here and now. What touches the same name later,
// and whatever may see any file (a command, the end), first waits for the
// files handed over, so what a later record sees is as if each had been
// written at once; finish_writes waits too. A failure is told to
// the handler given to on_file_failure, on this thread and in the
// order the files were given, with the DOS path, what failed and the
// error.
const int WRITER_MAX_LENGTH = 16 * 1024;
void write_whole_file(const char* path, int mode, const void* data, int length,
                      const FileTime& time);
void finish_writes();

// Copies a large entry, length bytes of the installer's own file (handle)
// from its read position on, into the file at a DOS path on a writer
// thread, as write_whole_file writes a small one; the read position is
// left alone. False when not taken (a name that is no regular file or is
// still being written, no pool, a replacement under way): the caller then
// copies it the usual way. With sparse not null the bytes are a sparse
// file's data, placed as it lays them out (holes where it has none).
bool copy_whole_file(const char* path, int mode, int handle, int64_t length, const FileTime& time,
                     const SparseLayout* sparse);

// As copy_whole_file for an encoded entry: length stored bytes from the
// read position, decoded with prefix into a file of decoded_length bytes
// on a writer thread. False when not taken, as there, or when no decoder
// was given. A file whose bytes do not decode fails with CAUSE_UNDECODABLE.
// kept_as, where given, is the prefix these stored bytes are to a later
// file: a file decoded a frame a writer fills it as it goes, where the
// decoder has room for it (Decoder::reserve_prefix).
bool decode_whole_file(const char* path, int mode, int handle, int64_t length,
                       int64_t decoded_length, const DecodingPrefix& prefix, const FileTime& time,
                       const SparseLayout* sparse, const DecodingPrefix* kept_as = 0);

// A group of small encoded files that share one frame: length stored
// bytes from the read position that decode to decoded_length bytes (at
// most GROUP_MAX_LENGTH), the files' data one after the other. The
// frame is decoded on a writer thread, and each file of the group is then
// handed over with write_group_file, its data at an offset of the
// group's; one the pool does not take the caller writes itself from
// decoded_group. The read position is left alone. False when not taken
// (no pool or no decoder, a replacement under way): the caller then
// decodes the frame itself.
const int GROUP_MAX_LENGTH = 4 << 20;
bool begin_group(int handle, int64_t length, int64_t decoded_length);
// The file at offset of the group begun last, length bytes, written whole
// as write_whole_file writes one; one the frame does not decode to
// fails with the frame's error (CAUSE_UNDECODABLE when it decoded short). False when
// not taken, as there.
bool write_group_file(const char* path, int mode, int64_t offset, int64_t length,
                      const FileTime& time);
// The bytes the group begun last decoded to, once decoded: their count,
// data set to the first; -1, errno why, when the frame did not decode.
int64_t decoded_group(const char** data);

// How far the installer's own file is read and written: its read position,
// or the first byte of a large file handed over that no writer has
// written yet, if that is earlier; writing is then set to that file's DOS
// path, else to 0. The bar follows it; shown is called about every 20 ms
// while the layer waits for a writer, to draw it.
int64_t written_position(int handle, const char** writing);
// Each handler is called with the context given beside it.
typedef void (*ProgressShown)(void* context);
typedef void (*FileFailed)(void* context, const char* path, FileFailure failure, int error);
void on_writer_progress(ProgressShown shown, void* context);
void on_file_failure(FileFailed handler, void* context);

#endif  // PLATFORM_WRITER_POOL_H_
