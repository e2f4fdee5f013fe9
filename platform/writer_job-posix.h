// One file a writer thread writes, as the pool in writer_pool-posix.cc
// hands it over: the job, what the main thread sets before it is handed
// over and what the writer sets, and how a writer carries it out.
#ifndef PLATFORM_WRITER_JOB_POSIX_H_
#define PLATFORM_WRITER_JOB_POSIX_H_

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "platform/dos_layer-posix.h"
#include "platform/writer_pool.h"

const int MAX_WRITERS = 12;
static_assert(1 + MAX_WRITERS <= DECODING_SLOTS, "each writer has a decoding context");

// A group's frame decoded once, by a job of its own, for the jobs of the
// group's files, which wait until it is done. Rules: data, size and error
// are written by the decoding job alone, without the pool's lock, before
// it sets decoded under the lock; every other thread reads them only once
// it has seen decoded under the lock. The main thread resets them, under
// the lock, only while users is 0. users is the main thread's alone.
struct GroupBuffer {
  char data[GROUP_MAX_LENGTH];
  int64_t size;  // the bytes decoded
  bool decoded;  // the decoding job is done: size and error hold
  int error;     // 0, or why the frame did not decode
  int users;     // jobs handed over and not yet collected that use it
};

// A large encoded file decoded by several writers at once, a frame each,
// into one new file the main thread made (fd). Rules: the main thread sets
// fd and frames before it hands over the file's first job, and placing
// before it hands over its last, and takes the split again only once
// uncollected (its own count of the file's jobs not yet collected) is 0;
// ended and error are changed under the pool's lock by the file's jobs;
// the one that ends last places the file with the last job (placing, the
// one that holds its name) where error is 0, and lets it go otherwise.
struct SplitFile {
  int fd;
  // The pages of a prefix slot reserved for the file's bytes (a later
  // file's long prefix), each frame copied to its place there too; 0:
  // none. kept_as is that prefix.
  char* kept;
  DecodingPrefix kept_as;
  int frames;
  int ended;
  int error;
  int uncollected;
  struct Job* placing;
};

// One file handed over. Rules: the main thread sets everything up to
// group_offset (prepare_job) before it hands the job over, under the lock
// (count and untaken), and changes none of it until it has collected the
// job; the writer that takes it sets what follows, written atomically and
// done under the lock, the rest before done; the main thread reads those
// once it has seen done under the lock. temporary is the writer's while
// it has the job, and read by the signal handlers.
struct Job {
  // Set by the main thread before the job is handed over.
  int directory;  // a handle of the target's directory, the job's own
  char name[256];
  // The directory's device and inode: the job's name is name there, by
  // whatever path it is reached.
  dev_t directory_device;
  ino_t directory_inode;
  char path[HOST_PATH_SIZE];  // the DOS path, for a failure's report
  int given_mode;             // as the caller gave it, for the usual write
  mode_t mode;                // the new file's
  // The regular file it replaces (old.file -1 for a new name): its owner,
  // group, modes and attributes carry over, and the new file is renamed
  // over it from a name of its own, which a signal handler removes while
  // it is set.
  ReplacedFile old;
  TemporaryName temporary;
  bool stamped;
  struct timespec when;
  // The data: length bytes in data (a small file), or at offset in the
  // installer's own file (a large one), read by the writer.
  bool from_own_file;
  bool large;  // decodes to LARGE_JOB_BYTES or more
  int64_t offset;
  int64_t length;
  // Encoded: those bytes decode, by the writers' decoder, into the file's
  // decoded_length bytes.
  bool decode;
  int64_t decoded_length;
  DecodingPrefix prefix;
  // A sparse file's: its data go where layout says.
  bool sparse;
  SparseLayout layout;
  // A frame of a split file (split not null): its stored bytes decode to
  // decoded_length bytes at frame_at of the file. The file's last job also
  // holds its name, the old file and the stamp, and the whole file's
  // stored bytes for the usual write.
  SplitFile* split;
  int64_t frame_at;
  bool places_split;
  int64_t whole_offset;
  int64_t whole_length;
  int64_t whole_decoded_length;
  char data[WRITER_MAX_LENGTH];
  // A group's: the job that decodes its frame into group (no file of its
  // own), or a file whose length bytes are group's from group_offset on.
  GroupBuffer* group;
  bool decodes_group;
  int64_t group_offset;
  // Set by the writer: how much of a large file is written (read by the
  // main thread for the bar, atomically), and whether the job is done.
  int64_t written;
  bool taken;  // by a writer: set under the lock
  bool done;
  bool quiet;  // done with nothing to tell or redo: collected ahead of its turn
  int error;   // 0 when the file is in place and stamped
  FileFailure failure;
  // To be written the usual way, at collection: a way the pool cannot go
  // here (O_TMPFILE refused, no descriptor left, the link refused), which
  // ends the pool, or a name that another process made meanwhile, which
  // the usual way replaces.
  bool redo;
  bool pool_cannot;
};

// Writes the job's file as the usual replacement would: the old file's
// owner, modes and attributes carried over, and a file whose data is whole
// in place even when its stamp fails; sets the job's outcome. writer is
// the writer's number (0 to MAX_WRITERS - 1), for its buffers.
void write_job(Job* job, int writer);

// Places a split file once every frame has ended, error the first of
// theirs (then it is let go of); sets the job's outcome as write_job does.
void place_split(Job* job, int writer, int error);

// The data of a job of a small file: its own, or its group's.
const char* job_data(const Job* job);

// Decodes a group's frame (the job's bytes of the installer's own file)
// into its buffer; sets its size and error, not its decoded flag.
void decode_group(Job* job, int writer);

#endif  // PLATFORM_WRITER_JOB_POSIX_H_
