// Unpacking an installer without running it; see extract.h.
#include "tools/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "installer/record.h"
#include "installer/script_check.h"
#include "platform/dos_path.h"
#include "platform/dos_stamp.h"
#include "platform/name_cache.h"
#include "tools/listing.h"

namespace {

// Unpacks an installer by checking its script first and then replaying the collected records in
// order below a root directory. Two pieces of state carry over between records, the current
// destination and the replace or preserve mode, so the order of the records decides where a file
// lands and whether it is written. The path of a directory, file or stamp goes through find_place,
// which yields an open parent directory and a name, and the later steps work relative to that
// descriptor. Entries made are reported to the name cache so that later records match them. A
// failure stops the walk and leaves what was already written.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // Copying is ruled out because two owners would close the same number twice, the second time
  // perhaps a descriptor opened since.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The entry of a directory (a host path) that the installer would take for
// name: the same directory name cache, so the same match ignoring case;
// name itself when there is none.
std::string existing_name(const std::string& directory, const std::string& name) {
  const char* found;
  return name_cache_find(directory.c_str(), name.c_str(), &found) == NAME_FOUND ? found : name;
}

// Where a script path lands below the root: its directory, opened without
// following any link, and the last component as it is or will be named.
struct Place {
  Descriptor directory;
  std::string name;
  std::string shown;  // the path below the root, for messages
  std::string host;   // the whole path, for the name cache
};

// Opens the components one by one, each relative to the one before, so that a link or a plain file
// in the middle fails the open. For MISC\FSHELP\A.TXT it opens MISC, then FSHELP inside it, and
// leaves A.TXT in name. That last component need not exist yet.
bool find_place(int root, const std::string& root_path, const std::string& dos_path, Place* place,
                std::string* problem) {
  char clean[256];
  DosPathResult result = clean_dos_path(dos_path.c_str(), clean, sizeof clean);
  if (result != DOS_PATH_OK) {
    *problem = "\"" + dos_path + "\": " + dos_path_problem(result);
    return false;
  }
  std::vector<std::string> components;
  for (char* part = std::strtok(clean, "/"); part != nullptr; part = std::strtok(nullptr, "/")) {
    components.emplace_back(part);
  }
  // A descriptor of its own is opened for the root, because place->directory closes what it holds
  // and must not close the caller's root.
  place->directory.reset(openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  place->shown.clear();
  std::string host_directory = root_path;
  for (size_t i = 0; i + 1 < components.size(); i++) {
    std::string name = existing_name(host_directory, components[i]);
    place->shown += name + "/";
    host_directory += "/" + name;
    int next =
        openat(place->directory.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      *problem = reason(place->shown);
      return false;
    }
    place->directory.reset(next);
  }
  place->name = existing_name(host_directory, components.back());
  place->shown += place->name;
  place->host = host_directory + "/" + place->name;
  return true;
}

// Opens a regular file at the place for writing, never through a link and
// never blocking on a FIFO.
int open_regular(const Place& place, int flags, std::string* problem) {
  mode_t mode = dos_is_program_name(place.name.c_str()) ? 0777 : 0666;
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once; one that has a reader opens
  // and is caught by the S_ISREG test below. The mode counts only when the file is created, and
  // the umask still cuts it.
  int fd = openat(place.directory.get(), place.name.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, mode);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    *problem = reason(place.shown);
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    *problem = place.shown + ": not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

// Sets the file's modification time from DOS words, read as local time, as
// the installer does; words out of range set nothing.
bool stamp(int fd, const InstallRecord& record, const std::string& shown, std::string* problem) {
  time_t seconds;
  if (!dos_stamp_local_time(record.dos_time, record.dos_date, &seconds)) {
    return true;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  // The access time is left as it is; only the modification time comes from the record.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = 0;
  if (futimens(fd, times) != 0) {
    *problem = reason(shown);
    return false;
  }
  return true;
}

// Copies in pieces of at most 64 KiB with pread, which leaves the installer's file position alone.
// A length of 100000 takes one piece of 65536 bytes and one of 34464. A length of zero or less
// copies nothing and succeeds. The buffer is static, so two copies cannot run at the same time.
bool copy_data(int from, uint64_t offset, int64_t length, int to, const std::string& shown,
               std::string* problem) {
  static char buffer[1 << 16];
  while (length > 0) {
    size_t part = static_cast<size_t>(length < static_cast<int64_t>(sizeof buffer)
                                          ? length
                                          : static_cast<int64_t>(sizeof buffer));
    ssize_t got = pread(from, buffer, part, static_cast<off_t>(offset));
    // A result of zero means the installer ends before the record's length is reached, which is a
    // failure just as a read error is.
    if (got <= 0) {
      *problem = "the installer could not be read";
      return false;
    }
    // write may take fewer bytes than it is given, so the rest of the piece is offered again.
    for (ssize_t written = 0; written < got;) {
      ssize_t now = write(to, buffer + written, static_cast<size_t>(got - written));
      if (now < 0) {
        *problem = reason(shown);
        return false;
      }
      written += now;
    }
    offset += static_cast<uint64_t>(got);
    length -= got;
  }
  return true;
}

}  // namespace

bool extract_installer(const std::string& installer, const std::string& directory,
                       ExtractSummary* summary, std::string* problem) {
  std::vector<std::pair<uint64_t, InstallRecord>> records;
  ScriptCheck check;
  auto keep = [&](uint64_t offset, const InstallRecord& record) {
    records.emplace_back(offset, record);
  };
  // The records are only collected while the check runs. Nothing is made on disk until the verdict
  // on the whole script is known.
  if (!check_installer(installer, keep, &check, problem)) {
    return false;
  }
  if (check.verdict != SCRIPT_INTACT && check.verdict != SCRIPT_UNCHECKED) {
    *problem = script_verdict_text(check.verdict);
    return false;
  }
  Descriptor source(open(installer.c_str(), O_RDONLY | O_CLOEXEC));
  if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
    *problem = reason("cannot make " + directory);
    return false;
  }
  Descriptor root(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (source.get() < 0 || root.get() < 0) {
    *problem = reason(source.get() < 0 ? "cannot open " + installer : "cannot open " + directory);
    return false;
  }
  // The cache may hold what an earlier extraction saw.
  name_cache_forget();
  std::string destination = ".";
  bool replace_mode = true;
  for (const auto& [offset, record] : records) {
    Place place;
    switch (record.type) {
      case REC_DIRECTORY: {
        if (!find_place(root.get(), directory, record.name, &place, problem)) {
          return false;
        }
        struct stat status;
        // A directory that exists already is accepted. A link to a directory is not, since
        // AT_SYMLINK_NOFOLLOW makes fstatat describe the link itself.
        if (mkdirat(place.directory.get(), place.name.c_str(), 0777) != 0 &&
            !(errno == EEXIST &&
              fstatat(place.directory.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
                  0 &&
              S_ISDIR(status.st_mode))) {
          *problem = reason("cannot make " + place.shown);
          return false;
        }
        name_cache_added(place.host.c_str());
        // The destination is kept as the record spells it and resolved from the root again for
        // each file, so each directory record names a path from the root, not from the previous
        // destination.
        destination = record.name;
        summary->directories++;
        break;
      }
      case REC_PRESERVE:
      case REC_REPLACE:
        replace_mode = record.type == REC_REPLACE;
        break;
      case REC_FILE:
      case REC_STAMP: {
        if (!find_place(root.get(), directory, destination + "\\" + record.name, &place, problem)) {
          return false;
        }
        if (record.type == REC_STAMP) {
          Descriptor file(open_regular(place, 0, problem));
          if (file.get() < 0 || !stamp(file.get(), record, place.shown, problem)) {
            return false;
          }
          name_cache_added(place.host.c_str());
          summary->stamps++;
          break;
        }
        // In preserve mode a file that already holds data is kept.
        struct stat status;
        // An empty file does not count as kept data and is written. A link here is not a regular
        // file either, so it goes on to open_regular and fails there.
        if (!replace_mode &&
            fstatat(place.directory.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_size > 0) {
          break;
        }
        // The stamp has to follow the copy, because each write sets the modification time to now.
        Descriptor file(open_regular(place, O_TRUNC, problem));
        if (file.get() < 0 ||
            !copy_data(source.get(), offset + RECORD_SIZE, record.length, file.get(), place.shown,
                       problem) ||
            !stamp(file.get(), record, place.shown, problem)) {
          return false;
        }
        name_cache_added(place.host.c_str());
        summary->files++;
        break;
      }
      case REC_EXECUTE:
        summary->commands_not_run++;
        break;
      case REC_DELETE:
        summary->deletions_not_done++;
        break;
      default:
        break;
    }
  }
  return true;
}
