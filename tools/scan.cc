// Packing from a tree; see scan.h.
#include "tools/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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

// A fair start for the product's texts from the directory's name: its
// printable ASCII characters (the rest of CP437 would do, but not every
// name's bytes are in it), "product" when none are left.
std::string product_name(const std::string& directory) {
  fs::path absolute = fs::absolute(directory).lexically_normal();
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
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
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

// The first regular file at the top of the tree, by name; empty for none.
std::string first_top_file(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
    if (entry.is_regular_file(error) && !entry.is_symlink(error)) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.size() <= MARKER_MAX_LENGTH && name.find_first_of(" \"\\") == std::string::npos) {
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
  scan.base = fs::absolute(base.empty() ? "." : base);
  // The comment names the directory quoted, so that no byte of its name
  // can end the comment and start a record.
  scan.manifest << "# " << quote_name(directory)
                << " as it stood when mkinstaller --scan read it\n";
  write_product_texts(directory, first_top_file(directory), scan.manifest);
  scan.manifest << "names exact\n"
                << "replace\n"
                << "directory .\n";
  scan_directory(directory, ".", &scan);
  if (!scan.names_ok) {
    return false;
  }
  out << scan.manifest.str();
  return true;
}
