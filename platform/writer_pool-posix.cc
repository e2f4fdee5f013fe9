// Files written whole, by a pool of threads while the walk goes on; see
// writer_pool.h. The main thread resolves each name, holds the file it
// replaces, reads a small file's data and keeps the name cache, the bar
// and the status line; a writer makes the new file with O_TMPFILE, writes
// it (a large one straight from the installer's file), gives it the old
// file's owner, modes and attributes, stamps it and links it into place
// or renames it over the old one, so that the name holds a whole file
// whenever the program stops. What waits for them, and in which order
// failures are told, is written once, in dos_layer-posix.h.
//
// Who touches what. The lock guards the hand-over between the main thread
// and the writers; each variable below says who writes it and under which
// rule. A job's own fields follow Job's rules (writer_job-posix.h).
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
#include "platform/dos_own_file.h"
#include "platform/name_cache.h"
#include "platform/processors.h"
#include "platform/writer_job-posix.h"
#include "platform/writer_pool.h"

namespace {

// Jobs in flight at most: enough that the walk goes on well past a large
// file that a writer is still copying (32 held it back: the 562 MB
// library tree installed 12 % slower; 96 gained nothing more), each
// slot's pages touched only once it is used (20,000 small files: 4.0 MB
// of anonymous memory at most, 3.1 with 32).
const int SLOTS = 64;
Job jobs[SLOTS];
// The order the jobs were handed over in, which is the order the writers
// look for a job to take in and the order failures are told in: positions
// first .. first + count - 1 (modulo ORDER) hold the slots of the jobs not
// yet collected, or NO_SLOT where a job was collected ahead of its turn. A
// job done with nothing to tell (quiet) is collected ahead, so that its
// slot is free again while an older one, a large file, is still being
// written; one with a failure to tell or to redo waits for its turn. ORDER
// leaves room for such gaps behind a job that takes long. order, first,
// count and the free slots (free_slots[0 .. free_count - 1]) are the main
// thread's alone: it changes them under the lock and reads them without
// it, and a writer reads, under the lock, only positions handed over.
const int ORDER = 4 * SLOTS;
const int NO_SLOT = -1;
int order[ORDER];
int first;
int count;
int free_slots[SLOTS];
int free_count;  // the list is filled as the writers start
// Whether a job collected since the bar was last drawn for them copied
// from the installer's own file: the main thread's alone.
bool copied_from_own_file;
// Of those, untaken wait for a writer (untaken_large of them large
// ones), none before next_to_take, the position of the first unless all
// are taken; handed_over_end is the position after the last handed over.
// A writer takes the first it may (job_to_take), so that a group's file
// whose frame is still being decoded is passed over for the jobs behind
// it: a group's frame further on, whatever is not waiting. All under the
// lock: the main thread adding to untaken and handed_over_end as it hands
// a job over, a writer taking from untaken and moving next_to_take.
int untaken;
int untaken_large;
int next_to_take;
int handed_over_end;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t job_ready = PTHREAD_COND_INITIALIZER;
pthread_cond_t large_job_ready = PTHREAD_COND_INITIALIZER;
pthread_cond_t job_done = PTHREAD_COND_INITIALIZER;
// Groups' buffers, used in turn: a group begun waits until the jobs that
// used its buffer before are collected (GroupBuffer::users), so that no
// writer still reads a buffer that a frame is decoded into. The jobs of a
// group's files are taken only once its frame is decoded. current_group
// is the main thread's alone.
const int GROUP_BUFFERS = 2;
GroupBuffer groups[GROUP_BUFFERS];
int current_group = -1;
// Split files, used in turn as groups' buffers are (SplitFile's rules);
// the writer whose frame of the file ends last places it. A file is split
// into at most SPLIT_FRAMES_MAX frames (4 GiB of frames of 4 MiB): one of
// more is decoded whole by one writer.
const int SPLIT_FILES = 4;
SplitFile splits[SPLIT_FILES];
int split_turn;
const int SPLIT_FRAMES_MAX = 1024;
struct FrameList {
  int count;
  int64_t offset[SPLIT_FRAMES_MAX];
  int64_t length[SPLIT_FRAMES_MAX];
  int64_t content[SPLIT_FRAMES_MAX];
};
FrameList frames_found;
// The writers started, and whether there is no pool: the main thread's
// alone.
int writers;
// Wake-ups only where someone waits: writers idle for want of a job, the
// main thread waiting for one to be done. A small file handed over wakes
// an idle writer only once WAKE_BATCH jobs wait untaken, and a writer that
// takes one then wakes another while as many still wait, so that one
// wake-up serves several small files; a large file or a group's frame
// wakes one at once, and the main thread wakes them all before it waits
// for a job (wake_writers_for_wait). Writers past ANY_JOB_WRITERS take
// only a job that decodes LARGE_JOB_BYTES or more (a frame, a group's
// frame, a file of one frame), the first of those wherever it stands, and
// wait for one on large_job_ready: decoding gains from every processor,
// while copying does not (1,000 shared libraries: 1.10 × the time with
// those writers copying too), and more threads making small files in one
// directory only queue on its lock (20,000 files of /usr/share: 1.09 × the
// time with twelve writers of every job). idle_writers and
// idle_large_writers under the lock, by the writers; collector_waiting and
// awaited under the lock, written by the main thread and read by the
// writers.
const int ANY_JOB_WRITERS = 8;
const int64_t LARGE_JOB_BYTES = 1 << 20;
int idle_writers;
int idle_large_writers;
bool collector_waiting;
const int WAKE_BATCH = 4;
// The job the main thread waits for, which alone wakes it when done; null
// while it waits for a group's frame, which any job done may have decoded.
// With every slot in use, the main thread waits until the oldest job is
// done or COLLECT_BATCH quiet ones are (quiet_done, counted by the writers
// and taken back by the main thread as it collects them, both under the
// lock; quiet_wanted set while it waits so), and then collects every one
// it can (make_room), so that it sleeps once for several small files
// rather than for each, and never behind a job that takes long while the
// writers have nothing left to take.
const Job* awaited;
int quiet_done;
int quiet_wanted;
const int COLLECT_BATCH = 8;
// No pool: a single processor, threads that could not start, or a way the
// pool cannot go here (see Job::redo).
bool unavailable;
// The handlers are the main thread's, and called on it alone.
FileFailed failure_handler;
void* failure_context;
// Told every PROGRESS_NANOSECONDS while the main thread waits for a
// writer, so that the bar follows what they write.
const long PROGRESS_NANOSECONDS = 20 * 1000 * 1000;
ProgressShown progress_shown;
void* progress_context;

void tell_failure(const char* path, FileFailure failure, int error) {
  if (failure_handler != 0) {
    failure_handler(failure_context, path, failure, error);
  }
}

bool end_split_frame(Job* job, int writer);

// The first untaken job a writer may take now, or null: for a writer of
// any job one that does not wait for its group's frame, for the others a
// large one (never a group's file). Called with lock held.
Job* job_to_take(bool any_job) {
  if (!any_job && untaken_large == 0) {
    return 0;
  }
  for (int position = next_to_take, seen = 0; seen < untaken; position = (position + 1) % ORDER) {
    int slot = order[position];
    if (slot == NO_SLOT || jobs[slot].taken) {
      continue;
    }
    seen++;
    Job* job = &jobs[slot];
    bool waits = job->group != 0 && !job->decodes_group && !job->group->decoded;
    if (any_job ? !waits : job->large) {
      return job;
    }
  }
  return 0;
}

// Takes the job: the positions before next_to_take stay taken. Called
// with lock held.
void take(Job* job) {
  job->taken = true;
  untaken--;
  untaken_large -= job->large ? 1 : 0;
  while (next_to_take != handed_over_end &&
         (order[next_to_take] == NO_SLOT || jobs[order[next_to_take]].taken)) {
    next_to_take = (next_to_take + 1) % ORDER;
  }
}

// Wakes a writer of large jobs where one is idle and a large job waits.
// Called with lock held.
void wake_large_writer() {
  if (idle_large_writers > 0 && untaken_large > 0) {
    pthread_cond_signal(&large_job_ready);
  }
}

// The job is done: the main thread is woken where it waits for it, or for
// as many quiet jobs as are now done. Called with lock held.
void set_done(Job* job) {
  job->done = true;
  job->quiet = job->error == 0 && !job->redo;
  quiet_done += job->quiet ? 1 : 0;
  if (collector_waiting &&
      (awaited == 0 || awaited == job || (quiet_wanted > 0 && quiet_done >= quiet_wanted))) {
    pthread_cond_broadcast(&job_done);
  }
}

void* write_jobs(void* number) {
  int writer = static_cast<int>(reinterpret_cast<intptr_t>(number));
  bool any_job = writer < ANY_JOB_WRITERS;
  pthread_mutex_lock(&lock);
  for (;;) {
    Job* job;
    while ((job = job_to_take(any_job)) == 0) {
      (any_job ? idle_writers : idle_large_writers)++;
      pthread_cond_wait(any_job ? &job_ready : &large_job_ready, &lock);
      (any_job ? idle_writers : idle_large_writers)--;
    }
    take(job);
    if (untaken >= WAKE_BATCH && idle_writers > 0) {
      pthread_cond_signal(&job_ready);
    }
    wake_large_writer();
    GroupBuffer* group = job->group;
    bool decoded_short = group != 0 && !job->decodes_group &&
                         (group->error != 0 || job->group_offset + job->length > group->size);
    if (decoded_short) {
      job->error = group->error != 0 ? group->error : CAUSE_UNDECODABLE;
      job->failure = WRITE_FAILED;
    }
    pthread_mutex_unlock(&lock);
    if (job->decodes_group) {
      decode_group(job, writer);
    } else if (!decoded_short) {
      write_job(job, writer);
    }
    pthread_mutex_lock(&lock);
    if (job->decodes_group) {
      // Its files may be taken now.
      group->decoded = true;
      if (idle_writers > 0) {
        pthread_cond_broadcast(&job_ready);
      }
    }
    if (job->split == 0 || end_split_frame(job, writer)) {
      set_done(job);
    }
  }
  return 0;
}

// A frame of a split file has ended; whether its job is done. The writer
// whose frame ends last places the file, with the file's last job (which
// holds its name), and that job is done then. Called with lock held.
bool end_split_frame(Job* job, int writer) {
  SplitFile* split = job->split;
  split->error = split->error != 0 ? split->error : job->error;
  if (!job->places_split) {
    // The file's failure is told with its last job.
    job->error = 0;
  }
  split->ended++;
  if (split->ended < split->frames) {
    return !job->places_split;
  }
  Job* placing = split->placing;
  int error = split->error;
  pthread_mutex_unlock(&lock);
  if (split->kept != 0) {
    given_decoder()->end_reserved_prefix(own_file_handle(), split->kept_as, error == 0);
    split->kept = 0;
  }
  place_split(placing, writer, error);
  pthread_mutex_lock(&lock);
  if (placing != job) {
    set_done(placing);
  }
  return true;
}

bool start_writers() {
  if (writers > 0 || unavailable) {
    return !unavailable;
  }
  int processors = usable_processors();
  int wanted = processors < MAX_WRITERS ? processors : MAX_WRITERS;
  // The writers block every signal: those that end the program, and the
  // terminal's, are the main and the terminal thread's business.
  sigset_t every_signal, previous;
  sigfillset(&every_signal);
  pthread_sigmask(SIG_BLOCK, &every_signal, &previous);
  for (int i = 0; i < wanted && wanted >= 2; i++) {
    pthread_t writer;
    if (pthread_create(&writer, 0, write_jobs, reinterpret_cast<void*>(intptr_t{writers})) == 0) {
      pthread_detach(writer);
      writers++;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, 0);
  unavailable = writers == 0;
  for (free_count = 0; free_count < SLOTS; free_count++) {
    free_slots[free_count] = free_count;
  }
  return !unavailable;
}

// Before the main thread waits for a job: every job handed over is taken
// by a writer that is awake. Called with lock held.
void wake_writers_for_wait() {
  if (untaken > 0 && idle_writers > 0) {
    pthread_cond_broadcast(&job_ready);
  }
  wake_large_writer();
}

// Waits until a job handed over is done, or until quiet jobs are done
// where quiet is more than 0. Called with lock held.
void wait_for(const Job* job, int quiet) {
  wake_writers_for_wait();
  quiet_wanted = quiet;
  while (!job->done && (quiet == 0 || quiet_done < quiet)) {
    collector_waiting = true;
    awaited = job;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += PROGRESS_NANOSECONDS;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000;
    }
    if (pthread_cond_timedwait(&job_done, &lock, &until) == ETIMEDOUT && progress_shown != 0 &&
        !job->done) {
      pthread_mutex_unlock(&lock);
      progress_shown(progress_context);
      pthread_mutex_lock(&lock);
    }
  }
  collector_waiting = false;
  quiet_wanted = 0;
}

void wait_until_done(const Job* job) {
  wait_for(job, 0);
}

// The job at position i of those handed over, 0 the oldest; null where it
// was collected ahead of its turn.
Job* job_at(int i) {
  int slot = order[(first + i) % ORDER];
  return slot == NO_SLOT ? 0 : &jobs[slot];
}

bool has_room() {
  return free_count > 0 && count < ORDER;
}

// The directory handles the jobs hold: one for all the jobs handed over in
// turn in the directory open_parent keeps, made from its opening; a handle
// made from an earlier opening is closed once no job holds it. Each entry
// counts the jobs that hold it. The main thread's alone.
struct DirectoryHandle {
  int fd;
  int users;
  bool open;
};
DirectoryHandle directory_handles[SLOTS + 1];
DirectoryHandle* current_handle;
unsigned current_opening;

void close_handle(DirectoryHandle* handle) {
  close(handle->fd);
  handle->open = false;
}

// A handle of the kept directory (directory) for one more job; -1, errno
// why, when none can be opened.
int hold_directory(int directory) {
  unsigned opening = kept_directory_opening();
  if (current_handle != 0 && current_opening == opening) {
    current_handle->users++;
    return current_handle->fd;
  }
  // One call, where musl's F_DUPFD_CLOEXEC takes two.
  int fd = openat(directory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  if (current_handle != 0 && current_handle->users == 0) {
    close_handle(current_handle);
  }
  // Each job holds one handle at most, so one is free.
  current_handle = directory_handles;
  while (current_handle->open) {
    current_handle++;
  }
  *current_handle = {fd, 1, true};
  current_opening = opening;
  return fd;
}

void let_go_of_directory(int fd) {
  for (DirectoryHandle& handle : directory_handles) {
    if (handle.open && handle.fd == fd) {
      handle.users--;
      if (handle.users == 0 && &handle != current_handle) {
        close_handle(&handle);
      }
      return;
    }
  }
}

// Waits until every job handed over is done and closes their directory
// handles: the usual write may then need the descriptors they held.
// Called with lock held.
void release_directories() {
  for (int i = 0; i < count; i++) {
    Job* job = job_at(i);
    if (job == 0) {
      continue;
    }
    wait_until_done(job);
    if (job->directory >= 0) {
      let_go_of_directory(job->directory);
      job->directory = -1;
    }
    release_replaced_file(&job->old);
  }
  if (current_handle != 0 && current_handle->users == 0) {
    close_handle(current_handle);
    current_handle = 0;
  }
}

// What a job held that its collection lets go of, from where it stands:
// the directory's handle and the file it replaced.
void let_go_of_job(Job* job) {
  if (job->directory >= 0) {
    let_go_of_directory(job->directory);
  }
  job->directory = -1;
  release_replaced_file(&job->old);
}

// A job collected: its group and split file have one user fewer, and its
// slot is free. Called with lock held.
void free_job(Job* job) {
  if (job->group != 0) {
    job->group->users--;
    job->group = 0;
  }
  if (job->split != 0) {
    job->split->uncollected--;
    job->split = 0;
  }
  quiet_done -= job->quiet ? 1 : 0;
  copied_from_own_file = copied_from_own_file || job->from_own_file;
  free_slots[free_count++] = static_cast<int>(job - jobs);
}

// Collects the oldest job once it is done: its report, or the usual write
// where the pool's way failed (no replacement is under way while jobs are:
// see replacement_open). Called with lock held.
void collect_oldest() {
  Job* job = job_at(0);
  if (job != 0) {
    wait_until_done(job);
    if (job->pool_cannot) {
      release_directories();
    }
  }
  first = (first + 1) % ORDER;
  count--;
  if (job == 0) {
    return;
  }
  pthread_mutex_unlock(&lock);
  let_go_of_job(job);
  if (job->places_split) {
    // The usual write decodes the whole file.
    job->offset = job->whole_offset;
    job->length = job->whole_length;
    job->decoded_length = job->whole_decoded_length;
  }
  if (job->redo) {
    unavailable = unavailable || job->pool_cannot;
    const struct timespec* stamp = job->stamped ? &job->when : 0;
    bool replaced = job->from_own_file
                        ? replace_from_file(job->path, own_file_handle(), job->offset, job->length,
                                            job->decode ? job->decoded_length : -1, job->prefix,
                                            job->sparse ? &job->layout : 0, job->given_mode, stamp,
                                            &job->failure)
                        : replace_whole(job->path, job_data(job), static_cast<int>(job->length),
                                        job->given_mode, stamp, &job->failure);
    job->error = replaced ? 0 : errno;
  }
  if (job->error != 0) {
    tell_failure(job->path, job->failure, job->error);
  }
  pthread_mutex_lock(&lock);
  free_job(job);
}

// Collects every quiet job done, wherever it stands, and then the oldest
// jobs as far as they are done, without waiting; whether it collected
// any. Called with lock held.
bool collect_done() {
  Job* quiet[SLOTS];
  int quiet_count = 0;
  for (int i = 0; i < count && quiet_done > quiet_count; i++) {
    Job* job = job_at(i);
    if (job != 0 && job->done && job->quiet) {
      order[(first + i) % ORDER] = NO_SLOT;
      quiet[quiet_count++] = job;
    }
  }
  if (quiet_count > 0) {
    pthread_mutex_unlock(&lock);
    for (int i = 0; i < quiet_count; i++) {
      let_go_of_job(quiet[i]);
    }
    pthread_mutex_lock(&lock);
    for (int i = 0; i < quiet_count; i++) {
      free_job(quiet[i]);
    }
  }
  bool collected = quiet_count > 0;
  while (count > 0 && (job_at(0) == 0 || job_at(0)->done)) {
    collected = collected || job_at(0) != 0;
    collect_oldest();
  }
  return collected;
}

// Collects until there is room for one more job, where there is none:
// see awaited. Called with lock held.
void make_room() {
  if (has_room()) {
    return;
  }
  collect_done();
  while (!has_room()) {
    // Every position in use: the oldest job is what holds them.
    wait_for(job_at(0), count < ORDER ? COLLECT_BATCH : 0);
    collect_done();
  }
}

// Collects at least one job, the oldest if nothing else is done. Called
// with lock held and a job in flight.
void collect_some() {
  if (!collect_done()) {
    collect_oldest();
  }
}

// A name as the jobs hold it: its directory by device and inode, and its
// last component there, so that two paths to one file (through a link to
// a directory that the script made) are one name.
struct FileName {
  dev_t device;
  ino_t inode;
  const char* last;
};

// The name a host path leads to; false when its directory cannot be
// opened (then nothing can be written there either).
bool name_of(const char* host_path, FileName* name) {
  return open_parent(host_path, &name->last) >= 0 &&
         kept_directory_identity(&name->device, &name->inode);
}

// Whether a file handed over and not yet collected has the name.
bool name_in_flight(const FileName& name) {
  for (int i = 0; i < count; i++) {
    const Job* job = job_at(i);
    if (job != 0 && job->directory_device == name.device && job->directory_inode == name.inode &&
        strcmp(job->name, name.last) == 0) {
      return true;
    }
  }
  return false;
}

// Collects every job; then the bar is drawn once more, for what the
// writers copied. Called with lock held.
void collect_all() {
  while (count > 0) {
    collect_oldest();
  }
  bool copied = copied_from_own_file;
  copied_from_own_file = false;
  if (copied && progress_shown != 0) {
    pthread_mutex_unlock(&lock);
    progress_shown(progress_context);
    pthread_mutex_lock(&lock);
  }
}

}  // namespace

void finish_writes() {
  wait_for_everything();
}

void wait_for_writers() {
  if (writers == 0) {
    return;
  }
  pthread_mutex_lock(&lock);
  collect_all();
  pthread_mutex_unlock(&lock);
}

void wait_for_name(const char* dos_path) {
  wait_for_copy();
  if (count == 0) {
    return;
  }
  char host_path[HOST_PATH_SIZE];
  FileName name;
  if (!resolve_path(dos_path, host_path) || !name_of(host_path, &name)) {
    return;
  }
  pthread_mutex_lock(&lock);
  if (name_in_flight(name)) {
    collect_all();
  }
  pthread_mutex_unlock(&lock);
}

void on_file_failure(FileFailed handler, void* context) {
  failure_handler = handler;
  failure_context = context;
}

// What a job handed over is made of: data in memory, or length bytes at
// offset of the installer's own file.
struct JobSource {
  const void* data;
  bool from_own_file;
  int64_t offset;
  int64_t length;
  int64_t decoded_length;      // -1: the bytes as they are
  GroupBuffer* group;          // data is the group's from offset on
  DecodingPrefix prefix;       // what the decoded bytes decode with
  const SparseLayout* sparse;  // a sparse file's data: where they go
};

// Sets every field of the job in the next slot, before it is handed over:
// what it is made of, and nothing yet of a file (a group's frame has none).
// Called with the slot free, by the main thread.
static Job* prepare_job(const JobSource& source) {
  int slot = free_slots[--free_count];
  order[(first + count) % ORDER] = slot;
  Job* job = &jobs[slot];
  job->directory = -1;
  job->name[0] = job->path[0] = '\0';
  job->directory_device = 0;
  job->directory_inode = 0;
  job->given_mode = -1;
  job->mode = 0;
  job->old = ReplacedFile();
  clear_temporary(&job->temporary);
  job->stamped = false;
  job->when = {0, 0};
  job->from_own_file = source.from_own_file;
  job->large = source.from_own_file && source.decoded_length >= LARGE_JOB_BYTES;
  job->offset = source.offset;
  job->length = source.length;
  job->decode = source.decoded_length >= 0;
  job->decoded_length = source.decoded_length;
  job->prefix = source.prefix;
  job->sparse = source.sparse != 0;
  if (source.sparse != 0) {
    job->layout = *source.sparse;
  }
  job->group = source.group;
  job->split = 0;
  job->frame_at = 0;
  job->places_split = false;
  job->decodes_group = false;
  job->group_offset = source.group != 0 ? source.offset : 0;
  if (source.group != 0) {
    source.group->users++;
  } else if (!source.from_own_file) {
    memcpy(job->data, source.data, static_cast<size_t>(source.length));
  }
  job->written = 0;
  job->taken = false;
  job->done = false;
  job->quiet = false;
  job->error = 0;
  job->failure = WRITE_FAILED;
  job->redo = false;
  job->pool_cannot = false;
  return job;
}

// Waits until a job can be handed over. Called without the lock.
static void wait_for_room() {
  pthread_mutex_lock(&lock);
  make_room();
  pthread_mutex_unlock(&lock);
}

// Hands the job prepared over: a writer takes it in its turn, woken now
// when wake says so (else as the wake-up rule above has it).
static void start_job(const Job* job, bool wake) {
  pthread_mutex_lock(&lock);
  count++;
  untaken++;
  untaken_large += job->large ? 1 : 0;
  handed_over_end = (first + count) % ORDER;
  if (idle_writers > 0 && (wake || untaken >= WAKE_BATCH)) {
    pthread_cond_signal(&job_ready);
  }
  wake_large_writer();
  pthread_mutex_unlock(&lock);
}

// The frames of a large encoded file at offset of the installer's own
// file, length stored bytes that decode to decoded_length, into
// frames_found; false where they are fewer than two, more than
// SPLIT_FRAMES_MAX, or not whole frames that declare what they decode to
// and make decoded_length in all (the file is then decoded whole, which
// tells what is wrong).
static bool find_frames(int64_t offset, int64_t length, int64_t decoded_length) {
  const Decoder* decoder = given_decoder();
  FrameList* frames = &frames_found;
  frames->count = 0;
  int64_t decoded = 0;
  for (int64_t at = 0; at < length; frames->count++) {
    int64_t content;
    int64_t taken =
        frames->count < SPLIT_FRAMES_MAX && decoder->frame_length != 0
            ? decoder->frame_length(own_file_handle(), offset + at, length - at, &content)
            : -1;
    if (taken <= 0 || content < 0 || content > decoded_length - decoded) {
      return false;
    }
    frames->offset[frames->count] = offset + at;
    frames->length[frames->count] = taken;
    frames->content[frames->count] = content;
    at += taken;
    decoded += content;
  }
  return frames->count >= 2 && decoded == decoded_length;
}

// A split file for the frames found, its new file made in directory with
// mode, its bytes kept as the prefix kept_as too where that is given and a
// slot can be had; null where none can be made.
static SplitFile* take_split(int directory, mode_t mode, const DecodingPrefix* kept_as) {
  split_turn = (split_turn + 1) % SPLIT_FILES;
  SplitFile* split = &splits[split_turn];
  pthread_mutex_lock(&lock);
  while (split->uncollected > 0) {
    collect_some();
  }
  pthread_mutex_unlock(&lock);
  int fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    return 0;
  }
  const Decoder* decoder = given_decoder();
  char* kept = kept_as != 0 && decoder->reserve_prefix != 0
                   ? decoder->reserve_prefix(own_file_handle(), *kept_as)
                   : 0;
  *split = {
      fd, kept, kept != 0 ? *kept_as : NO_PREFIX, frames_found.count, 0, 0, frames_found.count, 0};
  return split;
}

// Hands a file to the writers when it can be: a new name, a pool, and no
// replacement under way; split_frames: a frame a job, the frames found.
// False when not taken.
static bool hand_over(const char* path, int mode, const JobSource& source,
                      const struct timespec* when, bool split_frames = false,
                      const DecodingPrefix* kept_as = 0) {
  if (replacement_open() || !start_writers()) {
    return false;
  }
  char host_path[HOST_PATH_SIZE];
  bool absent;
  FileName name;
  if (!resolve_path(path, host_path, &absent) || !name_of(host_path, &name) ||
      name_in_flight(name)) {
    return false;
  }
  const char* last = name.last;
  int directory = open_parent(host_path, &last);
  // In a directory this run made, a name not in flight stands only where
  // this run put it: the link of the new file then fails and the file
  // goes the usual way.
  absent = absent || made_by_this_run(name.device, name.inode);
  if (directory < 0 || strlen(last) >= sizeof jobs[0].name ||
      !unnamed_files_can_be_linked(directory)) {
    return false;
  }
  // A name that stands is replaced only when it is a regular file, held
  // from here on; anything else there takes the usual way.
  ReplacedFile old;
  if (!find_replaced_file(directory, last, absent, mode, &old)) {
    unavailable = unavailable || errno == EMFILE || errno == ENFILE;
    return false;
  }
  // Linux names are not looked up in the name cache, so that absent does
  // not tell: a name where nothing stands is new there too.
  if (old.other_stands) {
    return false;
  }
  remove_stale_temporaries(directory, kept_directory_name());
  int own_directory = hold_directory(directory);
  if (own_directory < 0) {
    // No descriptor left: the pool holds too many for this run.
    unavailable = unavailable || errno == EMFILE || errno == ENFILE;
    release_replaced_file(&old);
    return false;
  }
  // A file of several frames is decoded a frame a job, where its new file
  // can be made here; its last job holds its name.
  SplitFile* split =
      split_frames ? take_split(own_directory, new_file_mode(last, mode), kept_as) : 0;
  int frames = split != 0 ? split->frames : 1;
  int64_t frame_at = 0;
  for (int frame = 0; frame < frames - 1; frame++) {
    wait_for_room();
    JobSource part = source;
    part.offset = frames_found.offset[frame];
    part.length = frames_found.length[frame];
    part.decoded_length = frames_found.content[frame];
    Job* job = prepare_job(part);
    job->split = split;
    job->frame_at = frame_at;
    frame_at += part.decoded_length;
    start_job(job, true);
  }
  wait_for_room();
  JobSource whole = source;
  if (split != 0) {
    whole.offset = frames_found.offset[frames - 1];
    whole.length = frames_found.length[frames - 1];
    whole.decoded_length = frames_found.content[frames - 1];
  }
  Job* job = prepare_job(whole);
  job->split = split;
  job->places_split = split != 0;
  job->frame_at = frame_at;
  job->whole_offset = source.offset;
  job->whole_length = source.length;
  job->whole_decoded_length = source.decoded_length;
  job->directory = own_directory;
  job->directory_device = name.device;
  job->directory_inode = name.inode;
  snprintf(job->name, sizeof job->name, "%s", last);
  snprintf(job->path, sizeof job->path, "%s", path);
  job->given_mode = mode;
  job->mode = new_file_mode(last, mode);
  job->old = old;
  job->stamped = when != 0;
  job->when = when != 0 ? *when : timespec{0, 0};
  if (split != 0) {
    split->placing = job;
  }
  name_cache_added(host_path);
  start_job(job, source.from_own_file);
  return true;
}

void write_whole_file(const char* path, int mode, const void* data, int length,
                      const FileTime& time) {
  struct timespec when;
  const struct timespec* stamp = file_time_moment(time, &when) ? &when : 0;
  JobSource source = {data, false, 0, length, -1, 0, NO_PREFIX, 0};
  if (length >= 0 && length <= WRITER_MAX_LENGTH && hand_over(path, mode, source, stamp)) {
    return;
  }
  wait_for_everything();
  FileFailure failure;
  if (!replace_whole(path, data, length, mode, stamp, &failure)) {
    tell_failure(path, failure, errno);
  }
}

bool copy_whole_file(const char* path, int mode, int handle, int64_t length, const FileTime& time,
                     const SparseLayout* sparse) {
  if (handle < 0 || handle != own_file_handle() || length <= 0) {
    return false;
  }
  struct timespec when;
  const struct timespec* stamp = file_time_moment(time, &when) ? &when : 0;
  wait_for_copy();
  JobSource source = {0, true, dos_position(handle), length, -1, 0, NO_PREFIX, sparse};
  return hand_over(path, mode, source, stamp);
}

bool decode_whole_file(const char* path, int mode, int handle, int64_t length,
                       int64_t decoded_length, const DecodingPrefix& prefix, const FileTime& time,
                       const SparseLayout* sparse, const DecodingPrefix* kept_as) {
  if (given_decoder() == 0 || handle < 0 || handle != own_file_handle() || length <= 0 ||
      decoded_length < 0) {
    return false;
  }
  struct timespec when;
  const struct timespec* stamp = file_time_moment(time, &when) ? &when : 0;
  wait_for_copy();
  JobSource source = {0, true, dos_position(handle), length, decoded_length, 0, prefix, sparse};
  // Frames decoded apart where the file has several and is not sparse;
  // each frame decodes after the file's prefix on its own, the prefix
  // decoded once for them all where a slot holds it (zstd_prefixes.h).
  bool split = sparse == 0 && start_writers() && writers >= 2 &&
               find_frames(source.offset, length, decoded_length);
  return hand_over(path, mode, source, stamp, split, kept_as);
}

// The job that decodes a group's frame: no name of its own, nothing to
// tell (the group's files tell what failed), collected in its turn.
bool begin_group(int handle, int64_t length, int64_t decoded_length) {
  current_group = -1;
  if (given_decoder() == 0 || handle < 0 || handle != own_file_handle() || length <= 0 ||
      decoded_length < 0 || decoded_length > GROUP_MAX_LENGTH || replacement_open() ||
      !start_writers()) {
    return false;
  }
  wait_for_copy();
  static int turn;
  turn = (turn + 1) % GROUP_BUFFERS;
  GroupBuffer* group = &groups[turn];
  pthread_mutex_lock(&lock);
  while (group->users > 0) {
    collect_some();
  }
  make_room();
  group->decoded = false;
  group->size = 0;
  group->error = 0;
  pthread_mutex_unlock(&lock);
  JobSource source = {0, true, dos_position(handle), length, decoded_length, group, NO_PREFIX, 0};
  Job* job = prepare_job(source);
  job->decodes_group = true;
  start_job(job, true);
  current_group = turn;
  return true;
}

bool write_group_file(const char* path, int mode, int64_t offset, int64_t length,
                      const FileTime& time) {
  if (current_group < 0 || offset < 0 || length < 0 || length > GROUP_MAX_LENGTH - offset) {
    return false;
  }
  struct timespec when;
  const struct timespec* stamp = file_time_moment(time, &when) ? &when : 0;
  JobSource source = {0, false, offset, length, -1, &groups[current_group], NO_PREFIX, 0};
  return hand_over(path, mode, source, stamp);
}

int64_t decoded_group(const char** data) {
  GroupBuffer* group = &groups[current_group];
  pthread_mutex_lock(&lock);
  wake_writers_for_wait();
  while (!group->decoded) {
    collector_waiting = true;
    awaited = 0;
    pthread_cond_wait(&job_done, &lock);
  }
  collector_waiting = false;
  pthread_mutex_unlock(&lock);
  *data = group->data;
  errno = group->error;
  return group->error == 0 ? group->size : -1;
}

int64_t written_position(int handle, const char** writing) {
  int64_t position = dos_position(handle);
  *writing = 0;
  for (int i = 0; i < count; i++) {
    const Job* job = job_at(i);
    if (job != 0 && job->from_own_file) {
      int64_t reached = job->offset + __atomic_load_n(&job->written, __ATOMIC_ACQUIRE);
      *writing = reached < position ? job->path : *writing;
      position = reached < position ? reached : position;
    }
  }
  return position;
}

void remove_writer_temporaries() {
  for (const Job& job : jobs) {
    remove_temporary(job.temporary);
  }
}

void on_writer_progress(ProgressShown shown, void* context) {
  progress_shown = shown;
  progress_context = context;
}
