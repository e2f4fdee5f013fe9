// Replacements and stamps over POSIX: a new file made beside the target
// (with O_TMPFILE, else under a name no DOS name can take), given the old
// file's owner, group and extended attributes, and renamed or linked into
// place once whole; whole replacements in one call; see
// dos_replacement.h.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/decoding.h"
#include "platform/dos_layer-posix.h"
#include "platform/dos_own_file.h"
#include "platform/dos_path.h"
#include "platform/dos_replacement.h"
#include "platform/dos_stamp.h"
#include "platform/name_cache.h"

// The replacement under way. Rule: one at a time, begun by
// begin_replacement and ended by dos_place_replacement; meanwhile no file
// is handed to the writer threads.
struct Replacement {
  int handle = -1;  // the new file; -1 when none is under way
  // The target's directory (the kept one, which nothing changes while an
  // entry is written) and last component.
  int directory = -1;
  char target[HOST_PATH_SIZE];
  ReplacedFile old;
  // What reached the new file, and the error of the first write that
  // failed (0 for none).
  int64_t written;
  bool failed;
  int error;
};
static Replacement replacement;

// The name of its own that the new file of the replacement under way, or
// a link being made, holds before it is renamed over its target (where
// O_TMPFILE is refused the new file is made under it): removed if the
// program is stopped. The main thread's.
static TemporaryName pending;

bool replacement_open() {
  return replacement.handle >= 0;
}

void remove_pending_file() {
  remove_temporary(pending);
}

int place_link(int directory, const char* last, const char* target) {
  // Where nothing stands at the name (a new installation), the link is
  // made there at once, whole: one call rather than three.
  if (symlinkat(target, directory, last) == 0) {
    return 0;
  }
  if (errno != EEXIST) {
    return -1;
  }
  name_temporary(&pending, directory);
  int result = symlinkat(target, directory, pending.name);
  struct stat status;
  if (result == 0 && fstatat(directory, last, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    result = -1;
  }
  if (result == 0) {
    result = renameat(directory, pending.name, directory, last);
  }
  int error = errno;
  if (result != 0) {
    unlinkat(directory, pending.name, 0);
  }
  clear_temporary(&pending);
  errno = error;
  return result;
}

// Whether a file made with O_TMPFILE can be given a name: through its
// handle needs a privilege, through /proc needs /proc. Tried once, in the
// first directory that takes O_TMPFILE, with a file that gets the pending
// name and loses it at once.
static int unnamed_linking = -1;  // unknown until tried

bool unnamed_files_can_be_linked(int directory) {
  if (unnamed_linking >= 0) {
    return unnamed_linking == 1;
  }
  int handle = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (handle < 0) {
    return false;
  }
  name_temporary(&pending, directory);
  unnamed_linking = link_unnamed(handle, directory, pending.name) == 0 ? 1 : 0;
  if (unnamed_linking == 1) {
    unlinkat(directory, pending.name, 0);
  }
  clear_temporary(&pending);
  close(handle);
  return unnamed_linking == 1;
}

// Begins the replacement of the file at a DOS path; the caller has waited
// for the copy and the writers. The new file's handle, or -1.
static int begin_replacement(const char* path, int given_mode) {
  if (replacement_open()) {
    errno = EBUSY;
    return -1;
  }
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
  if (strlen(last) >= sizeof replacement.target) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!find_replaced_file(directory, last, absent, given_mode, &replacement.old)) {
    return -1;
  }
  replacement.directory = directory;
  remove_stale_temporaries(directory, kept_directory_name());
  mode_t mode = new_file_mode(last, given_mode);
  int handle = unnamed_files_can_be_linked(directory)
                   ? openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)
                   : -1;
  if (handle < 0) {
    // Without O_TMPFILE, or a way to link what it makes, a name no DOS name
    // can take, removed on a signal.
    name_temporary(&pending, directory);
    handle =
        openat(directory, pending.name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    if (handle < 0) {
      clear_temporary(&pending);
      release_replaced_file(&replacement.old);
      return -1;
    }
  }
  snprintf(replacement.target, sizeof replacement.target, "%s", last);
  replacement.handle = handle;
  replacement.written = 0;
  replacement.failed = false;
  replacement.error = 0;
  name_cache_added(host_path);
  return handle;
}

int dos_open_replacement(const char* path, int given_mode) {
  wait_for_name(path);
  return begin_replacement(path, given_mode);
}

void fail_replacement(int error) {
  if (!replacement.failed) {
    replacement.error = error;
  }
  replacement.failed = true;
}

bool replacement_failed() {
  return replacement.failed;
}

int64_t replacement_written() {
  return replacement.written;
}

void write_counted(int handle, const char* bytes, int count) {
  bool written = write_all(handle, bytes, count);
  if (handle != replacement.handle) {
    return;
  }
  if (written) {
    replacement.written += count;
  } else {
    fail_replacement(errno);
  }
}

// Whether the name at host_path still holds the file replaced.
static bool name_holds(const char* host_path, const ReplacedFile& old) {
  struct stat named;
  struct stat replaced;
  return lstat(host_path, &named) == 0 && fstat(old.file, &replaced) == 0 &&
         named.st_dev == replaced.st_dev && named.st_ino == replaced.st_ino;
}

bool find_replaced_file(int directory, const char* last, bool absent, int given_mode,
                        ReplacedFile* old) {
  // An old file's permission bits carry over, with the owner's write bit,
  // unless the entry gives its own; its owner, group and extended
  // attributes carry over too (carry_over_ownership).
  struct stat status;
  int found = absent ? -1 : fstatat(directory, last, &status, AT_SYMLINK_NOFOLLOW);
  bool replacing = found == 0 && S_ISREG(status.st_mode);
  old->other_stands = !absent && !replacing && (found == 0 || errno != ENOENT);
  old->file = replacing ? openat(directory, last, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (old->file < 0) {
    old->mode = -1;
    // A file that stands there but cannot be held (no descriptor left) is
    // not replaced blind.
    return !replacing;
  }
  old->mode = given_mode >= 0 ? given_mode & 0777 & ~static_cast<int>(process_umask())
                              : static_cast<int>((status.st_mode & 0777) | S_IWUSR);
  old->owner = status.st_uid;
  old->group = status.st_gid;
  if (snprintf(old->by_name, sizeof old->by_name, "%s/%s", kept_directory_name(), last) >=
      static_cast<int>(sizeof old->by_name)) {
    old->by_name[0] = '\0';
  }
  return true;
}

void release_replaced_file(ReplacedFile* old) {
  if (old->file >= 0) {
    close(old->file);
  }
  old->file = -1;
}

bool carry_over_ownership(int handle, const ReplacedFile& old, char* names, char* value) {
  if (old.file < 0) {
    return true;
  }
  struct stat now;
  if (fstat(handle, &now) == 0 && (now.st_uid != old.owner || now.st_gid != old.group) &&
      fchown(handle, old.owner, old.group) != 0) {
    if (fchown(handle, static_cast<uid_t>(-1), old.group) != 0) {
      errno = 0;
    }
  }
  ProcessFdPath old_file(old.file);
  ssize_t listed = listxattr(old_file.path, names, XATTR_LIST_SIZE);
  bool by_name = listed < 0 && errno == ENOENT;
  if (by_name) {
    if (old.by_name[0] == '\0' || !name_holds(old.by_name, old)) {
      errno = EAGAIN;
      return false;
    }
    listed = llistxattr(old.by_name, names, XATTR_LIST_SIZE);
  }
  for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    const char* name = names + at;
    if (strcmp(name, "security.capability") == 0) {
      continue;
    }
    ssize_t length = by_name ? lgetxattr(old.by_name, name, value, XATTR_VALUE_SIZE)
                             : getxattr(old_file.path, name, value, XATTR_VALUE_SIZE);
    if (length >= 0) {
      fsetxattr(handle, name, value, static_cast<size_t>(length), 0);
    }
  }
  if (by_name && !name_holds(old.by_name, old)) {
    errno = EAGAIN;
    return false;
  }
  errno = 0;
  return true;
}

// Ends the replacement under way: the new file, stamped with *when when
// that is not null, put in place when whole, even when its stamp fails.
// False, errno why and *failure what failed, otherwise.
static bool place_replacement(int handle, int64_t length, const struct timespec* when,
                              FileFailure* failure) {
  wait_for_copy();
  *failure = WRITE_FAILED;
  if (handle < 0 || handle != replacement.handle) {
    return false;
  }
  if (!replacement.failed && replacement.written != length) {
    // The installer's file ended before the entry did.
    fail_replacement(EIO);
  }
  // The kernel's own limits for a list of names and for one value.
  static char names[XATTR_LIST_SIZE];
  static char value[XATTR_VALUE_SIZE];
  int error = replacement.failed
                  ? replacement.error
                  : place_new_file(handle, replacement.directory, replacement.target,
                                   replacement.old, &pending, true, when, names, value, failure);
  // A file made under its name of its own that never reached its target.
  if (__atomic_load_n(&pending.set, __ATOMIC_ACQUIRE)) {
    unlinkat(replacement.directory, pending.name, 0);
    clear_temporary(&pending);
  }
  replacement.handle = -1;
  close(handle);
  release_replaced_file(&replacement.old);
  errno = error;
  return error == 0;
}

bool dos_place_replacement(int handle, int64_t length) {
  FileFailure failure;
  return place_replacement(handle, length, 0, &failure);
}

void dos_fail_replacement(int handle, int error) {
  wait_for_copy();
  if (handle >= 0 && handle == replacement.handle && !replacement.failed) {
    fail_replacement(error);
  }
}

void dos_write(int handle, const void* buffer, int count) {
  wait_for_copy();
  if (count > 0) {
    write_counted(handle, static_cast<const char*>(buffer), count);
  }
}

// Where copied bytes go on this thread: into the replacement under way.
static bool to_replacement(void* handle, const void* bytes, int count) {
  write_counted(*static_cast<int*>(handle), static_cast<const char*>(bytes), count);
  return !replacement_failed();
}

// A sparse file's next extent starts at offset of the replacement.
static bool seek_replacement(void* handle, int64_t offset) {
  if (lseek(*static_cast<int*>(handle), static_cast<off_t>(offset), SEEK_SET) < 0) {
    fail_replacement(errno);
    return false;
  }
  return true;
}

bool dos_seek_replacement(int handle, int64_t offset) {
  wait_for_copy();
  return handle >= 0 && handle == replacement.handle && !replacement.failed &&
         seek_replacement(&handle, offset);
}

void dos_end_sparse_replacement(int handle, int64_t size) {
  wait_for_copy();
  if (handle >= 0 && handle == replacement.handle && !replacement.failed &&
      ftruncate(handle, static_cast<off_t>(size)) != 0) {
    fail_replacement(errno);
  }
}

static int read_source(void* source, int64_t offset, void* buffer, int count) {
  return dos_read_at(*static_cast<int*>(source), static_cast<uint64_t>(offset), buffer, count);
}

bool replace_from_file(const char* path, int source, int64_t offset, int64_t length,
                       int64_t decoded_length, const DecodingPrefix& prefix,
                       const SparseLayout* sparse, int mode, const struct timespec* when,
                       FileFailure* failure) {
  wait_for_copy();
  *failure = WRITE_FAILED;
  int handle = begin_replacement(path, mode);
  if (handle < 0) {
    return false;
  }
  static char buffer[64 * 1024];
  StoredCopy copy;
  copy.read = read_source;
  copy.reader = &source;
  copy.offset = offset;
  copy.length = length;
  copy.buffer = buffer;
  copy.buffer_size = sizeof buffer;
  copy.decoded_length = decoded_length;
  copy.prefix = prefix;
  copy.prefix_handle = source;
  copy.slot = MAIN_THREAD_SLOT;
  copy.output = to_replacement;
  copy.sink = &handle;
  copy.output_error = &replacement.error;
  copy.done = 0;
  copy.sparse = sparse;
  copy.seek = seek_replacement;
  int error = copy_stored_bytes(copy);
  // A sparse file's holes after its last data.
  if (error == 0 && sparse != 0 && ftruncate(handle, static_cast<off_t>(sparse->size)) != 0) {
    error = errno;
  }
  if (error != 0) {
    fail_replacement(error);
  }
  return place_replacement(handle, decoded_length >= 0 ? decoded_length : length, when, failure);
}

bool replace_with_copy(const char* path) {
  char host_path[HOST_PATH_SIZE];
  if (!resolve_path(path, host_path)) {
    return false;
  }
  int source = open_beneath(host_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat status;
  if (source < 0 || fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (source >= 0) {
      close(source);
    }
    errno = EINVAL;
    return false;
  }
  FileFailure failure;
  bool copied =
      replace_from_file(path, source, 0, status.st_size, -1, NO_PREFIX, 0, -1, 0, &failure);
  int error = errno;
  close(source);
  errno = error;
  return copied;
}

bool replace_whole(const char* path, const void* data, int length, int mode,
                   const struct timespec* when, FileFailure* failure) {
  wait_for_copy();
  *failure = WRITE_FAILED;
  int handle = begin_replacement(path, mode);
  if (handle < 0) {
    return false;
  }
  write_counted(handle, static_cast<const char*>(data), length);
  return place_replacement(handle, length, when, failure);
}

int dos_set_stamp(int handle, const FileTime& time) {
  struct timespec when;
  if (!file_time_moment(time, &when)) {
    return DOS_STAMP_INVALID;
  }
  wait_for_copy();
  return set_write_time(handle, when) == 0 ? 0 : -1;
}
