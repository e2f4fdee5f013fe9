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
  std::ostream* err;
  bool names_ok = true;
};

// A path as it may be shown on a terminal: quoted as the listing quotes.
std::string shown(const fs::path& path) {
  return quote_name(path.string());
}

// What keeps a Linux name from being one component of a DOS path: the
// format's own rules, and a backslash, which a DOS path takes for a
// separator. "" when nothing does.
std::string component_problem(const std::string& name, const std::string& dos_path) {
  if (name.find('\\') != std::string::npos) {
    return "holds '\\', which a DOS path takes for a separator: rename it";
  }
  return manifest_name_problem(dos_path);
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

// The files of one directory (DOS path dos_directory, "." for the top),
// then each subdirectory with its own record, parents first.
void scan_directory(const fs::path& directory, const std::string& dos_directory, Scan* scan) {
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
    if (!S_ISREG(status.st_mode)) {
      const char* kind = S_ISLNK(status.st_mode)    ? "a symbolic link"
                         : S_ISFIFO(status.st_mode) ? "a FIFO"
                         : S_ISSOCK(status.st_mode) ? "a socket"
                                                    : "a device";
      *scan->err << "mkinstaller: " << shown(entry) << " is " << kind
                 << ", which an installer cannot carry: left out (warning)\n";
      continue;
    }
    std::string problem = component_problem(name, name);
    if (!problem.empty()) {
      *scan->err << "mkinstaller: " << shown(entry) << ": " << problem << "\n";
      scan->names_ok = false;
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 0777));
    scan->manifest << "file " << name << " " << manifest_word(fs::proximate(entry).string())
                   << " mode=" << mode << "\n";
  }
  for (const fs::path& subdirectory : subdirectories) {
    std::string name = subdirectory.filename().string();
    std::string dos_path = dos_directory == "." ? name : dos_directory + "\\" + name;
    std::string problem = component_problem(name, dos_path);
    if (!problem.empty()) {
      *scan->err << "mkinstaller: " << shown(subdirectory) << ": " << problem
                 << " (a directory record names the whole path below the top)\n";
      scan->names_ok = false;
      continue;
    }
    scan->manifest << "directory " << dos_path << "\n";
    scan_directory(subdirectory, dos_path, scan);
  }
}

}  // namespace

bool scan_tree(const std::string& directory, std::ostream& out, std::ostream& err) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    err << "mkinstaller: " << quote_name(directory) << " is not a directory\n";
    return false;
  }
  Scan scan;
  scan.err = &err;
  // The comment names the directory quoted, so that no byte of its name
  // can end the comment and start a record.
  scan.manifest << "# " << quote_name(directory) << " as it stood when mkinstaller --scan read it\n"
                << "replace\n"
                << "directory .\n";
  scan_directory(directory, ".", &scan);
  if (!scan.names_ok) {
    return false;
  }
  out << scan.manifest.str();
  return true;
}
