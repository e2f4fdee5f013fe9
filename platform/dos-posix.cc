// DOS file and command services over POSIX; see dos.h.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/dos_path.h"
#include "platform/dos_stamp.h"
#include "platform/elf_image.h"
#include "platform/name_cache.h"

static const int HOST_PATH_SIZE = 4096;

static char own_path[HOST_PATH_SIZE];
// The own file as opened at start, to know it again at the end.
static dev_t own_device;
static ino_t own_inode;

// Turns a DOS path into the host path it names: each component is the entry
// of that exact name, else the entry matching it ignoring case, else the name
// as spelled. Fails for a path that leaves the current directory. *absent,
// when asked for, tells whether the last component is known not to exist.
static bool resolve_path(const char* dos_path, char* host_path, bool* absent = 0) {
  char clean[HOST_PATH_SIZE];
  if (clean_dos_path(dos_path, clean, sizeof clean) != DOS_PATH_OK) {
    return false;
  }
  if (strcmp(clean, ".") == 0) {
    memcpy(host_path, ".", 2);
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
          return false;
        }
        parent_exists = lstat(candidate, &status) == 0;
      }
    }
    missing = !parent_exists;
    size_t needed = strlen(chosen) + (used > 0 ? 1 : 0);
    if (used + needed + 1 > static_cast<size_t>(HOST_PATH_SIZE)) {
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

static bool has_extension(const char* name, const char* extension) {
  size_t name_length = strlen(name);
  size_t extension_length = strlen(extension);
  return name_length > extension_length &&
         strcasecmp(name + name_length - extension_length, extension) == 0;
}

static bool is_program_name(const char* name) {
  return has_extension(name, ".COM") || has_extension(name, ".EXE") || has_extension(name, ".BAT");
}

// Sets the action for a signal: a zeroed action blocks nothing more while
// its handler runs and sets no flags.
static void set_signal(int number, void (*handler)(int), struct sigaction* previous = 0) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigaction(number, &action, previous);
}

void dos_prepare_process() {
  set_signal(SIGPIPE, SIG_IGN);
  set_signal(SIGXFSZ, SIG_IGN);
  for (int standard = 0; standard <= 2; standard++) {
    if (fcntl(standard, F_GETFD) < 0 && open("/dev/null", O_RDWR) != standard) {
      break;
    }
  }
}

int dos_open_read(const char* path) {
  char host_path[HOST_PATH_SIZE];
  if (!resolve_path(path, host_path)) {
    return -1;
  }
  return open(host_path, O_RDONLY);
}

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

// The file being written gathers its data into a larger buffer, written out
// when it fills, before the file's length or stamp is taken and at close:
// on a Linux file system every write call costs about as much as the data
// it carries.
static const int WRITE_BUFFER_SIZE = 128 * 1024;
static int write_handle = -1;
static char write_buffer[WRITE_BUFFER_SIZE];
static int write_length;

static void write_all(int handle, const char* bytes, int count) {
  while (count > 0) {
    ssize_t written = write(handle, bytes, static_cast<size_t>(count));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    bytes += written;
    count -= static_cast<int>(written);
  }
}

static bool reads_buffered(int handle) {
  return handle >= 0 && handle == read_handle;
}

static bool writes_buffered(int handle) {
  return handle >= 0 && handle == write_handle;
}

static void flush_writes(int handle) {
  if (writes_buffered(handle) && write_length > 0) {
    write_all(write_handle, write_buffer, write_length);
    write_length = 0;
  }
}

static ssize_t read_some(int handle, void* buffer, size_t count) {
  ssize_t obtained;
  do {
    obtained = read(handle, buffer, count);
  } while (obtained < 0 && errno == EINTR);
  return obtained;
}

int dos_open_write(const char* path, bool truncate) {
  char host_path[HOST_PATH_SIZE];
  if (!resolve_path(path, host_path)) {
    return -1;
  }
  mode_t mode = is_program_name(host_path) ? 0777 : 0666;
  int handle = open(host_path, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), mode);
  if (handle >= 0) {
    name_cache_added(host_path);
    flush_writes(write_handle);
    write_handle = handle;
  }
  return handle;
}

int dos_read(int handle, void* buffer, int count) {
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
  const char* bytes = static_cast<const char*>(buffer);
  if (!writes_buffered(handle) || count >= WRITE_BUFFER_SIZE) {
    flush_writes(handle);
    write_all(handle, bytes, count);
    return;
  }
  if (count <= 0) {
    return;
  }
  if (write_length + count > WRITE_BUFFER_SIZE) {
    flush_writes(handle);
  }
  memcpy(write_buffer + write_length, bytes, static_cast<size_t>(count));
  write_length += count;
}

void dos_seek(int handle, int64_t offset, DosSeekFrom from) {
  if (!reads_buffered(handle)) {
    flush_writes(handle);
    lseek(handle, offset, from == DOS_SEEK_START ? SEEK_SET : SEEK_CUR);
    return;
  }
  int64_t buffer_start = read_offset - read_end;
  int64_t target = from == DOS_SEEK_START ? offset : dos_position(handle) + offset;
  if (target >= buffer_start && target <= read_offset) {
    read_start = static_cast<int>(target - buffer_start);
    return;
  }
  off_t reached = lseek(handle, target, SEEK_SET);
  if (reached >= 0) {
    read_offset = reached;
    read_start = 0;
    read_end = 0;
  }
}

int64_t dos_position(int handle) {
  if (reads_buffered(handle)) {
    return read_offset - (read_end - read_start);
  }
  flush_writes(handle);
  return lseek(handle, 0, SEEK_CUR);
}

int64_t dos_file_length(int handle) {
  flush_writes(handle);
  struct stat status;
  if (fstat(handle, &status) != 0) {
    return -1;
  }
  return status.st_size;
}

void dos_close(int handle) {
  if (handle < 0) {
    return;
  }
  flush_writes(handle);
  if (writes_buffered(handle)) {
    write_handle = -1;
  }
  if (reads_buffered(handle)) {
    read_handle = -1;
  }
  close(handle);
}

// Local time for DOS stamp words. mktime reads the time zone file again on
// every call, so the last conversion is kept: the files of one package
// mostly share a stamp.
static bool stamp_seconds(uint16_t dos_time, uint16_t dos_date, time_t* seconds) {
  static bool known;
  static uint16_t known_time;
  static uint16_t known_date;
  static time_t known_seconds;
  if (known && dos_time == known_time && dos_date == known_date) {
    *seconds = known_seconds;
    return true;
  }
  DosDateTime when;
  if (!decode_dos_stamp(dos_time, dos_date, &when)) {
    return false;
  }
  struct tm local;
  memset(&local, 0, sizeof local);
  local.tm_year = when.year - 1900;
  local.tm_mon = when.month - 1;
  local.tm_mday = when.day;
  local.tm_hour = when.hour;
  local.tm_min = when.minute;
  local.tm_sec = when.second;
  local.tm_isdst = -1;
  *seconds = mktime(&local);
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
  if (!stamp_seconds(dos_time, dos_date, &seconds)) {
    return -1;
  }
  flush_writes(handle);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = 0;
  return futimens(handle, times) == 0 ? 0 : -1;
}

int dos_clear_attributes(const char* path) {
  char host_path[HOST_PATH_SIZE];
  bool absent;
  struct stat status;
  if (!resolve_path(path, host_path, &absent) || absent || stat(host_path, &status) != 0) {
    return -1;
  }
  if ((status.st_mode & S_IWUSR) != 0) {
    return 0;
  }
  return chmod(host_path, (status.st_mode & 07777) | S_IWUSR) == 0 ? 0 : -1;
}

int dos_make_directory(const char* path) {
  char host_path[HOST_PATH_SIZE];
  if (!resolve_path(path, host_path)) {
    return -1;
  }
  if (mkdir(host_path, 0777) != 0) {
    return -1;
  }
  name_cache_added(host_path);
  return 0;
}

int dos_delete(const char* path) {
  char host_path[HOST_PATH_SIZE];
  if (!resolve_path(path, host_path)) {
    return -1;
  }
  if (unlink(host_path) != 0) {
    return -1;
  }
  name_cache_removed(host_path);
  return 0;
}

// Finds the program that a bare command word names in the current
// directory, trying .COM, .EXE and .BAT when it has no extension of its own.
static bool find_local_program(const char* word, char* found) {
  if (word[0] == '\0' || word[strcspn(word, "/\\")] != '\0') {
    return false;
  }
  static const char* const EXTENSIONS[] = {".COM", ".EXE", ".BAT"};
  bool has_own_extension = word[strcspn(word, ".")] != '\0';
  if (has_own_extension && !is_program_name(word)) {
    return false;
  }
  for (int i = 0; i < (has_own_extension ? 1 : 3); i++) {
    char candidate[NAME_MAX + 1];
    if (snprintf(candidate, sizeof candidate, "%s%s", word,
                 has_own_extension ? "" : EXTENSIONS[i]) >= static_cast<int>(sizeof candidate)) {
      return false;
    }
    struct stat status;
    if (resolve_path(candidate, found) && stat(found, &status) == 0 && S_ISREG(status.st_mode)) {
      return true;
    }
  }
  return false;
}

// Rewrites the command line so that a program found in the current
// directory runs as ./NAME, the rest of the line unchanged.
static void compose_command(const char* command_line, char* command, size_t command_size) {
  size_t word_length = strcspn(command_line, " \t");
  char word[NAME_MAX + 1];
  char program[HOST_PATH_SIZE];
  if (word_length < sizeof word) {
    memcpy(word, command_line, word_length);
    word[word_length] = '\0';
    if (find_local_program(word, program) &&
        snprintf(command, command_size, "./%s%s", program, command_line + word_length) <
            static_cast<int>(command_size)) {
      return;
    }
  }
  snprintf(command, command_size, "%s", command_line);
}

void dos_run_command(const char* command_line) {
  fflush(stdout);
  console_suspend();
  const char* interpreter = getenv("COMSPEC");
  if (interpreter == 0 || interpreter[0] == '\0') {
    interpreter = "/bin/sh";
  }
  char command[HOST_PATH_SIZE];
  compose_command(command_line, command, sizeof command);

  // As system(3) does: the child gets the keyboard's signals while the
  // installer waits for it.
  struct sigaction old_interrupt, old_quit;
  set_signal(SIGINT, SIG_IGN, &old_interrupt);
  set_signal(SIGQUIT, SIG_IGN, &old_quit);

  pid_t child = fork();
  if (child == 0) {
    sigaction(SIGINT, &old_interrupt, 0);
    sigaction(SIGQUIT, &old_quit, 0);
    set_signal(SIGPIPE, SIG_DFL);
    set_signal(SIGXFSZ, SIG_DFL);
    if (command_line[0] == '\0') {
      execlp(interpreter, interpreter, static_cast<char*>(0));
    } else {
      execlp(interpreter, interpreter, "-c", command, static_cast<char*>(0));
    }
    _exit(127);
  }
  if (child > 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  sigaction(SIGINT, &old_interrupt, 0);
  sigaction(SIGQUIT, &old_quit, 0);
  name_cache_forget();
  console_resume();
}

// The running program's own ELF header, placed by the linker at the start
// of its first segment.
extern "C" const unsigned char __ehdr_start[];

int dos_open_own_file(uint64_t* image_end) {
  *image_end = 0;
  const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started_as == 0 ||
      snprintf(own_path, sizeof own_path, "%s", started_as) >= static_cast<int>(sizeof own_path)) {
    own_path[0] = '\0';
    return -1;
  }
  read_handle = open(own_path, O_RDONLY | O_NONBLOCK);
  read_offset = 0;
  read_start = 0;
  read_end = 0;
  struct stat status;
  if (read_handle < 0 || fstat(read_handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    dos_close(read_handle);
    read_handle = -1;
    own_path[0] = '\0';
    return -1;
  }
  own_device = status.st_dev;
  own_inode = status.st_ino;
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

const char* dos_own_path() {
  return own_path;
}

void dos_delete_own_file() {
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

bool dos_lock_directory() {
  int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened cannot be installed into either;
  // that failure shows later, as any other.
  return directory < 0 || flock(directory, LOCK_EX | LOCK_NB) == 0;
}
