// How a writer thread writes one file; see writer_job-posix.h.
#include "platform/writer_job-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
// Numbers of the names a writer renames over a target, apart from the
// main thread's (which count from 0).
unsigned temporary_count = 1u << 30;

// Where a writer's decoded bytes go: its new file, and why they could not.
struct DecodedSink {
  int fd;
  int error;
};

bool to_new_file(void* sink, const void* bytes, int count) {
  DecodedSink* into = static_cast<DecodedSink*>(sink);
  if (!write_all(into->fd, static_cast<const char*>(bytes), count)) {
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

// Reads a large job's data from the installer's own file and hands it to
// output (with sink), decoding an encoded job's in the writer's own
// context; false, errno why, on failure (EIO where the file ended first,
// EILSEQ for bytes that do not decode to the file's length, or a prefix
// that cannot be read or decoded; the error output sets in
// *output_error). written counts the bytes read, for the
// bar.
bool copy_from_own_file(const Job* job, bool (*output)(void*, const void*, int), void* sink,
                        const int* output_error, char* buffer, int writer, int64_t* written) {
  static void* contexts[MAX_WRITERS];
  const Decoder* decoder = job->decode ? writers_decoder() : 0;
  if (decoder != 0 && contexts[writer] == 0) {
    contexts[writer] = decoder->make_context();
  }
  if (decoder != 0 && contexts[writer] == 0) {
    errno = ENOMEM;
    return false;
  }
  int own = own_file_handle();
  if (decoder != 0 && !decoder->begin(contexts[writer], job->decoded_length, own, job->prefix)) {
    return false;
  }
  while (*written < job->length) {
    int64_t left = job->length - *written;
    int part = static_cast<int>(left < COPY_PIECE ? left : COPY_PIECE);
    int got = dos_read_at(own, static_cast<uint64_t>(job->offset + *written), buffer, part);
    if (got <= 0) {
      errno = got == 0 ? EIO : errno;
      return false;
    }
    bool passed = decoder != 0 ? decoder->decode(contexts[writer], buffer, got, output, sink)
                               : output(sink, buffer, got);
    if (!passed) {
      errno = *output_error != 0 ? *output_error : EILSEQ;
      return false;
    }
    __atomic_store_n(written, *written + got, __ATOMIC_RELEASE);
  }
  if (decoder != 0 && !decoder->end(contexts[writer])) {
    errno = EILSEQ;
    return false;
  }
  return true;
}

// Puts a replacing job's whole new file in place: linked under a name of
// its own, then renamed over the target. 0, or the error.
int rename_over_target(Job* job, int fd) {
  unsigned number = __atomic_fetch_add(&temporary_count, 1, __ATOMIC_RELAXED);
  snprintf(job->temporary, sizeof job->temporary, ".installing-%d-%u", static_cast<int>(getpid()),
           number);
  __atomic_store_n(&job->temporary_set, 1, __ATOMIC_RELEASE);
  int error = 0;
  if (link_unnamed(fd, job->directory, job->temporary) != 0) {
    error = errno;
  } else if (renameat(job->directory, job->temporary, job->directory, job->name) != 0) {
    error = errno;
    unlinkat(job->directory, job->temporary, 0);
  }
  __atomic_store_n(&job->temporary_set, 0, __ATOMIC_RELEASE);
  return error;
}

}  // namespace

void write_job(Job* job, int writer) {
  job->failure = WRITE_FAILED;
  int fd = openat(job->directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, job->mode);
  if (fd < 0) {
    job->error = errno;
    job->pool_cannot = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ||
                       errno == EMFILE || errno == ENFILE;
    job->redo = job->pool_cannot;
    return;
  }
  DecodedSink sink = {fd, 0};
  bool whole = job->from_own_file ? copy_from_own_file(job, to_new_file, &sink, &sink.error,
                                                       copy_buffers[writer], writer, &job->written)
                                  : write_all(fd, job_data(job), static_cast<int>(job->length));
  if (whole && job->old.file >= 0) {
    whole = carry_over_ownership(fd, job->old, attribute_names[writer], attribute_values[writer]) &&
            (job->old.mode < 0 || fchmod(fd, static_cast<mode_t>(job->old.mode)) == 0);
  }
  if (!whole) {
    job->error = errno;
  } else {
    int stamp_error = job->stamped && set_write_time(fd, job->seconds) != 0 ? errno : 0;
    int link_error = 0;
    if (job->old.file >= 0) {
      link_error = rename_over_target(job, fd);
    } else if (link_unnamed(fd, job->directory, job->name) != 0) {
      link_error = errno;
    }
    if (link_error != 0) {
      job->error = link_error;
      job->pool_cannot = link_error == ENOENT || link_error == EPERM || link_error == EACCES;
      job->redo = job->pool_cannot || link_error == EEXIST;
    } else if (stamp_error != 0) {
      job->error = stamp_error;
      job->failure = STAMP_FAILED;
    }
  }
  close(fd);
}

const char* job_data(const Job* job) {
  return job->group != 0 ? job->group->data + job->group_offset : job->data;
}

void decode_group(Job* job, int writer) {
  GroupSink sink = {job->group, job->decoded_length};
  const int no_error = 0;
  job->group->size = 0;
  bool whole = copy_from_own_file(job, to_group, &sink, &no_error, copy_buffers[writer], writer,
                                  &job->written);
  job->group->error = whole ? 0 : errno;
}
