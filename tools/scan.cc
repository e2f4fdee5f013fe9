// Packing from a tree; see scan.h.
#include "tools/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "tools/manifest.h"

namespace fs = std::filesystem;

namespace {

struct Scan {
  std::ostringstream manifest;
  std::ostream* err;
  bool names_ok = true;
};

std::vector<fs::path> sorted_entries(const fs::path& directory, std::ostream& err) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) {
    err << "mkinstaller: cannot read " << directory.string() << ": " << error.message() << "\n";
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The files of one directory (DOS path dos_directory, "." for the top),
// then each subdirectory with its own record, parents first.
void scan_directory(const fs::path& directory, const std::string& dos_directory, Scan* scan) {
  std::vector<fs::path> entries = sorted_entries(directory, *scan->err);
  std::vector<fs::path> subdirectories;
  for (const fs::path& entry : entries) {
    struct stat status;
    std::string name = entry.filename().string();
    if (lstat(entry.c_str(), &status) != 0) {
      *scan->err << "mkinstaller: cannot read " << entry.string() << "\n";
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
      *scan->err << "mkinstaller: " << entry.string() << " is " << kind
                 << ", which an installer cannot carry: left out (warning)\n";
      continue;
    }
    std::string problem = manifest_name_problem(name);
    if (!problem.empty()) {
      *scan->err << "mkinstaller: " << entry.string() << ": " << problem << "\n";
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
    std::string problem = manifest_name_problem(dos_path);
    if (!problem.empty()) {
      *scan->err << "mkinstaller: " << subdirectory.string() << ": " << problem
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
    err << "mkinstaller: " << directory << " is not a directory\n";
    return false;
  }
  Scan scan;
  scan.err = &err;
  scan.manifest << "# " << directory << " as it stood when mkinstaller --scan read it\n"
                << "replace\n"
                << "directory .\n";
  scan_directory(directory, ".", &scan);
  if (!scan.names_ok) {
    return false;
  }
  out << scan.manifest.str();
  return true;
}
