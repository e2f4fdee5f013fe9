// How a writer thread writes one file; see writer_job-posix.h.
#include "platform/writer_job-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/decoding.h"
#include "platform/dos_own_file.h"

namespace {

// A large file is copied from the installer's file through a buffer of
// the writer's own, in pieces that end on 256 KiB boundaries of the new
// file, so that its pages are filled whole.
const int COPY_PIECE = 256 * 1024;
char copy_buffers[MAX_WRITERS][COPY_PIECE];
// Each writer's buffers for the attributes of a file it replaces.
char attribute_names[MAX_WRITERS][XATTR_LIST_SIZE];
char attribute_values[MAX_WRITERS][XATTR_VALUE_SIZE];

// Where a writer's decoded bytes go: its new file (at its offset, or from
// at where that is not -1: a split file's frame), and why they could not.
struct DecodedSink {
  int fd;
  int error;
  int64_t at;
  // A frame's place in the pages of a prefix kept, and what is left of
  // the frame (copy 0: none).
  char* copy;
  int64_t copy_left;
};

// A sparse file's next extent starts at offset of the new file.
bool seek_new_file(void* sink, int64_t offset) {
  DecodedSink* into = static_cast<DecodedSink*>(sink);
  if (lseek(into->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    into->error = errno;
    return false;
  }
  return true;
}

bool to_new_file(void* sink, const void* bytes, int count) {
  DecodedSink* into = static_cast<DecodedSink*>(sink);
  const char* from = static_cast<const char*>(bytes);
  if (into->copy != 0) {
    if (count > into->copy_left) {
      into->error = EIO;
      return false;
    }
    memcpy(into->copy, from, static_cast<size_t>(count));
    into->copy += count;
    into->copy_left -= count;
  }
  while (into->at >= 0 && count > 0) {
    ssize_t written = pwrite(into->fd, from, static_cast<size_t>(count), into->at);
    if (written <= 0 && errno != EINTR) {
      into->error = written == 0 ? ENOSPC : errno;
      return false;
    }
    written = written > 0 ? written : 0;
    from += written;
    count -= static_cast<int>(written);
    into->at += written;
  }
  if (into->at < 0 && !write_all(into->fd, from, count)) {
    into->error = errno;
    return false;
  }
  return true;
}

// Where a group's decoded bytes go: its buffer, never past the length
// the group gives (the decoder holds to it too).
struct GroupSink {
  GroupBuffer* group;
  int64_t length;
};

bool to_group(void* sink, const void* bytes, int count) {
  GroupSink* into = static_cast<GroupSink*>(sink);
  if (count > into->length - into->group->size) {
    return false;
  }
  memcpy(into->group->data + into->group->size, bytes, static_cast<size_t>(count));
  into->group->size += count;
  return true;
}

int read_own_file(void*, int64_t offset, void* buffer, int count) {
  return dos_read_at(own_file_handle(), static_cast<uint64_t>(offset), buffer, count);
}

// Reads a large job's data from the installer's own file and hands it to
// output (with sink), decoding an encoded job's in the writer's own
// context; 0, or why not (as copy_stored_bytes tells it, the output's own
// error in *output_error). The job's written counts the bytes read, for
// the bar.
int copy_from_own_file(Job* job, bool (*output)(void*, const void*, int), void* sink,
                       const int* output_error, int writer) {
  StoredCopy copy;
  copy.read = read_own_file;
  copy.reader = 0;
  copy.offset = job->offset;
  copy.length = job->length;
  copy.buffer = copy_buffers[writer];
  copy.buffer_size = COPY_PIECE;
  copy.decoded_length = job->decode ? job->decoded_length : -1;
  copy.prefix = job->prefix;
  copy.prefix_handle = own_file_handle();
  copy.slot = 1 + writer;
  copy.output = output;
  copy.sink = sink;
  copy.output_error = output_error;
  copy.done = &job->written;
  copy.sparse = job->sparse ? &job->layout : 0;
  copy.seek = seek_new_file;
  return copy_stored_bytes(copy);
}

// Puts the job's new file, written through fd with error (0: whole), in
// place, sets the job's outcome and closes fd.
void place_written_file(Job* job, int fd, int writer, int error) {
  if (error == 0 && !begin_placing()) {
    // The run is ending on a signal: nothing more is put in place.
    error = ECANCELED;
  } else if (error == 0) {
    error = place_new_file(fd, job->directory, job->name, job->old, &job->temporary, false,
                           job->stamped ? &job->when : 0, attribute_names[writer],
                           attribute_values[writer], &job->failure);
    end_placing();
  }
  job->error = error;
  // A link refused here goes the usual way: a name that another process
  // made meanwhile is replaced there, and a file system that takes no
  // link of an unnamed file ends the pool.
  if (error != 0 && job->failure == PLACE_FAILED) {
    job->pool_cannot = error == ENOENT || error == EPERM || error == EACCES;
    job->redo = job->pool_cannot || error == EEXIST;
  }
  close(fd);
}

}  // namespace

void write_job(Job* job, int writer) {
  job->failure = WRITE_FAILED;
  if (job->split != 0) {
    SplitFile* split = job->split;
    DecodedSink frame = {split->fd, 0, job->frame_at,
                         split->kept != 0 ? split->kept + job->frame_at : 0, job->decoded_length};
    job->error = copy_from_own_file(job, to_new_file, &frame, &frame.error, writer);
    return;
  }
  int fd = openat(job->directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, job->mode);
  if (fd < 0) {
    job->error = errno;
    job->pool_cannot = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ||
                       errno == EMFILE || errno == ENFILE;
    job->redo = job->pool_cannot;
    return;
  }
  DecodedSink sink = {fd, 0, -1, 0, 0};
  int error = job->from_own_file ? copy_from_own_file(job, to_new_file, &sink, &sink.error, writer)
              : write_all(fd, job_data(job), static_cast<int>(job->length)) ? 0
                                                                            : errno;
  // A sparse file's holes after its last data.
  if (error == 0 && job->sparse && ftruncate(fd, static_cast<off_t>(job->layout.size)) != 0) {
    error = errno;
  }
  place_written_file(job, fd, writer, error);
}

void place_split(Job* job, int writer, int error) {
  job->failure = WRITE_FAILED;
  place_written_file(job, job->split->fd, writer, error);
}

const char* job_data(const Job* job) {
  return job->group != 0 ? job->group->data + job->group_offset : job->data;
}

void decode_group(Job* job, int writer) {
  GroupSink sink = {job->group, job->decoded_length};
  const int no_error = 0;
  job->group->size = 0;
  job->group->error = copy_from_own_file(job, to_group, &sink, &no_error, writer);
}
