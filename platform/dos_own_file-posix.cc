// The installer's own file over POSIX: opened and known again by its
// device and inode, read through a buffer, its entries' data copied lazily
// into the replacement in pieces aligned to the new file, and deleted at
// the end; see dos_own_file.h.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_layer-posix.h"
#include "platform/dos_own_file.h"
#include "platform/elf_image.h"
#include "platform/name_cache.h"

// The installer's own file, read through a buffer so that records and
// small entries cost no system call each; a large read with the buffer
// empty goes straight to the caller. The position the installer sees is
// kept here, so asking for it costs nothing. Rule: it is never written,
// so its length is the one it had when opened.
static const int READ_BUFFER_SIZE = 32 * 1024;
static const int DIRECT_READ_SIZE = 8192;
struct OwnFile {
  int handle = -1;
  char path[HOST_PATH_SIZE];  // as opened, for messages and the deletion
  // Its own path as the kernel named the file when it was opened, through
  // any link (empty without /proc).
  char real_path[HOST_PATH_SIZE];
  // The path it was opened by, made absolute when it was opened, for the
  // deletion after a change of directory.
  char started[HOST_PATH_SIZE];
  dev_t device;
  ino_t inode;
  int64_t length;
  char buffer[READ_BUFFER_SIZE];
  int start;  // the next buffered byte
  int end;    // behind the last
  // Where the handle's own offset stands: just behind the buffered bytes.
  int64_t offset;
};
static OwnFile own;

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
// ranges or not. Rule: while it copies, the own file's read position is
// `position` and the buffered reader lags; wait_for_copy pays what is owed
// and brings the reader up.
static const int64_t COPY_BATCH = 1 << 20;
static const int64_t ALIGNMENT = 64 * 1024;
struct PendingCopy {
  bool copying;
  int64_t position;
  int output = -1;
  int64_t owed_from;  // the first byte owed, in the own file
  int64_t owed;
  char buffer[256 * 1024];
};
static PendingCopy copy;

bool is_own_file(dev_t device, ino_t inode) {
  return device == own.device && inode == own.inode;
}

int own_file_handle() {
  return own.handle;
}

static bool reads_buffered(int handle) {
  return handle >= 0 && handle == own.handle;
}

static ssize_t read_some(int handle, void* buffer, size_t count) {
  ssize_t obtained;
  do {
    obtained = read(handle, buffer, count);
  } while (obtained < 0 && errno == EINTR);
  return obtained;
}

int dos_read(int handle, void* buffer, int count) {
  wait_for_copy();
  if (count <= 0) {
    return 0;
  }
  if (!reads_buffered(handle)) {
    return static_cast<int>(read_some(handle, buffer, static_cast<size_t>(count)));
  }
  char* into = static_cast<char*>(buffer);
  int copied = 0;
  while (copied < count) {
    if (own.start == own.end) {
      bool direct = count - copied >= DIRECT_READ_SIZE;
      ssize_t obtained = direct ? read_some(handle, into + copied, count - copied)
                                : read_some(handle, own.buffer, READ_BUFFER_SIZE);
      if (obtained <= 0) {
        return copied > 0 ? copied : static_cast<int>(obtained);
      }
      own.offset += obtained;
      own.start = 0;
      if (direct) {
        own.end = 0;
        copied += static_cast<int>(obtained);
        continue;
      }
      own.end = static_cast<int>(obtained);
    }
    int part = own.end - own.start < count - copied ? own.end - own.start : count - copied;
    memcpy(into + copied, own.buffer + own.start, static_cast<size_t>(part));
    own.start += part;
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

// Moves the read position of the installer's own file, within the buffer
// when it can.
static void move_reader(int64_t target) {
  int64_t buffer_start = own.offset - own.end;
  if (target >= buffer_start && target <= own.offset) {
    own.start = static_cast<int>(target - buffer_start);
    return;
  }
  off_t reached = lseek(own.handle, target, SEEK_SET);
  if (reached >= 0) {
    own.offset = reached;
    own.start = 0;
    own.end = 0;
  }
}

static void write_owed_from_buffer() {
  int64_t buffer_start = own.offset - own.end;
  if (copy.owed_from >= buffer_start && copy.owed_from < own.offset) {
    int64_t part =
        own.offset - copy.owed_from < copy.owed ? own.offset - copy.owed_from : copy.owed;
    write_counted(copy.output, own.buffer + (copy.owed_from - buffer_start),
                  static_cast<int>(part));
    copy.owed_from += part;
    copy.owed -= part;
  }
}

static void write_owed_through_copy_buffer() {
  while (copy.owed > 0 && !replacement_failed()) {
    int64_t room = static_cast<int64_t>(sizeof copy.buffer) - replacement_written() % ALIGNMENT;
    int part = static_cast<int>(copy.owed < room ? copy.owed : room);
    int obtained =
        dos_read_at(own.handle, static_cast<uint64_t>(copy.owed_from), copy.buffer, part);
    if (obtained <= 0) {
      fail_replacement(obtained == 0 ? EIO : errno);
      break;
    }
    write_counted(copy.output, copy.buffer, obtained);
    copy.owed_from += obtained;
    copy.owed -= obtained;
  }
}

// Pays what is owed: all of it, or, while the copy goes on, up to the last
// ALIGNMENT boundary of the new file, the rest staying owed.
static void pay_owed(bool all = true) {
  if (copy.owed == 0) {
    return;
  }
  int64_t keep = all ? 0 : (replacement_written() + copy.owed) % ALIGNMENT;
  if (keep >= copy.owed) {
    return;
  }
  copy.owed -= keep;
  write_owed_from_buffer();
  write_owed_through_copy_buffer();
  copy.owed = keep;
}

void wait_for_copy() {
  if (copy.copying) {
    pay_owed();
    copy.copying = false;
    move_reader(copy.position);
  }
}

int dos_read_to_copy(int handle, int count) {
  if (count <= 0) {
    return 0;
  }
  if (!reads_buffered(handle)) {
    return -1;
  }
  if (!copy.copying) {
    copy.position = dos_position(handle);
    copy.copying = true;
  }
  int64_t left = own.length > copy.position ? own.length - copy.position : 0;
  int obtained = count < left ? count : static_cast<int>(left);
  copy.position += obtained;
  return obtained;
}

void dos_write_copied(int handle, int count) {
  if (handle < 0 || count <= 0 || !copy.copying) {
    return;
  }
  int64_t from = copy.position - count;
  if (copy.owed > 0 && (handle != copy.output || copy.owed_from + copy.owed != from)) {
    pay_owed();
  } else if (copy.owed + count > COPY_BATCH) {
    pay_owed(false);
  }
  if (copy.owed == 0) {
    copy.owed_from = from;
    copy.output = handle;
  }
  copy.owed += count;
}

void dos_seek(int handle, int64_t offset, DosSeekFrom from) {
  wait_for_copy();
  if (!reads_buffered(handle)) {
    lseek(handle, offset, from == DOS_SEEK_START ? SEEK_SET : SEEK_CUR);
    return;
  }
  move_reader(from == DOS_SEEK_START ? offset : dos_position(handle) + offset);
}

int64_t dos_position(int handle) {
  if (reads_buffered(handle)) {
    return copy.copying ? copy.position : own.offset - (own.end - own.start);
  }
  return lseek(handle, 0, SEEK_CUR);
}

int64_t dos_file_length(int handle) {
  // Asking the own file's length disturbs no copy.
  if (reads_buffered(handle)) {
    return own.length;
  }
  wait_for_copy();
  struct stat status;
  if (fstat(handle, &status) != 0) {
    return -1;
  }
  return status.st_size;
}

void dos_close(int handle) {
  wait_for_copy();
  if (handle < 0) {
    return;
  }
  if (reads_buffered(handle)) {
    // The writer threads may still be reading it.
    wait_for_writers();
    own.handle = -1;
  }
  close(handle);
}

// The running program's own ELF header, placed by the linker at the start
// of its first segment.
extern "C" const unsigned char __ehdr_start[];

// Opens path as the installer's file: read from start-up to the end, named
// in messages. -1 when it cannot be opened or is not a regular file.
static int open_archive_file(const char* path) {
  if (path == 0 ||
      snprintf(own.path, sizeof own.path, "%s", path) >= static_cast<int>(sizeof own.path)) {
    own.path[0] = '\0';
    return -1;
  }
  own.handle = open(own.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  own.offset = 0;
  own.start = 0;
  own.end = 0;
  struct stat status;
  if (own.handle < 0 || fstat(own.handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    dos_close(own.handle);
    own.handle = -1;
    return -1;
  }
  own.device = status.st_dev;
  own.inode = status.st_ino;
  own.length = status.st_size;
  char here[HOST_PATH_SIZE];
  bool relative = own.path[0] != '/';
  if (!relative || getcwd(here, sizeof here) == 0 ||
      snprintf(own.started, sizeof own.started, "%s/%s", here, own.path) >=
          static_cast<int>(sizeof own.started)) {
    snprintf(own.started, sizeof own.started, "%s", relative ? "" : own.path);
  }
  ProcessFdPath by_handle(own.handle);
  ssize_t length = readlink(by_handle.path, own.real_path, sizeof own.real_path - 1);
  own.real_path[length > 0 ? length : 0] = '\0';
  return own.handle;
}

int dos_open_own_file(uint64_t* image_end) {
  *image_end = 0;
  if (open_archive_file(reinterpret_cast<const char*>(getauxval(AT_EXECFN))) < 0) {
    own.path[0] = '\0';
    return -1;
  }
  // The file is the running program when it begins with the program's own
  // header and program headers.
  unsigned char start[1024];
  size_t header_size = elf_headers_size(__ehdr_start, sizeof start);
  if (header_size > 0 && header_size <= sizeof start &&
      dos_read_at(own.handle, 0, start, static_cast<int>(header_size)) ==
          static_cast<int>(header_size) &&
      memcmp(start, __ehdr_start, header_size) == 0) {
    *image_end = elf_image_end(start, header_size);
  }
  return own.handle;
}

int dos_open_archive(const char* host_path, uint64_t* image_end) {
  *image_end = 0;
  if (open_archive_file(host_path) < 0) {
    return -1;
  }
  *image_end = installer_file_script_start(own.handle, static_cast<uint64_t>(own.length));
  return own.handle;
}

const char* dos_own_path() {
  return own.path;
}

// Deletes path, made writable first where it is not.
static void delete_file_at(const char* path, const struct stat& status) {
  if ((status.st_mode & S_IWUSR) == 0) {
    chmod(path, (status.st_mode & 07777) | S_IWUSR);
  }
  unlink(path);
}

// Whether path (absolute) lies in the current directory.
static bool in_current_directory(char* path) {
  char* slash = strrchr(path, '/');
  struct stat here;
  struct stat parent;
  if (slash == 0 || stat(".", &here) != 0) {
    return false;
  }
  *slash = '\0';
  bool inside = stat(slash == path ? "/" : path, &parent) == 0 && parent.st_dev == here.st_dev &&
                parent.st_ino == here.st_ino;
  *slash = '/';
  return inside;
}

void dos_delete_own_file() {
  wait_for_everything();
  struct stat status;
  if (own.started[0] != '/' || stat(own.started, &status) != 0 || status.st_dev != own.device ||
      status.st_ino != own.inode) {
    return;
  }
  // The link it was started through, and the file itself, each where it
  // lies in the directory installed into.
  struct stat link_status;
  bool through_link = lstat(own.started, &link_status) == 0 && S_ISLNK(link_status.st_mode);
  if (through_link && in_current_directory(own.started)) {
    unlink(own.started);
  }
  char* file = own.real_path[0] == '/' ? own.real_path : through_link ? 0 : own.started;
  struct stat named;
  if (file != 0 && in_current_directory(file) && lstat(file, &named) == 0 &&
      S_ISREG(named.st_mode) && named.st_dev == own.device && named.st_ino == own.inode) {
    delete_file_at(file, named);
  }
  name_cache_forget();
}
