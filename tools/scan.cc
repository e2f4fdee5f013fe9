// Packing from a tree; see scan.h.
#include "tools/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "tools/listing.h"
#include "tools/manifest.h"

namespace fs = std::filesystem;

namespace {

struct Scan {
  std::ostringstream manifest;
  // Where the manifest will be read from: its sources relative to it.
  fs::path base;
  std::ostream* err;
  bool names_ok = true;
};

// A path as it may be shown on a terminal: quoted as the listing quotes.
std::string shown(const fs::path& path) {
  return quote_name(path.string());
}

// A directory being read, opened beneath its parent: its handle, and its
// path as the messages and the sources name it.
struct OpenDirectory {
  int fd;
  fs::path path;
};

// The names in a directory in byte order. One that cannot be read fails
// the scan: a manifest without its files would pack less than the tree.
std::vector<std::string> sorted_names(const OpenDirectory& directory, Scan* scan) {
  std::vector<std::string> names;
  int listing = dup(directory.fd);
  DIR* stream = listing >= 0 ? fdopendir(listing) : nullptr;
  if (stream == nullptr) {
    if (listing >= 0) {
      close(listing);
    }
    *scan->err << "mkinstaller: cannot read " << shown(directory.path) << ": "
               << std::strerror(errno) << "\n";
    scan->names_ok = false;
    return names;
  }
  // The handle's offset is shared with every duplicate: start at the top.
  rewinddir(stream);
  errno = 0;
  while (dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  if (errno != 0) {
    *scan->err << "mkinstaller: cannot read " << shown(directory.path) << ": "
               << std::strerror(errno) << "\n";
    scan->names_ok = false;
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// Opens the subdirectory name of directory, which lstat found as status,
// beneath it and never through a link: one that was swapped for a link,
// or for another directory, since it was looked at is refused. -1, told on
// err, when it cannot be.
int open_subdirectory(const OpenDirectory& directory, const std::string& name,
                      const struct stat& status, Scan* scan) {
  int fd = openat(directory.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened;
  if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == status.st_dev &&
      opened.st_ino == status.st_ino) {
    return fd;
  }
  int error = errno;
  *scan->err << "mkinstaller: cannot read " << shown(directory.path / name) << ": "
             << (fd >= 0 || error == ELOOP || error == ENOTDIR
                     ? "it changed while it was read (a directory swapped for another, or a link)"
                     : std::strerror(error))
             << "\n";
  if (fd >= 0) {
    close(fd);
  }
  scan->names_ok = false;
  return -1;
}

// The files and links of one directory (its path relative to the top,
// "." for the top), then each subdirectory with its own record, parents
// first. Devices, FIFOs and sockets are named and left out; a file with
// other links is packed as a copy of its own.
void scan_directory(const OpenDirectory& directory, const std::string& relative, Scan* scan) {
  std::vector<std::pair<std::string, struct stat>> subdirectories;
  for (const std::string& name : sorted_names(directory, scan)) {
    struct stat status;
    fs::path entry = directory.path / name;
    if (fstatat(directory.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      *scan->err << "mkinstaller: cannot read " << shown(entry) << "\n";
      scan->names_ok = false;
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      subdirectories.push_back({name, status});
      continue;
    }
    if (S_ISLNK(status.st_mode)) {
      std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
      ssize_t length = readlinkat(directory.fd, name.c_str(), target.data(), target.size());
      if (length < 0 || static_cast<size_t>(length) >= target.size()) {
        *scan->err << "mkinstaller: cannot read the link " << shown(entry) << "\n";
        scan->names_ok = false;
        continue;
      }
      scan->manifest << "link " << manifest_word(name) << " "
                     << manifest_word(std::string(target.data(), static_cast<size_t>(length)))
                     << " mtime=" << format_mtime(status.st_mtim) << "\n";
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      const char* kind = S_ISFIFO(status.st_mode)   ? "a FIFO"
                         : S_ISSOCK(status.st_mode) ? "a socket"
                                                    : "a device";
      *scan->err << "mkinstaller: " << shown(entry) << " is " << kind
                 << ", which an installer cannot carry: left out (warning)\n";
      continue;
    }
    if (status.st_nlink > 1) {
      *scan->err << "mkinstaller: " << shown(entry) << " has " << status.st_nlink
                 << " links: packed as a file of its own (warning)\n";
    }
    if ((status.st_mode & 07000) != 0) {
      *scan->err << "mkinstaller: " << shown(entry)
                 << " has setuid, setgid or sticky bits, which an installer does not give: "
                    "packed with its permission bits alone (warning)\n";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 0777));
    scan->manifest << "file " << manifest_word(name) << " "
                   << manifest_word(entry.lexically_proximate(scan->base).string())
                   << " mode=" << mode << "\n";
  }
  for (const auto& [name, status] : subdirectories) {
    std::string path = relative == "." ? name : relative + "/" + name;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    scan->manifest << "directory " << manifest_word(path) << " mode=" << mode
                   << " mtime=" << format_mtime(status.st_mtim) << "\n";
    int fd = open_subdirectory(directory, name, status, scan);
    if (fd >= 0) {
      scan_directory({fd, directory.path / name}, path, scan);
      close(fd);
    }
  }
}

// A fair start for the product's texts from the directory's name: its
// printable ASCII characters (the rest of CP437 would do, but not every
// name's bytes are in it), "product" when none are left.
std::string product_name(const std::string& directory) {
  fs::path absolute(directory);
  std::string name = absolute.filename().string();
  if (name.empty()) {
    name = absolute.parent_path().filename().string();
  }
  std::string shown;
  for (char c : name) {
    if (c >= ' ' && c < 0x7F && c != '"' && c != '\\') {
      shown += c;
    }
  }
  size_t first = shown.find_first_not_of(' ');
  return first == std::string::npos ? "product" : shown.substr(first, BANNER_MAX_LENGTH - 2);
}

// The product's texts, to fill in: the banner and the word to type from
// the directory's name, a copyright line of this year, and the first file
// of the tree's top as the marker of an installation (CONFIG.DAT when it
// has none).
void write_product_texts(const std::string& directory, const std::string& marker,
                         std::ostream& out) {
  std::string name = product_name(directory);
  std::string start = name.substr(0, name.find(' '));
  start = start.substr(0, START_MAX_LENGTH);
  // The year of the build where SOURCE_DATE_EPOCH gives one (in UTC, as
  // reproducible builds read it), else of now.
  time_t now = time(nullptr);
  struct tm local;
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  char* end = nullptr;
  long long given = epoch != nullptr && *epoch != '\0' ? std::strtoll(epoch, &end, 10) : -1;
  if (given >= 0 && end != nullptr && *end == '\0') {
    now = static_cast<time_t>(given);
    gmtime_r(&now, &local);
  } else {
    localtime_r(&now, &local);
  }
  out << "# The product's own texts: fill them in. The banner and the copyright\n"
      << "# line head the installation screen, the start word ends it (\"Type WORD\n"
      << "# to start\"), and where the marker file exists the product counts as\n"
      << "# installed.\n"
      << "banner     " << manifest_word("  " + name) << "\n"
      << "copyright  " << manifest_word("  Copyright (C) " + std::to_string(local.tm_year + 1900))
      << "\n"
      << "start      " << manifest_word(start) << "\n"
      << "marker     " << manifest_word(marker.empty() ? "CONFIG.DAT" : marker) << "\n";
}

// The first regular file at the top of the tree, by name, that the packer
// takes as a marker (a Linux name of up to 255 bytes, as a scan's names
// are, with no control byte); empty for none.
std::string first_top_file(const OpenDirectory& top, Scan* scan) {
  for (const std::string& name : sorted_names(top, scan)) {
    struct stat status;
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) >= ' ' && c != 0x7F;
    });
    if (plain && name.size() <= MARKER_MAX_LENGTH &&
        fstatat(top.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      return name;
    }
  }
  return "";
}

}  // namespace

bool scan_tree(const std::string& directory, const std::string& base, std::ostream& out,
               std::ostream& err) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    err << "mkinstaller: " << quote_name(directory) << " is not a directory\n";
    return false;
  }
  Scan scan;
  scan.err = &err;
  // Sources are named relative to base by their paths alone: nothing on
  // the way (the current directory, which may be one the packer cannot
  // read) is looked at.
  scan.base = fs::absolute(base.empty() ? "." : base, error).lexically_normal();
  fs::path top = fs::absolute(directory, error).lexically_normal();
  int top_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) {
    err << "mkinstaller: cannot read " << quote_name(directory) << ": " << std::strerror(errno)
        << "\n";
    return false;
  }
  // The comment names the directory quoted, so that no byte of its name
  // can end the comment and start a record.
  scan.manifest << "# " << quote_name(directory)
                << " as it stood when mkinstaller --scan read it\n";
  // Names exact first: the marker is a Linux name too.
  scan.manifest << "names exact\n";
  write_product_texts(top.string(), first_top_file({top_fd, top}, &scan), scan.manifest);
  // A license at the top is offered, not taken: showing it asks every
  // user to accept it.
  for (const char* name : {"LICENSE", "LICENSE.txt", "LICENSE.md", "COPYING"}) {
    struct stat status;
    if (fstatat(top_fd, name, &status, 0) == 0 && S_ISREG(status.st_mode)) {
      scan.manifest << "# To have it accepted before anything is installed:\n"
                    << "# license "
                    << manifest_word((top / name).lexically_proximate(scan.base).string()) << "\n";
      break;
    }
  }
  scan.manifest << "replace\n"
                << "directory .\n";
  scan_directory({top_fd, top}, ".", &scan);
  close(top_fd);
  if (!scan.names_ok) {
    return false;
  }
  out << scan.manifest.str();
  return true;
}
