// What a manifest that parsed may still get wrong; see manifest_warnings
// in manifest.h.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "platform/dos_path.h"
#include "tools/manifest.h"

namespace {

// Walks the entries of a parsed manifest once, in order, and collects a sentence for each thing
// likely to go wrong when the installer runs. On the way it keeps the current destination, the
// directories created and the files and programs packed so far. Each check therefore sees only
// what earlier entries provide, and something made further down does not count. Paths are cleaned,
// and put in capitals for DOS names, before they are compared, while messages use the manifest's
// spelling where they can. The check of commands also looks at the PATH of the machine it runs on.
std::string upper(std::string text) {
  for (char& c : text) {
    // toupper is undefined for negative values other than EOF, and where char is signed the bytes
    // of a name outside ASCII are negative, hence the cast.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// A path as the installer compares it: cleaned, in capitals for a DOS
// name, as it stands for a Linux one.
std::string comparable_path(const std::string& name, bool linux_name) {
  std::vector<char> clean(CLEANED_NAME_SIZE);
  // A cleaned path has '/' between its parts, which parent_of relies on. One that cannot be
  // cleaned is compared as written, so the walk goes on without a message here.
  if (clean_dos_path(name.c_str(), clean.data(), clean.size(),
                     linux_name ? LINUX_NAMES : DOS_NAMES) != DOS_PATH_OK) {
    return linux_name ? name : upper(name);
  }
  return linux_name ? std::string(clean.data()) : upper(clean.data());
}

}  // namespace

namespace {

// Whether a command's word is a program of this machine's PATH or a word
// the shell knows itself, so that it need not be packed.
bool shell_command_here(const std::string& word) {
  // Compared with regard to case, as the shell does, so callers must pass the word as spelled and
  // not in capitals.
  static const char* const BUILT_INS[] = {"exit",  "return", "eval",   "exec", ".",      "command",
                                          "cd",    "echo",   "printf", "set",  "export", "test",
                                          "[",     "true",   "false",  "read", "shift",  "trap",
                                          "umask", "wait",   ":"};
  for (const char* built_in : BUILT_INS) {
    if (word == built_in) {
      return true;
    }
  }
  if (word.find('/') != std::string::npos) {
    return true;  // a path: where it leads is the user's machine's business
  }
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  // An empty item in PATH means the current directory: "/bin::/usr/bin" tries "/bin/x", "./x" and
  // "/usr/bin/x" for the word x.
  for (std::string directory; std::getline(directories, directory, ':');) {
    std::string candidate = (directory.empty() ? "." : directory) + "/" + word;
    if (access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// The directory part of a cleaned path ("." for none).
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// Returns the warnings in the order they were found, or an empty list. The first name is used for
// messages alone; the second is the installer to be written, of which only the last path component
// matters.
std::vector<std::string> manifest_warnings(const Manifest& manifest, const std::string& file_name,
                                           const std::string& output_name) {
  std::vector<std::string> warnings;
  std::vector<std::string> missing;
  for (int kind : {TEXT_BANNER, TEXT_COPYRIGHT, TEXT_START}) {
    // Indexed by the text kind itself, so the order must match the constants' values; slot 0 is a
    // filler.
    static const char* const NAMES[] = {"", "banner", "copyright", "start"};
    if (!manifest.texts_given[kind]) {
      missing.push_back(NAMES[kind]);
    }
  }
  if (!missing.empty()) {
    std::string named = missing[0];
    for (size_t i = 1; i < missing.size(); i++) {
      named += (i + 1 == missing.size() ? " or " : ", ") + missing[i];
    }
    warnings.push_back(file_name + ": no " + named +
                       " line: the installer will show the example release's (TarnBBS-DOS "
                       "v2.35, type TARN to start) instead of your product's");
  }
  std::vector<std::string> created = {"."};
  auto is_created = [&](const std::string& directory) {
    // Linux paths are stored as they stand and DOS ones in capitals. The second search lets a
    // Linux path "docs/a" find its parent in a directory made under the DOS name docs, which is
    // stored as "DOCS".
    return std::find(created.begin(), created.end(), directory) != created.end() ||
           std::find(created.begin(), created.end(), upper(directory)) != created.end();
  };
  std::string own = upper(std::filesystem::path(output_name).filename().string());
  bool own_is_program = dos_is_program_name(own.c_str());
  // For SETUP.EXE the stem is SETUP, since a command may leave the extension out. For a name that
  // is no program's the stem is not used below.
  std::string own_stem = own_is_program ? own.substr(0, own.rfind('.')) : own;
  // Files by the path the installer matches (ignoring case), as spelled.
  std::map<std::string, std::pair<std::string, int>> files;
  // Programs packed (their names' stems, in capitals), by the directory
  // they went to.
  std::map<std::string, std::string> programs;
  // Every file packed, by the path the installer matches.
  std::set<std::string> packed_paths;
  std::string destination = ".";
  bool destination_linux = false;
  for (const ManifestEntry& entry : manifest.entries) {
    const InstallRecord& record = entry.record;
    if (!entry.stamp_clamped.empty()) {
      warnings.push_back(located(file_name, entry.line,
                                 "file " + quoted_word(entry.name) + ": " + entry.stamp_clamped));
    }
    if (record.type == REC_FILE && !entry.linux_name) {
      std::string spelled = destination == "." ? entry.name : destination + "\\" + entry.name;
      // emplace keeps the first file of a path. A later one is reported if it is spelled
      // differently, as M\A.TXT and m\a.txt are, while a repeat in the same spelling passes.
      auto [known, added] =
          files.emplace(comparable_path(spelled, false), std::make_pair(spelled, entry.line));
      if (!added && known->second.first != spelled) {
        warnings.push_back(
            located(file_name, entry.line,
                    "file " + quoted_word(entry.name) + " differs from " +
                        quoted_word(known->second.first) + " (line " +
                        std::to_string(known->second.second) +
                        ") only in case: the installer matches names ignoring case, so this one "
                        "replaces that one"));
      }
    }
    if (record.type == REC_FILE || record.type == REC_STAMP) {
      std::string joined = destination == "."
                               ? entry.name
                               : destination + (entry.linux_name ? "/" : "\\") + entry.name;
      // One Linux part, name or destination, is enough for the whole path to keep its case.
      std::string path = comparable_path(joined, entry.linux_name || destination_linux);
      std::string parent = parent_of(path);
      if (!is_created(parent)) {
        if (!entry.linux_name) {
          std::replace(parent.begin(), parent.end(), '/', '\\');
        }
        warnings.push_back(located(file_name, entry.line,
                                   std::string(record.type == REC_FILE ? "file " : "stamp ") +
                                       quoted_word(entry.name) + ": no earlier record creates " +
                                       quoted_word(parent) +
                                       ", so it must exist where the installer runs or the " +
                                       (record.type == REC_FILE ? "file is lost" : "stamp fails")));
      }
      if (record.type == REC_FILE) {
        packed_paths.insert(path);
      }
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
      std::string name = upper(path.substr(path.rfind('/') + 1));
      if (record.type == REC_FILE && dos_is_program_name(name.c_str())) {
        // Entered under both forms, as SETUP and as SETUP.BAT, because a command may use either.
        // The first directory a program went to stays on record if it is packed again.
        programs.emplace(name.substr(0, name.rfind('.')), upper(parent));
        programs.emplace(name, upper(parent));
      }
    }
    if (record.type == REC_DIRECTORY) {
      // Replaces the destination and does not add to it: "directory M" followed by "directory N"
      // leads to N, not to M\N.
      destination = entry.name;
      destination_linux = entry.linux_name;
      std::string path = comparable_path(entry.name, entry.linux_name);
      std::string parent = parent_of(path);
      if (!is_created(parent)) {
        if (!entry.linux_name) {
          std::replace(parent.begin(), parent.end(), '/', '\\');
        }
        warnings.push_back(located(file_name, entry.line,
                                   "directory " + quoted_word(entry.name) +
                                       ": no earlier record creates " + quoted_word(parent) +
                                       ", so it must exist where the installer runs or the "
                                       "directory and its files are lost"));
      }
      // Added even when its parent is missing, so that one gap gives one warning and not another
      // for each file inside. It comes after the check, which must not see the directory itself.
      created.push_back(path);
    }
    if (record.type == REC_EXECUTE && !entry.name.empty()) {
      // The word ends at the first blank; without one, find gives npos and substr takes the whole
      // command.
      std::string spelled = entry.name.substr(0, entry.name.find(' '));
      std::string word = upper(spelled);
      // The name is empty when the output path ends in a slash, and then nothing can match it. The
      // continue below keeps a command to one warning.
      if (!own.empty() && (word == own || (own_is_program && word == own_stem))) {
        warnings.push_back(located(
            file_name, entry.line,
            "execute " + quoted_word(entry.name) + ": the word names the installer itself (" + own +
                "), which never runs itself; the command runs another program of that name "
                "or none"));
        continue;
      }
      // A program named by its path in the current directory, "./setup.sh",
      // must be packed there.
      std::string local = spelled.compare(0, 2, "./") == 0 ? spelled.substr(2) : "";
      // The file may have been packed under a DOS or a Linux name, so both forms are looked up. A
      // path with a further slash, such as "./bin/x", is not judged here and passes
      // shell_command_here as a path.
      if (!local.empty() && local.find('/') == std::string::npos &&
          packed_paths.count(comparable_path(local, true)) == 0 &&
          packed_paths.count(comparable_path(local, false)) == 0) {
        warnings.push_back(located(file_name, entry.line,
                                   "execute " + quoted_word(entry.name) + ": " +
                                       quoted_word(spelled) +
                                       " is not packed into the current directory, where "
                                       "commands run"));
        continue;
      }
      // Packed programs are looked up in capitals, but the machine's commands as spelled, since
      // file names there keep their case. A program packed into "." gives no warning.
      auto packed = programs.find(word);
      if (packed != programs.end() && packed->second != ".") {
        warnings.push_back(located(file_name, entry.line,
                                   "execute " + quoted_word(entry.name) +
                                       ": its program went into " + quoted_word(packed->second) +
                                       ", but commands run in the current directory"));
      } else if (packed == programs.end() && !shell_command_here(spelled)) {
        warnings.push_back(located(file_name, entry.line,
                                   "execute " + quoted_word(entry.name) + ": " +
                                       quoted_word(spelled) +
                                       " is neither packed nor a command of this machine"));
      }
    }
  }
  return warnings;
}
