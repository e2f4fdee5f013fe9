// The rules every new file of the DOS layer is made by, shared by the
// replacement and the writer threads: its modes, its link into place, its
// stamp, its writes, and the sweep of the named new files dead runs left.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/directory_names.h"
#include "platform/dos_layer-posix.h"
#include "platform/dos_path.h"
#include "platform/dos_stamp.h"

static mode_t umask_at_start;

void remember_umask() {
  umask_at_start = umask(0);
  umask(umask_at_start);
}

mode_t process_umask() {
  return umask_at_start;
}

mode_t new_file_mode(const char* name, int mode) {
  return mode >= 0 ? static_cast<mode_t>(mode & 0777) : dos_is_program_name(name) ? 0777 : 0666;
}

int link_unnamed(int handle, int directory, const char* name) {
  if (linkat(handle, "", directory, name, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  ProcessFdPath own_link(handle);
  return linkat(AT_FDCWD, own_link.path, directory, name, AT_SYMLINK_FOLLOW);
}

// Every temporary name of the run, on any thread, has a number of its own.
static unsigned temporary_count;

// Whether a signal is ending the run, and how many writers are placing a
// file: both sequentially consistent, so that a writer that begins after
// the handler looked sees the run stopping.
static int stopping;
static int placing;

bool begin_placing() {
  __atomic_add_fetch(&placing, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&stopping, __ATOMIC_SEQ_CST) != 0) {
    end_placing();
    return false;
  }
  return true;
}

void end_placing() {
  __atomic_sub_fetch(&placing, 1, __ATOMIC_SEQ_CST);
}

void stop_placing() {
  __atomic_store_n(&stopping, 1, __ATOMIC_SEQ_CST);
  const struct timespec pause = {0, 1000 * 1000};
  for (int waited = 0; waited < 1000 && __atomic_load_n(&placing, __ATOMIC_SEQ_CST) > 0; waited++) {
    nanosleep(&pause, 0);
  }
}

void name_temporary(TemporaryName* temporary, int directory) {
  unsigned number = __atomic_fetch_add(&temporary_count, 1, __ATOMIC_RELAXED);
  temporary->directory = directory;
  snprintf(temporary->name, sizeof temporary->name, ".installing-%d-%u", static_cast<int>(getpid()),
           number);
  __atomic_store_n(&temporary->set, 1, __ATOMIC_RELEASE);
}

void clear_temporary(TemporaryName* temporary) {
  __atomic_store_n(&temporary->set, 0, __ATOMIC_RELEASE);
}

void remove_temporary(const TemporaryName& temporary) {
  if (__atomic_load_n(&temporary.set, __ATOMIC_ACQUIRE)) {
    unlinkat(temporary.directory, temporary.name, 0);
  }
}

int place_new_file(int handle, int directory, const char* last, const ReplacedFile& old,
                   TemporaryName* temporary, bool replace_taken, const struct timespec* when,
                   char* names, char* value, FileFailure* failure) {
  *failure = WRITE_FAILED;
  if (!carry_over_ownership(handle, old, names, value) ||
      (old.mode >= 0 && fchmod(handle, static_cast<mode_t>(old.mode)) != 0)) {
    return errno;
  }
  int stamp_error = when != 0 && set_write_time(handle, *when) != 0 ? errno : 0;
  *failure = PLACE_FAILED;
  bool named = __atomic_load_n(&temporary->set, __ATOMIC_ACQUIRE) != 0;
  if (!named && old.file < 0) {
    if (link_unnamed(handle, directory, last) == 0) {
      *failure = STAMP_FAILED;
      return stamp_error;
    }
    if (!replace_taken) {
      return errno;
    }
  }
  if (!named) {
    name_temporary(temporary, directory);
    if (link_unnamed(handle, directory, temporary->name) != 0) {
      int error = errno;
      clear_temporary(temporary);
      return error;
    }
  }
  int error = renameat(directory, temporary->name, directory, last) == 0 ? 0 : errno;
  if (error != 0) {
    unlinkat(directory, temporary->name, 0);
  }
  clear_temporary(temporary);
  if (error == 0) {
    *failure = STAMP_FAILED;
    error = stamp_error;
  }
  return error;
}

int set_write_time(int handle, const struct timespec& when) {
  struct timespec times[2] = {{0, UTIME_OMIT}, when};
  return futimens(handle, times);
}

bool write_all(int handle, const char* bytes, int count) {
  while (count > 0) {
    ssize_t written = write(handle, bytes, static_cast<size_t>(count));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      if (written == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    bytes += written;
    count -= static_cast<int>(written);
  }
  return true;
}

// A run killed where O_TMPFILE is refused leaves its named new file
// behind. The first time a run (which holds the directory's lock) writes
// into a directory, it removes those whose process no longer runs.
static char swept_directory[HOST_PATH_SIZE] = "";

void forget_swept_directory() {
  swept_directory[0] = '\0';
}

void remove_stale_temporaries(int directory, const char* host_directory) {
  if (strcmp(host_directory, swept_directory) == 0) {
    return;
  }
  snprintf(swept_directory, sizeof swept_directory, "%s", host_directory);
  // A directory this run made holds no dead run's file (directory is the
  // kept one, whose identity is known).
  dev_t device;
  ino_t inode;
  if (kept_directory_identity(&device, &inode) && made_by_this_run(device, inode)) {
    return;
  }
  int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return;
  }
  static DirectoryNames names;
  begin_directory_names(&names, listing);
  static const char PREFIX[] = ".installing-";
  while (const char* name = next_directory_name(&names)) {
    if (strncmp(name, PREFIX, sizeof PREFIX - 1) != 0) {
      continue;
    }
    // PID, a dash, a count: nothing else.
    const char* at = name + sizeof PREFIX - 1;
    long pid = 0;
    for (; *at >= '0' && *at <= '9' && pid < 1L << 31; at++) {
      pid = pid * 10 + (*at - '0');
    }
    if (pid <= 0 || pid >= 1L << 31 || *at++ != '-' || *at == '\0' ||
        at[strspn(at, "0123456789")] != '\0') {
      continue;
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(directory, name, 0);
    }
  }
  close(listing);
}

// An exact time as it stands; DOS stamp words as local time, where mktime
// reads the time zone file again on every call, so the last conversion is
// kept: the files of one package mostly share a stamp.
bool file_time_moment(const FileTime& time, struct timespec* when) {
  if (time.exact) {
    *when = {static_cast<time_t>(time.seconds), time.nanoseconds};
    return true;
  }
  static bool known;
  static uint16_t known_time;
  static uint16_t known_date;
  static time_t known_seconds;
  if (!known || time.dos_time != known_time || time.dos_date != known_date) {
    time_t seconds;
    if (!dos_stamp_local_time(time.dos_time, time.dos_date, &seconds) ||
        seconds == static_cast<time_t>(-1)) {
      return false;
    }
    known = true;
    known_time = time.dos_time;
    known_date = time.dos_date;
    known_seconds = seconds;
  }
  *when = {known_seconds, 0};
  return true;
}
