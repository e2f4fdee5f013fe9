// Small files written whole, by a pool of threads while the walk goes on;
// see dos_writers.h. The main thread resolves each name, reads the data
// and keeps the name cache, the bar and the status line; a writer makes
// the new file with O_TMPFILE, writes it, stamps it and links it into
// place, so that it has a name only once it is whole. Everything else the
// layer does with a name or a file waits until the files handed over are
// in place (quiesce).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/dos_layer-posix.h"
#include "platform/dos_writers.h"
#include "platform/name_cache.h"

namespace {

const int MAX_WRITERS = 4;
const int SLOTS = 32;

struct Job {
  // Set by the main thread before the job is handed over.
  int directory;  // a handle of the target's directory, the job's own
  char name[256];
  char path[HOST_PATH_SIZE];  // the DOS path, for a failure's report
  char host_path[HOST_PATH_SIZE];
  int given_mode;  // as the caller gave it, for the usual write
  mode_t mode;     // the new file's
  bool stamped;
  time_t seconds;
  int length;
  char data[DOS_WRITER_MAX_LENGTH];
  // Set by the writer.
  bool done;
  int error;  // 0 when the file is in place and stamped
  DosFileFailure failure;
  // To be written the usual way, at collection: a way the pool cannot go
  // here (O_TMPFILE refused, no descriptor left, the link refused), which
  // ends the pool, or a name that another process made meanwhile, which
  // the usual way replaces.
  bool redo;
  bool pool_cannot;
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
// Wake-ups only where someone waits: writers idle for want of a job, the
// main thread waiting for one to be done.
int idle_writers;
bool collector_waiting;
// No pool: a single processor, threads that could not start, or a way the
// pool cannot go here (see Job::redo).
bool unavailable;
void (*failure_handler)(const char* path, DosFileFailure failure, int error);

void tell_failure(const char* path, DosFileFailure failure, int error) {
  if (failure_handler != 0) {
    failure_handler(path, failure, error);
  }
}

// Writes one job's file as replace_whole would: a file whose data is whole
// goes in place even when its stamp fails. Sets the job's outcome.
void write_job(Job* job) {
  job->failure = DOS_WRITE_FAILED;
  int fd = openat(job->directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, job->mode);
  if (fd < 0) {
    job->error = errno;
    job->pool_cannot = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ||
                       errno == EMFILE || errno == ENFILE;
    job->redo = job->pool_cannot;
    return;
  }
  if (!write_all(fd, job->data, job->length)) {
    job->error = errno;
  } else {
    int stamp_error = job->stamped && set_write_time(fd, job->seconds) != 0 ? errno : 0;
    if (link_unnamed(fd, job->directory, job->name) != 0) {
      job->error = errno;
      job->pool_cannot = errno == ENOENT || errno == EPERM || errno == EACCES;
      job->redo = job->pool_cannot || errno == EEXIST;
    } else if (stamp_error != 0) {
      job->error = stamp_error;
      job->failure = DOS_STAMP_FAILED;
    }
  }
  close(fd);
}

void* write_jobs(void*) {
  pthread_mutex_lock(&lock);
  for (;;) {
    while (untaken == 0) {
      idle_writers++;
      pthread_cond_wait(&job_ready, &lock);
      idle_writers--;
    }
    Job* job = &jobs[next_to_take];
    next_to_take = (next_to_take + 1) % SLOTS;
    untaken--;
    pthread_mutex_unlock(&lock);
    write_job(job);
    pthread_mutex_lock(&lock);
    job->done = true;
    if (collector_waiting) {
      pthread_cond_broadcast(&job_done);
    }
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

// Waits until a job handed over is done. Called with lock held.
void wait_until_done(const Job* job) {
  while (!job->done) {
    collector_waiting = true;
    pthread_cond_wait(&job_done, &lock);
  }
  collector_waiting = false;
}

// Waits until every job handed over is done and closes their directory
// handles: the usual write may then need the descriptors they held.
// Called with lock held.
void release_directories() {
  for (int i = 0; i < count; i++) {
    Job* job = &jobs[(first + i) % SLOTS];
    wait_until_done(job);
    if (job->directory >= 0) {
      close(job->directory);
      job->directory = -1;
    }
  }
}

// Collects the oldest job once it is done: its report, or the usual write
// where the pool's way failed (no replacement is under way while jobs are:
// see replacement_open). Called with lock held.
void collect_oldest() {
  Job* job = &jobs[first];
  wait_until_done(job);
  if (job->pool_cannot) {
    release_directories();
  }
  first = (first + 1) % SLOTS;
  count--;
  pthread_mutex_unlock(&lock);
  if (job->directory >= 0) {
    close(job->directory);
  }
  if (job->redo) {
    unavailable = unavailable || job->pool_cannot;
    job->error = replace_whole(job->path, job->data, job->length, job->given_mode,
                               job->stamped ? &job->seconds : 0, &job->failure)
                     ? 0
                     : errno;
  }
  if (job->error != 0) {
    tell_failure(job->path, job->failure, job->error);
  }
  pthread_mutex_lock(&lock);
}

}  // namespace

void dos_finish_writes() {
  quiesce();
}

void settle_writers() {
  if (writers == 0) {
    return;
  }
  pthread_mutex_lock(&lock);
  while (count > 0) {
    collect_oldest();
  }
  pthread_mutex_unlock(&lock);
}

void quiesce_for(const char* dos_path) {
  settle_copy();
  if (count == 0) {
    return;
  }
  char host_path[HOST_PATH_SIZE];
  if (!resolve_path(dos_path, host_path)) {
    return;
  }
  pthread_mutex_lock(&lock);
  bool in_flight = false;
  for (int i = 0; i < count && !in_flight; i++) {
    in_flight = strcmp(jobs[(first + i) % SLOTS].host_path, host_path) == 0;
  }
  while (in_flight && count > 0) {
    collect_oldest();
  }
  pthread_mutex_unlock(&lock);
}

void dos_on_file_failure(void (*handler)(const char* path, DosFileFailure failure, int error)) {
  failure_handler = handler;
}

// Hands a file to the writers when it can be: a new name, a pool, and no
// replacement under way. False when not taken.
static bool hand_over(const char* path, int mode, const void* data, int length,
                      const time_t* seconds) {
  if (replacement_open() || !start_writers()) {
    return false;
  }
  char host_path[HOST_PATH_SIZE];
  bool absent;
  if (!resolve_path(path, host_path, &absent) || !absent) {
    return false;
  }
  const char* last;
  int directory = open_parent(host_path, &last);
  if (directory < 0 || strlen(last) >= sizeof jobs[0].name ||
      !unnamed_files_can_be_linked(directory)) {
    return false;
  }
  remove_stale_temporaries(directory, kept_directory_name());
  int own_directory = fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (own_directory < 0) {
    // No descriptor left: the pool holds too many for this run.
    unavailable = unavailable || errno == EMFILE || errno == ENFILE;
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
  snprintf(job->host_path, sizeof job->host_path, "%s", host_path);
  job->given_mode = mode;
  job->mode = new_file_mode(last, mode);
  job->stamped = seconds != 0;
  job->seconds = seconds != 0 ? *seconds : 0;
  job->length = length;
  memcpy(job->data, data, static_cast<size_t>(length));
  job->done = false;
  job->error = 0;
  job->redo = false;
  job->pool_cannot = false;
  name_cache_added(host_path);
  pthread_mutex_lock(&lock);
  count++;
  untaken++;
  if (idle_writers > 0) {
    pthread_cond_signal(&job_ready);
  }
  pthread_mutex_unlock(&lock);
  return true;
}

void dos_write_whole_file(const char* path, int mode, const void* data, int length,
                          uint16_t dos_time, uint16_t dos_date) {
  time_t seconds;
  const time_t* stamp = dos_stamp_seconds(dos_time, dos_date, &seconds) ? &seconds : 0;
  if (length >= 0 && length <= DOS_WRITER_MAX_LENGTH &&
      hand_over(path, mode, data, length, stamp)) {
    return;
  }
  quiesce();
  DosFileFailure failure;
  if (!replace_whole(path, data, length, mode, stamp, &failure)) {
    tell_failure(path, failure, errno);
  }
}
