// Packing from a tree; see scan.h.
#include "tools/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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

// The entries of a directory in byte order. One that cannot be read fails
// the scan: a manifest without its files would pack less than the tree.
std::vector<fs::path> sorted_entries(const fs::path& directory, Scan* scan) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) {
    *scan->err << "mkinstaller: cannot read " << shown(directory) << ": " << error.message()
               << "\n";
    scan->names_ok = false;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The files and links of one directory (its path relative to the top,
// "." for the top), then each subdirectory with its own record, parents
// first. Devices, FIFOs and sockets are named and left out; a file with
// other links is packed as a copy of its own.
void scan_directory(const fs::path& directory, const std::string& relative, Scan* scan) {
  std::vector<fs::path> entries = sorted_entries(directory, scan);
  std::vector<fs::path> subdirectories;
  for (const fs::path& entry : entries) {
    struct stat status;
    std::string name = entry.filename().string();
    if (lstat(entry.c_str(), &status) != 0) {
      *scan->err << "mkinstaller: cannot read " << shown(entry) << "\n";
      scan->names_ok = false;
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      subdirectories.push_back(entry);
      continue;
    }
    if (S_ISLNK(status.st_mode)) {
      std::error_code error;
      fs::path target = fs::read_symlink(entry, error);
      if (error) {
        *scan->err << "mkinstaller: cannot read the link " << shown(entry) << "\n";
        scan->names_ok = false;
        continue;
      }
      scan->manifest << "link " << manifest_word(name) << " " << manifest_word(target.string())
                     << "\n";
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
                   << manifest_word(fs::proximate(entry, scan->base).string()) << " mode=" << mode
                   << "\n";
  }
  for (const fs::path& subdirectory : subdirectories) {
    std::string name = subdirectory.filename().string();
    std::string path = relative == "." ? name : relative + "/" + name;
    scan->manifest << "directory " << manifest_word(path) << "\n";
    scan_directory(subdirectory, path, scan);
  }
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
  scan.base = fs::absolute(base.empty() ? "." : base);
  // The comment names the directory quoted, so that no byte of its name
  // can end the comment and start a record.
  scan.manifest << "# " << quote_name(directory) << " as it stood when mkinstaller --scan read it\n"
                << "names exact\n"
                << "replace\n"
                << "directory .\n";
  scan_directory(directory, ".", &scan);
  if (!scan.names_ok) {
    return false;
  }
  out << scan.manifest.str();
  return true;
}
