// Small new files written by a pool of threads while the walk goes on; see
// dos.h. The main thread resolves each name, reads the data and keeps the
// name cache, the bar and the status line; a writer makes the new file
// with O_TMPFILE, writes it, stamps it and links it into place, so that it
// has a name only once it is whole. Everything else the layer does with a
// file waits until the files handed over are in place (settle_writers).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/dos-posix.h"
#include "platform/dos.h"
#include "platform/dos_path.h"
#include "platform/name_cache.h"

namespace {

const int MAX_WRITERS = 4;
const int SLOTS = 32;

struct Job {
  // Set by the main thread before the job is handed over.
  int directory;  // a handle of the target's directory, the job's own
  char name[256];
  char path[HOST_PATH_SIZE];  // the DOS path, for a failure's report
  mode_t mode;
  bool stamped;
  time_t seconds;
  int length;
  char data[DOS_WRITER_MAX_LENGTH];
  // Set by the writer.
  bool done;
  int error;     // 0 when the file is in place
  bool refused;  // O_TMPFILE refused here: to be written the usual way
};

Job jobs[SLOTS];
// Jobs handed over and not yet collected: slots first .. first + count - 1
// (modulo SLOTS); the last untaken of them wait for a writer, the next at
// next_to_take.
int first;
int count;
int untaken;
int next_to_take;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t job_ready = PTHREAD_COND_INITIALIZER;
pthread_cond_t job_done = PTHREAD_COND_INITIALIZER;
int writers;
// No pool: a single processor, threads that could not start, or a file
// system that refused O_TMPFILE.
bool unavailable;
void (*failure_handler)(const char* path, int error);
// While the refused jobs are written the usual way, the layer's own calls
// must not wait for the pool.
bool settling;

// Writes one job's file; the error, or 0.
int write_job(Job* job, bool* refused) {
  int fd = openat(job->directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, job->mode);
  if (fd < 0) {
    *refused = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
    return errno;
  }
  int error = 0;
  struct timespec times[2] = {{0, UTIME_OMIT}, {job->seconds, 0}};
  if (!write_all(fd, job->data, job->length) || (job->stamped && futimens(fd, times) != 0)) {
    error = errno;
  } else if (linkat(fd, "", job->directory, job->name, AT_EMPTY_PATH) != 0) {
    ProcessFdPath own_link(fd);
    if (linkat(AT_FDCWD, own_link.path, job->directory, job->name, AT_SYMLINK_FOLLOW) != 0) {
      error = errno;
    }
  }
  close(fd);
  return error;
}

void* write_jobs(void*) {
  pthread_mutex_lock(&lock);
  for (;;) {
    while (untaken == 0) {
      pthread_cond_wait(&job_ready, &lock);
    }
    Job* job = &jobs[next_to_take];
    next_to_take = (next_to_take + 1) % SLOTS;
    untaken--;
    pthread_mutex_unlock(&lock);
    bool refused = false;
    int error = write_job(job, &refused);
    pthread_mutex_lock(&lock);
    job->error = error;
    job->refused = refused;
    job->done = true;
    pthread_cond_broadcast(&job_done);
  }
  return 0;
}

bool start_writers() {
  if (writers > 0 || unavailable) {
    return !unavailable;
  }
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  int wanted = processors < MAX_WRITERS ? static_cast<int>(processors) : MAX_WRITERS;
  // The writers block every signal: those that end the program, and the
  // terminal's, are the main and the terminal thread's business.
  sigset_t every_signal, previous;
  sigfillset(&every_signal);
  pthread_sigmask(SIG_BLOCK, &every_signal, &previous);
  for (int i = 0; i < wanted && wanted >= 2; i++) {
    pthread_t writer;
    if (pthread_create(&writer, 0, write_jobs, 0) == 0) {
      pthread_detach(writer);
      writers++;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, 0);
  unavailable = writers == 0;
  return !unavailable;
}

// Collects the oldest job once it is done: its report, or the usual write
// when the pool's way was refused here. Called with lock held.
void collect_oldest() {
  Job* job = &jobs[first];
  while (!job->done) {
    pthread_cond_wait(&job_done, &lock);
  }
  first = (first + 1) % SLOTS;
  count--;
  pthread_mutex_unlock(&lock);
  close(job->directory);
  int error = job->error;
  if (job->refused) {
    unavailable = true;
    settling = true;
    int handle = dos_open_replacement(job->path, static_cast<int>(job->mode));
    error = handle < 0 ? errno : 0;
    dos_write(handle, job->data, job->length);
    if (handle >= 0 && job->stamped) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {job->seconds, 0}};
      futimens(handle, times);
    }
    if (!dos_place_replacement(handle, job->length) && error == 0) {
      error = errno;
    }
    settling = false;
  }
  if (error != 0 && failure_handler != 0) {
    failure_handler(job->path, error);
  }
  pthread_mutex_lock(&lock);
}

}  // namespace

void dos_finish_writes() {
  settle_writers();
}

void settle_writers() {
  if (settling || writers == 0) {
    return;
  }
  pthread_mutex_lock(&lock);
  while (count > 0) {
    collect_oldest();
  }
  pthread_mutex_unlock(&lock);
}

void dos_on_writer_failure(void (*handler)(const char* path, int error)) {
  failure_handler = handler;
}

bool dos_write_new_file(const char* path, int mode, const void* data, int length, uint16_t dos_time,
                        uint16_t dos_date) {
  if (length < 0 || length > DOS_WRITER_MAX_LENGTH || !start_writers()) {
    return false;
  }
  char host_path[HOST_PATH_SIZE];
  bool absent;
  if (!resolve_path(path, host_path, &absent) || !absent) {
    return false;
  }
  const char* last;
  int directory = open_parent(host_path, &last);
  if (directory < 0 || strlen(last) >= sizeof jobs[0].name) {
    return false;
  }
  remove_stale_temporaries(directory, kept_directory_name());
  int own_directory = fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (own_directory < 0) {
    return false;
  }
  pthread_mutex_lock(&lock);
  if (count == SLOTS) {
    collect_oldest();
  }
  Job* job = &jobs[(first + count) % SLOTS];
  pthread_mutex_unlock(&lock);
  job->directory = own_directory;
  snprintf(job->name, sizeof job->name, "%s", last);
  snprintf(job->path, sizeof job->path, "%s", path);
  job->mode = mode >= 0                   ? static_cast<mode_t>(mode & 0777)
              : dos_is_program_name(last) ? 0777
                                          : 0666;
  job->stamped = dos_stamp_seconds(dos_time, dos_date, &job->seconds);
  job->length = length;
  memcpy(job->data, data, static_cast<size_t>(length));
  job->done = false;
  job->error = 0;
  job->refused = false;
  name_cache_added(host_path);
  pthread_mutex_lock(&lock);
  count++;
  untaken++;
  pthread_cond_signal(&job_ready);
  pthread_mutex_unlock(&lock);
  return true;
}
