// Unpacking an installer without running it: its directories and files
// written into a directory of the user's choice as a fresh install would
// place them, with their stamps, and nothing else: no command is run and
// nothing is deleted.
#ifndef TOOLS_EXTRACT_H_
#define TOOLS_EXTRACT_H_

#include <string>

struct ExtractSummary {
  int directories = 0;
  int files = 0;
  int stamps = 0;
  int commands_not_run = 0;
  int deletions_not_done = 0;
};

// Checks the installer as it checks itself and refuses it as it would;
// then walks its script in replace and preserve mode as a first
// installation does (no CONFIG.DAT is consulted) inside directory, which
// is made when it is missing. Every path stays inside directory: one that
// would leave it, or meets a symbolic link or a file that is not regular,
// stops the extraction. False, with the reason in problem, on any failure.
bool extract_installer(const std::string& installer, const std::string& directory,
                       ExtractSummary* summary, std::string* problem);

#endif  // TOOLS_EXTRACT_H_
