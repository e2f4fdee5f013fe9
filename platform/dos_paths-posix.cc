// DOS paths over POSIX: each resolved beneath the current directory and
// opened so that nothing on the way leads out of it, and the services that
// take a path (open, create, delete, make a directory, clear attributes),
// the change of directory and the directory's lock; see dos_paths.h.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/dos_layer-posix.h"
#include "platform/dos_path.h"
#include "platform/dos_paths.h"
#include "platform/name_cache.h"

static DosNameStyle name_style = DOS_NAMES;

void dos_set_name_style(DosNameStyle style) {
  name_style = style;
}

DosNameStyle dos_name_style() {
  return name_style;
}

// Turns a DOS path into the host path it names: each component is the entry
// of that exact name, else the entry matching it ignoring case, else the name
// as spelled; a Linux name is the host path as it stands. Fails for a path
// that leaves the current directory. *absent, when asked for, tells whether
// the last component is known not to exist.
bool resolve_path(const char* dos_path, char* host_path, bool* absent) {
  char clean[HOST_PATH_SIZE];
  if (clean_dos_path(dos_path, clean, sizeof clean, name_style) != DOS_PATH_OK) {
    errno = EPERM;
    return false;
  }
  if (strcmp(clean, ".") == 0 || name_style == LINUX_NAMES) {
    memcpy(host_path, clean, strlen(clean) + 1);
    if (absent != 0) {
      *absent = false;
    }
    return true;
  }
  size_t used = 0;
  bool parent_exists = true;
  bool missing = false;
  char* component = clean;
  while (component != 0) {
    char* separator = component + strcspn(component, "/");
    if (*separator == '/') {
      *separator = '\0';
    } else {
      separator = 0;
    }
    const char* chosen = component;
    if (parent_exists) {
      host_path[used] = '\0';
      const char* found;
      NameMatch match = name_cache_find(used > 0 ? host_path : ".", component, &found);
      if (match == NAME_FOUND) {
        chosen = found;
      } else if (match == NAME_ABSENT) {
        parent_exists = false;
      } else {
        // An unreadable directory may still be searchable.
        char candidate[HOST_PATH_SIZE];
        struct stat status;
        if (snprintf(candidate, sizeof candidate, "%s%s%s", host_path, used > 0 ? "/" : "",
                     component) >= static_cast<int>(sizeof candidate)) {
          errno = ENAMETOOLONG;
          return false;
        }
        parent_exists = lstat(candidate, &status) == 0;
      }
    }
    missing = !parent_exists;
    size_t needed = strlen(chosen) + (used > 0 ? 1 : 0);
    if (used + needed + 1 > static_cast<size_t>(HOST_PATH_SIZE)) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (used > 0) {
      host_path[used++] = '/';
    }
    size_t chosen_length = strlen(chosen);
    memcpy(host_path + used, chosen, chosen_length + 1);
    used += chosen_length;
    component = separator != 0 ? separator + 1 : 0;
  }
  if (absent != 0) {
    *absent = missing;
  }
  return true;
}

// Opens a host path from resolve_path so that nothing on the way leads out
// of the current directory: openat2 with RESOLVE_BENEATH where the kernel
// has it (symlinks that stay inside still work), else a walk that refuses
// every symlink.
int open_beneath(const char* host_path, int flags, mode_t mode) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, host_path, &how, sizeof how));
  if (fd >= 0 || errno != ENOSYS) {
    return fd;
  }
  char walk[HOST_PATH_SIZE];
  snprintf(walk, sizeof walk, "%s", host_path);
  int directory = AT_FDCWD;
  char* component = walk;
  for (char* separator; (separator = strchr(component, '/')) != 0; component = separator + 1) {
    *separator = '\0';
    int next = openat(directory, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory != AT_FDCWD) {
      close(directory);
    }
    if (next < 0) {
      return -1;
    }
    directory = next;
  }
  fd = openat(directory, component, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (directory != AT_FDCWD) {
    close(directory);
  }
  return fd;
}

// The directory that holds a host path, opened beneath the current one,
// and the path's last component. The last directory opened is kept, since
// the files of a package mostly share one; a command may change what a
// name leads to, so dos_run_command drops it.
static char kept_directory[HOST_PATH_SIZE];
static int kept_directory_fd = -1;
static unsigned kept_directory_openings;
// Its device and inode, asked once an opening (known_identity says which).
static dev_t kept_device;
static ino_t kept_inode;
static unsigned known_identity;

void drop_kept_directory() {
  if (kept_directory_fd >= 0) {
    close(kept_directory_fd);
  }
  kept_directory_fd = -1;
}

int open_parent(const char* host_path, const char** last) {
  const char* slash = strrchr(host_path, '/');
  *last = slash != 0 ? slash + 1 : host_path;
  char parent[HOST_PATH_SIZE];
  snprintf(parent, sizeof parent, "%.*s", slash != 0 ? static_cast<int>(slash - host_path) : 1,
           slash != 0 ? host_path : ".");
  if (kept_directory_fd < 0 || strcmp(parent, kept_directory) != 0) {
    drop_kept_directory();
    kept_directory_fd = open_beneath(parent, O_PATH | O_DIRECTORY);
    kept_directory_openings++;
    memcpy(kept_directory, parent, sizeof parent);
  }
  return kept_directory_fd;
}

const char* kept_directory_name() {
  return kept_directory;
}

unsigned kept_directory_opening() {
  return kept_directory_openings;
}

bool kept_directory_identity(dev_t* device, ino_t* inode) {
  if (kept_directory_fd < 0) {
    return false;
  }
  if (known_identity != kept_directory_openings) {
    struct stat status;
    if (fstat(kept_directory_fd, &status) != 0) {
      return false;
    }
    kept_device = status.st_dev;
    kept_inode = status.st_ino;
    known_identity = kept_directory_openings;
  }
  *device = kept_device;
  *inode = kept_inode;
  return true;
}

// Opens a DOS path as a regular file only: never a FIFO, socket or device,
// and never in a way that can block.
static int open_regular_beneath(const char* path, int flags, mode_t mode = 0) {
  wait_for_name(path);
  char host_path[HOST_PATH_SIZE];
  if (!resolve_path(path, host_path)) {
    return -1;
  }
  // O_PATH takes no other flags, and opens nothing.
  int handle =
      open_beneath(host_path, flags == O_PATH ? flags : flags | O_NONBLOCK | O_NOCTTY, mode);
  struct stat status;
  if (handle >= 0 && (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode))) {
    close(handle);
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  if (handle >= 0 && (flags & O_CREAT) != 0) {
    name_cache_added(host_path);
  }
  return handle;
}

int dos_open_read(const char* path) {
  return open_regular_beneath(path, O_RDONLY);
}

int dos_open_write(const char* path) {
  int handle = open_regular_beneath(path, O_WRONLY | O_CREAT, new_file_mode(path, -1));
  struct stat status;
  if (handle < 0 || fstat(handle, &status) != 0 || status.st_nlink == 1) {
    return handle;
  }
  // Its other names may be outside: it becomes a file of its own first,
  // as a replacement would make it.
  close(handle);
  if (!replace_with_copy(path)) {
    return -1;
  }
  handle = open_regular_beneath(path, O_WRONLY, 0);
  if (handle >= 0 && (fstat(handle, &status) != 0 || status.st_nlink != 1)) {
    close(handle);
    errno = EMLINK;
    return -1;
  }
  return handle;
}

int64_t dos_existing_length(const char* path) {
  int handle = open_regular_beneath(path, O_PATH);
  struct stat status;
  int64_t length = handle >= 0 && fstat(handle, &status) == 0 ? status.st_size : 0;
  if (handle >= 0) {
    close(handle);
  }
  return length;
}

bool dos_exists(const char* path) {
  wait_for_name(path);
  char host_path[HOST_PATH_SIZE];
  bool absent;
  int saved = errno;
  bool exists = false;
  if (resolve_path(path, host_path, &absent) && !absent) {
    int handle = open_beneath(host_path, O_PATH);
    exists = handle >= 0;
    if (handle >= 0) {
      close(handle);
    }
  }
  errno = saved;
  return exists;
}

int dos_clear_attributes(const char* path) {
  wait_for_name(path);
  char host_path[HOST_PATH_SIZE];
  bool absent;
  if (!resolve_path(path, host_path, &absent) || absent) {
    return -1;
  }
  // Changed through a handle on the file itself, so that nothing outside
  // can be reached: the path is resolved once, beneath the directory.
  int handle = open_beneath(host_path, O_PATH);
  struct stat status;
  int result = -1;
  // A file with other names, perhaps outside, keeps its modes.
  if (handle >= 0 && fstat(handle, &status) == 0 && status.st_nlink == 1) {
    ProcessFdPath own_link(handle);
    result = (status.st_mode & S_IWUSR) != 0 ||
                     chmod(own_link.path, (status.st_mode & 07777) | S_IWUSR) == 0
                 ? 0
                 : -1;
  }
  if (handle >= 0) {
    close(handle);
  }
  return result;
}

// The directory that holds a DOS path, opened beneath the current one, its
// host path in host_path and its last component in *last; -1 on failure.
static int parent_of(const char* path, char* host_path, const char** last) {
  wait_for_name(path);
  if (!resolve_path(path, host_path)) {
    return -1;
  }
  return open_parent(host_path, last);
}

// The directories this run made, by device and inode, in an open-addressed
// table: every name in one is this run's own doing (a file, a link, a
// directory it made there, or what one of its commands made), so a new
// file there is handed over without a lookup of its name. Where the name
// does stand, linking the new file fails (EEXIST) and it goes the usual
// way, which replaces what stands. A full table remembers no more.
struct MadeDirectory {
  dev_t device;
  ino_t inode;
  bool used;
};
static const unsigned MADE_DIRECTORIES = 1 << 14;
static MadeDirectory made_directories[MADE_DIRECTORIES];
static unsigned made_count;

static unsigned made_slot(dev_t device, ino_t inode) {
  return static_cast<unsigned>((inode * 0x9E3779B97F4A7C15ull) ^ device) & (MADE_DIRECTORIES - 1);
}

static void remember_made_directory(dev_t device, ino_t inode) {
  if (made_count >= MADE_DIRECTORIES / 2) {
    return;
  }
  unsigned slot = made_slot(device, inode);
  while (made_directories[slot].used) {
    slot = (slot + 1) & (MADE_DIRECTORIES - 1);
  }
  made_directories[slot] = {device, inode, true};
  made_count++;
}

bool made_by_this_run(dev_t device, ino_t inode) {
  for (unsigned slot = made_slot(device, inode); made_directories[slot].used;
       slot = (slot + 1) & (MADE_DIRECTORIES - 1)) {
    if (made_directories[slot].device == device && made_directories[slot].inode == inode) {
      return true;
    }
  }
  return false;
}

int dos_make_directory(const char* path, int mode) {
  char host_path[HOST_PATH_SIZE];
  const char* last;
  int directory = parent_of(path, host_path, &last);
  mode_t made_mode = mode >= 0 ? static_cast<mode_t>((mode & 0777) | 0700) : 0777;
  if (directory < 0 || mkdirat(directory, last, made_mode) != 0) {
    return -1;
  }
  struct stat made;
  if (fstatat(directory, last, &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(made.st_mode)) {
    remember_made_directory(made.st_dev, made.st_ino);
  }
  name_cache_added(host_path);
  return 0;
}

int dos_finish_directory(const char* path, int mode, const FileTime& time) {
  char host_path[HOST_PATH_SIZE];
  const char* last;
  int parent = parent_of(path, host_path, &last);
  int directory =
      parent >= 0 ? openat(parent, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (directory < 0) {
    return -1;
  }
  struct timespec when;
  mode_t given = static_cast<mode_t>(mode & 07777) & ~process_umask();
  int result = (file_time_moment(time, &when) && set_write_time(directory, when) != 0) ||
                       (mode >= 0 && fchmod(directory, given) != 0)
                   ? -1
                   : 0;
  int error = errno;
  close(directory);
  errno = error;
  return result;
}

int make_symbolic_link(const char* path, const char* target, const FileTime& time) {
  char host_path[HOST_PATH_SIZE];
  const char* last;
  int directory = parent_of(path, host_path, &last);
  if (directory < 0 || place_link(directory, last, target) != 0) {
    return -1;
  }
  name_cache_added(host_path);
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  if (file_time_moment(time, &times[1]) &&
      utimensat(directory, last, times, AT_SYMLINK_NOFOLLOW) != 0) {
    return LINK_STAMP_FAILED;
  }
  return 0;
}

int dos_delete(const char* path) {
  char host_path[HOST_PATH_SIZE];
  const char* last;
  int directory = parent_of(path, host_path, &last);
  if (directory < 0 || unlinkat(directory, last, 0) != 0) {
    return -1;
  }
  name_cache_removed(host_path);
  return 0;
}

// What dos_enter_directory made, to be taken back: the path it was given,
// where the first directory it made ends in it (0: none made), and the
// directory it started from, which a relative path starts in.
static char entered_path[HOST_PATH_SIZE];
static size_t first_made_end;
static int entered_from = -1;

// Makes host_path and the directories on the way to it that are missing;
// false, errno why, when one cannot be made.
static bool make_directories(const char* host_path) {
  char* path = entered_path;
  if (snprintf(path, sizeof entered_path, "%s", host_path) >=
      static_cast<int>(sizeof entered_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  first_made_end = 0;
  for (char* at = path + 1;; at++) {
    if (*at != '/' && *at != '\0') {
      continue;
    }
    char kept = *at;
    *at = '\0';
    bool made = mkdir(path, 0777) == 0;
    if (!made && errno != EEXIST) {
      return false;
    }
    if (made && first_made_end == 0) {
      first_made_end = static_cast<size_t>(at - path);
      entered_from = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    *at = kept;
    if (kept == '\0') {
      return true;
    }
  }
}

int dos_enter_directory(const char* host_path) {
  wait_for_everything();
  if (!make_directories(host_path)) {
    return -1;
  }
  if (chdir(host_path) != 0) {
    return -1;
  }
  name_cache_forget();
  drop_kept_directory();
  forget_swept_directory();
  return 0;
}

void dos_take_back_entered_directory() {
  if (first_made_end == 0 || entered_from < 0) {
    return;
  }
  for (size_t end = strlen(entered_path); end >= first_made_end; end--) {
    if (entered_path[end] == '/' || entered_path[end] == '\0') {
      entered_path[end] = '\0';
      unlinkat(entered_from, entered_path, AT_REMOVEDIR);
    }
  }
  first_made_end = 0;
}

bool lock_directory() {
  wait_for_everything();
  int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return false;
  }
  if (flock(directory, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(directory);
    errno = error;
    return false;
  }
  return true;
}
