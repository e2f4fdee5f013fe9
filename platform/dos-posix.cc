// The DOS layer's files over POSIX: the installer's own file, read through
// a buffer, the replacement of a target by a whole new file, the copy of
// entry data into it and the stamps; see dos.h.
#include "platform/dos-posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "platform/dos.h"
#include "platform/dos_path.h"
#include "platform/dos_stamp.h"
#include "platform/elf_image.h"
#include "platform/name_cache.h"

static char own_path[HOST_PATH_SIZE];
dev_t own_device;
ino_t own_inode;

int pending_directory = -1;
char pending_name[PENDING_NAME_SIZE];

// The installer's own file is read through a buffer, so that records and
// small entries cost no system call each; a large read with the buffer
// empty goes straight to the caller. The position the installer sees is
// kept here, so asking for it costs nothing.
static const int READ_BUFFER_SIZE = 32 * 1024;
static const int DIRECT_READ_SIZE = 8192;
static int read_handle = -1;
static char read_buffer[READ_BUFFER_SIZE];
static int read_start;
static int read_end;
// Where the handle's own offset stands: just behind the buffered bytes.
static int64_t read_offset;

// What reached the replacement being written, all of it or not, and the
// error of the first write that failed (0 for none).
static int64_t write_total;
static bool write_failed;
static int write_error;

static void fail_write(int error) {
  if (!write_failed) {
    write_error = error;
  }
  write_failed = true;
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

// Counts what reaches the file being written.
static void write_counted(int handle, const char* bytes, int count) {
  if (write_all(handle, bytes, count)) {
    write_total += count;
  } else {
    fail_write(errno);
  }
}

static bool reads_buffered(int handle) {
  return handle >= 0 && handle == read_handle;
}

static ssize_t read_some(int handle, void* buffer, size_t count) {
  ssize_t obtained;
  do {
    obtained = read(handle, buffer, count);
  } while (obtained < 0 && errno == EINTR);
  return obtained;
}

// The replacement under way: the target's directory (the kept one, which
// nothing changes while an entry is written) and name, and its permission
// bits (-1 for a new file).
static int replacement_handle = -1;
static int replacement_directory = -1;
static char replacement_target[HOST_PATH_SIZE];
static int replacement_mode;
// Whether a regular file stands at the target.
static bool replacing;
// The file being replaced (an O_PATH handle, -1 for none) and its owner.
static int replaced_file = -1;
static uid_t replaced_owner;
static gid_t replaced_group;
static unsigned replacement_count;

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
  int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? fdopendir(listing) : 0;
  if (entries == 0) {
    if (listing >= 0) {
      close(listing);
    }
    return;
  }
  static const char PREFIX[] = ".installing-";
  while (struct dirent* entry = readdir(entries)) {
    if (strncmp(entry->d_name, PREFIX, sizeof PREFIX - 1) != 0) {
      continue;
    }
    // PID, a dash, a count: nothing else.
    const char* at = entry->d_name + sizeof PREFIX - 1;
    long pid = 0;
    for (; *at >= '0' && *at <= '9' && pid < 1L << 31; at++) {
      pid = pid * 10 + (*at - '0');
    }
    if (pid <= 0 || pid >= 1L << 31 || *at++ != '-' || *at == '\0' ||
        at[strspn(at, "0123456789")] != '\0') {
      continue;
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(directory, entry->d_name, 0);
    }
  }
  closedir(entries);
}

static void name_pending() {
  snprintf(pending_name, sizeof pending_name, ".installing-%d-%u", static_cast<int>(getpid()),
           replacement_count++);
}

int dos_open_replacement(const char* path, int given_mode) {
  settle_copy();
  settle_writers();
  char host_path[HOST_PATH_SIZE];
  const char* last;
  bool absent;
  if (!resolve_path(path, host_path, &absent)) {
    return -1;
  }
  int directory = open_parent(host_path, &last);
  if (directory < 0) {
    return -1;
  }
  if (strlen(last) >= sizeof replacement_target) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // An old file's permission bits carry over, with the owner's write bit,
  // unless the entry gives its own; its owner, group and extended
  // attributes carry over too (below).
  struct stat status;
  replacing = !absent && fstatat(directory, last, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(status.st_mode);
  if (!replacing) {
    replacement_mode = -1;
  } else if (given_mode >= 0) {
    replacement_mode = given_mode & 0777 & ~static_cast<int>(process_umask);
  } else {
    replacement_mode = static_cast<int>((status.st_mode & 0777) | S_IWUSR);
  }
  if (replaced_file >= 0) {
    close(replaced_file);
  }
  replaced_file = replacing ? openat(directory, last, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  replaced_owner = status.st_uid;
  replaced_group = status.st_gid;
  replacement_directory = pending_directory = directory;
  remove_stale_temporaries(directory, kept_directory_name());
  mode_t mode = given_mode >= 0             ? static_cast<mode_t>(given_mode & 0777)
                : dos_is_program_name(last) ? 0777
                                            : 0666;
  int handle = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (handle < 0) {
    // Without O_TMPFILE, a name no DOS name can take, removed on a signal.
    name_pending();
    handle =
        openat(directory, pending_name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    if (handle < 0) {
      pending_name[0] = '\0';
      return -1;
    }
  }
  snprintf(replacement_target, sizeof replacement_target, "%s", last);
  replacement_handle = handle;
  write_total = 0;
  write_failed = false;
  write_error = 0;
  name_cache_added(host_path);
  return handle;
}

// Gives a file made with O_TMPFILE a name in its directory; false when
// neither way of doing so works here.
static bool link_unnamed(int handle, const char* name) {
  if (linkat(handle, "", replacement_directory, name, AT_EMPTY_PATH) == 0) {
    return true;
  }
  ProcessFdPath own_link(handle);
  return linkat(AT_FDCWD, own_link.path, replacement_directory, name, AT_SYMLINK_FOLLOW) == 0;
}

// Puts the whole new file under the target's name: a file with no name yet
// is linked there at once when nothing stands in the way; otherwise it gets
// the pending name and is renamed over the target.
static bool put_in_place(int handle) {
  if (pending_name[0] == '\0') {
    if (!replacing && link_unnamed(handle, replacement_target)) {
      return true;
    }
    name_pending();
    if (!link_unnamed(handle, pending_name)) {
      pending_name[0] = '\0';
      return false;
    }
  }
  return renameat(replacement_directory, pending_name, replacement_directory, replacement_target) ==
         0;
}

// Gives the new file what says who may use the old one: its owner and group
// where the installer may set them (as root, or a group it is a member of),
// and its extended attributes, ACLs among them, but for a file capability,
// which the new contents have not earned. What cannot be set is left as
// the new file has it.
static void carry_over_ownership(int handle) {
  if (replaced_file < 0) {
    return;
  }
  struct stat now;
  if (fstat(handle, &now) == 0 && (now.st_uid != replaced_owner || now.st_gid != replaced_group) &&
      fchown(handle, replaced_owner, replaced_group) != 0) {
    if (fchown(handle, static_cast<uid_t>(-1), replaced_group) != 0) {
      errno = 0;
    }
  }
  ProcessFdPath old_file(replaced_file);
  // The kernel's own limits for a list of names and for one value.
  static char names[65536];
  static char value[65536];
  ssize_t listed = listxattr(old_file.path, names, sizeof names);
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    const char* name = names + at;
    if (strcmp(name, "security.capability") == 0) {
      continue;
    }
    ssize_t length = getxattr(old_file.path, name, value, sizeof value);
    if (length >= 0) {
      fsetxattr(handle, name, value, static_cast<size_t>(length), 0);
    }
  }
  errno = 0;
}

bool dos_place_replacement(int handle, int64_t length) {
  settle_copy();
  if (handle < 0 || handle != replacement_handle) {
    return false;
  }
  if (!write_failed && write_total != length) {
    // The installer's file ended before the entry did.
    fail_write(EIO);
  }
  if (!write_failed) {
    carry_over_ownership(handle);
  }
  bool placed = !write_failed && (replacement_mode < 0 || fchmod(handle, replacement_mode) == 0) &&
                put_in_place(handle);
  int error = write_failed ? write_error : errno;
  if (!placed && pending_name[0] != '\0') {
    unlinkat(replacement_directory, pending_name, 0);
  }
  pending_name[0] = '\0';
  replacement_handle = -1;
  close(handle);
  if (replaced_file >= 0) {
    close(replaced_file);
    replaced_file = -1;
  }
  errno = placed ? 0 : error;
  return placed;
}

int dos_read(int handle, void* buffer, int count) {
  settle_copy();
  if (count <= 0) {
    return 0;
  }
  if (!reads_buffered(handle)) {
    return static_cast<int>(read_some(handle, buffer, static_cast<size_t>(count)));
  }
  char* into = static_cast<char*>(buffer);
  int copied = 0;
  while (copied < count) {
    if (read_start == read_end) {
      bool direct = count - copied >= DIRECT_READ_SIZE;
      ssize_t obtained = direct ? read_some(handle, into + copied, count - copied)
                                : read_some(handle, read_buffer, READ_BUFFER_SIZE);
      if (obtained <= 0) {
        return copied > 0 ? copied : static_cast<int>(obtained);
      }
      read_offset += obtained;
      read_start = 0;
      if (direct) {
        read_end = 0;
        copied += static_cast<int>(obtained);
        continue;
      }
      read_end = static_cast<int>(obtained);
    }
    int part = read_end - read_start < count - copied ? read_end - read_start : count - copied;
    memcpy(into + copied, read_buffer + read_start, static_cast<size_t>(part));
    read_start += part;
    copied += part;
  }
  return copied;
}

int dos_read_at(int handle, uint64_t offset, void* buffer, int count) {
  ssize_t obtained;
  do {
    obtained = pread(handle, buffer, static_cast<size_t>(count), static_cast<off_t>(offset));
  } while (obtained < 0 && errno == EINTR);
  return static_cast<int>(obtained);
}

void dos_write(int handle, const void* buffer, int count) {
  settle_copy();
  if (count <= 0) {
    return;
  }
  const char* bytes = static_cast<const char*>(buffer);
  if (handle >= 0 && handle == replacement_handle) {
    write_counted(handle, bytes, count);
  } else {
    write_all(handle, bytes, count);
  }
}

// Moves the read position of the installer's own file, within the buffer
// when it can.
static void move_reader(int64_t target) {
  int64_t buffer_start = read_offset - read_end;
  if (target >= buffer_start && target <= read_offset) {
    read_start = static_cast<int>(target - buffer_start);
    return;
  }
  off_t reached = lseek(read_handle, target, SEEK_SET);
  if (reached >= 0) {
    read_offset = reached;
    read_start = 0;
    read_end = 0;
  }
}

// Entry data goes from the installer's file to the new file lazily: the
// copy loop passes over the bytes at its own pace, chunk by chunk, and they
// are owed to the output until a batch is owed or anything else touches
// either file. So the progress bar, which follows the read position, runs
// at most a batch ahead of the data written. Bytes still in the read
// buffer are written from there; the rest is read into the copy buffer and
// written in pieces that end on ALIGNMENT boundaries of the new file,
// whatever the entry's offset in the installer, so that the new file's
// pages are filled whole: measured, that copies a large entry in about
// cp's time, where copy_file_range took two thirds longer, with aligned
// ranges or not.
static const int64_t COPY_BATCH = 1 << 20;
static const int64_t ALIGNMENT = 64 * 1024;
static int64_t own_length;
// The copy loop's read position while it copies; the buffered reader lags.
static bool copying;
static int64_t copy_position;
static int copy_output = -1;
static int64_t owed_from;
static int64_t owed;
static char copy_buffer[256 * 1024];

static void write_owed_from_buffer() {
  int64_t buffer_start = read_offset - read_end;
  if (owed_from >= buffer_start && owed_from < read_offset) {
    int64_t part = read_offset - owed_from < owed ? read_offset - owed_from : owed;
    write_counted(copy_output, read_buffer + (owed_from - buffer_start), static_cast<int>(part));
    owed_from += part;
    owed -= part;
  }
}

static void write_owed_through_copy_buffer() {
  while (owed > 0 && !write_failed) {
    int64_t room = static_cast<int64_t>(sizeof copy_buffer) - write_total % ALIGNMENT;
    int part = static_cast<int>(owed < room ? owed : room);
    int obtained = dos_read_at(read_handle, static_cast<uint64_t>(owed_from), copy_buffer, part);
    if (obtained <= 0) {
      fail_write(obtained == 0 ? EIO : errno);
      break;
    }
    write_counted(copy_output, copy_buffer, obtained);
    owed_from += obtained;
    owed -= obtained;
  }
}

// Pays what is owed: all of it, or, while the copy goes on, up to the last
// ALIGNMENT boundary of the new file, the rest staying owed.
static void pay_owed(bool all = true) {
  if (owed == 0) {
    return;
  }
  int64_t keep = all ? 0 : (write_total + owed) % ALIGNMENT;
  if (keep >= owed) {
    return;
  }
  owed -= keep;
  write_owed_from_buffer();
  write_owed_through_copy_buffer();
  owed = keep;
}

// Called first by everything else that touches either file.
void settle_copy() {
  if (copying) {
    pay_owed();
    copying = false;
    move_reader(copy_position);
  }
}

int dos_read_to_copy(int handle, int count) {
  if (count <= 0) {
    return 0;
  }
  if (!reads_buffered(handle)) {
    return -1;
  }
  if (!copying) {
    copy_position = dos_position(handle);
    copying = true;
  }
  int64_t left = own_length > copy_position ? own_length - copy_position : 0;
  int obtained = count < left ? count : static_cast<int>(left);
  copy_position += obtained;
  return obtained;
}

void dos_write_copied(int handle, int count) {
  if (handle < 0 || count <= 0 || !copying) {
    return;
  }
  int64_t from = copy_position - count;
  if (owed > 0 && (handle != copy_output || owed_from + owed != from)) {
    pay_owed();
  } else if (owed + count > COPY_BATCH) {
    pay_owed(false);
  }
  if (owed == 0) {
    owed_from = from;
    copy_output = handle;
  }
  owed += count;
}

void dos_seek(int handle, int64_t offset, DosSeekFrom from) {
  settle_copy();
  if (!reads_buffered(handle)) {
    lseek(handle, offset, from == DOS_SEEK_START ? SEEK_SET : SEEK_CUR);
    return;
  }
  move_reader(from == DOS_SEEK_START ? offset : dos_position(handle) + offset);
}

int64_t dos_position(int handle) {
  if (reads_buffered(handle)) {
    return copying ? copy_position : read_offset - (read_end - read_start);
  }
  return lseek(handle, 0, SEEK_CUR);
}

int64_t dos_file_length(int handle) {
  // The installer's own file is never written: its length is the one it
  // had when opened, and asking it disturbs no copy.
  if (reads_buffered(handle)) {
    return own_length;
  }
  settle_copy();
  struct stat status;
  if (fstat(handle, &status) != 0) {
    return -1;
  }
  return status.st_size;
}

void dos_close(int handle) {
  settle_copy();
  if (handle < 0) {
    return;
  }
  if (reads_buffered(handle)) {
    read_handle = -1;
  }
  close(handle);
}

// Local time for DOS stamp words. mktime reads the time zone file again on
// every call, so the last conversion is kept: the files of one package
// mostly share a stamp.
bool dos_stamp_seconds(uint16_t dos_time, uint16_t dos_date, time_t* seconds) {
  static bool known;
  static uint16_t known_time;
  static uint16_t known_date;
  static time_t known_seconds;
  if (known && dos_time == known_time && dos_date == known_date) {
    *seconds = known_seconds;
    return true;
  }
  if (!dos_stamp_local_time(dos_time, dos_date, seconds)) {
    return false;
  }
  if (*seconds == static_cast<time_t>(-1)) {
    return false;
  }
  known = true;
  known_time = dos_time;
  known_date = dos_date;
  known_seconds = *seconds;
  return true;
}

int dos_set_stamp(int handle, uint16_t dos_time, uint16_t dos_date) {
  time_t seconds;
  if (!dos_stamp_seconds(dos_time, dos_date, &seconds)) {
    return DOS_STAMP_INVALID;
  }
  settle_copy();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = 0;
  return futimens(handle, times) == 0 ? 0 : -1;
}

// The running program's own ELF header, placed by the linker at the start
// of its first segment.
extern "C" const unsigned char __ehdr_start[];

// Opens path as the installer's file: read from start-up to the end, named
// in messages. -1 when it cannot be opened or is not a regular file.
static int open_archive_file(const char* path) {
  if (path == 0 ||
      snprintf(own_path, sizeof own_path, "%s", path) >= static_cast<int>(sizeof own_path)) {
    own_path[0] = '\0';
    return -1;
  }
  read_handle = open(own_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  read_offset = 0;
  read_start = 0;
  read_end = 0;
  struct stat status;
  if (read_handle < 0 || fstat(read_handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    dos_close(read_handle);
    read_handle = -1;
    return -1;
  }
  own_device = status.st_dev;
  own_inode = status.st_ino;
  own_length = status.st_size;
  return read_handle;
}

int dos_open_own_file(uint64_t* image_end) {
  *image_end = 0;
  if (open_archive_file(reinterpret_cast<const char*>(getauxval(AT_EXECFN))) < 0) {
    own_path[0] = '\0';
    return -1;
  }
  // The file is the running program when it begins with the program's own
  // header and program headers.
  unsigned char start[1024];
  size_t header_size = elf_headers_size(__ehdr_start, sizeof start);
  if (header_size > 0 && header_size <= sizeof start &&
      dos_read_at(read_handle, 0, start, static_cast<int>(header_size)) ==
          static_cast<int>(header_size) &&
      memcmp(start, __ehdr_start, header_size) == 0) {
    *image_end = elf_image_end(start, header_size);
  }
  return read_handle;
}

int dos_open_archive(const char* host_path, uint64_t* image_end) {
  *image_end = 0;
  if (open_archive_file(host_path) < 0) {
    return -1;
  }
  unsigned char start[4096];
  int got = dos_read_at(read_handle, 0, start, sizeof start);
  unsigned char trailer[4];
  bool has_trailer =
      own_length >= 4 &&
      dos_read_at(read_handle, static_cast<uint64_t>(own_length - 4), trailer, 4) == 4;
  *image_end = installer_script_start(start, got > 0 ? static_cast<size_t>(got) : 0,
                                      has_trailer ? trailer : 0, static_cast<uint64_t>(own_length));
  return read_handle;
}

const char* dos_own_path() {
  return own_path;
}

void dos_delete_own_file() {
  settle_writers();
  struct stat status;
  if (own_path[0] == '\0' || stat(own_path, &status) != 0 || status.st_dev != own_device ||
      status.st_ino != own_inode) {
    return;
  }
  struct stat link_status;
  if (lstat(own_path, &link_status) == 0 && !S_ISLNK(link_status.st_mode) &&
      (status.st_mode & S_IWUSR) == 0) {
    chmod(own_path, (status.st_mode & 07777) | S_IWUSR);
  }
  unlink(own_path);
  name_cache_forget();
}
