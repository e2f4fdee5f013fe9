// The installer's own command line. With no arguments it installs; the few
// options it knows look inside it or unpack it without running anything;
// anything else is refused before anything is done.
#ifndef INSTALLER_COMMAND_LINE_H_
#define INSTALLER_COMMAND_LINE_H_

enum InstallerAction {
  ACTION_INSTALL,
  ACTION_HELP,
  ACTION_VERSION,
  ACTION_LIST,
  ACTION_VERIFY,
  ACTION_LICENSE,
  ACTION_EXTRACT,
  ACTION_USAGE_ERROR,
};

struct CommandLine {
  InstallerAction action;
  // For ACTION_EXTRACT: the directory to write into; for ACTION_INSTALL,
  // the one to install into (--target; null: the current one).
  const char* directory;
  // For ACTION_INSTALL: the file the run's JSON report goes into
  // (--report; null: none).
  const char* report;
  // For ACTION_INSTALL: the installer keeps its own file whatever it does
  // (--keep); it draws no screen, and what it and its commands write to
  // standard output goes nowhere: standard error alone tells what failed
  // (--quiet).
  bool keep;
  bool quiet;
  // For ACTION_INSTALL: the release's license counts as accepted unread
  // (--accept), as for a run with no terminal to show it on.
  bool accept;
  // For ACTION_INSTALL: what follows "--", given to every command as its
  // positional parameters ($1, $2, ...).
  const char* const* command_arguments;
  int command_argument_count;
  // For ACTION_USAGE_ERROR: what is wrong, and the argument it concerns.
  const char* problem;
  const char* argument;
};

// Reads argv[1..argc-1]: "--help", "--version", "--list", "--verify",
// "--license", "--extract DIR" or "--extract=DIR", or an installation's
// own options, "--target DIR", "--report FILE" (each also as
// "--NAME=VALUE"), "--keep", "--quiet" and "--accept", which go together; "--" ends the options,
// and what follows it is for the commands of an installation. Any other at most once and alone; an
// unknown option, a word that is not an option, a value given to an option that takes none, words
// after "--" for anything but an installation and a missing or empty value are usage errors.
CommandLine parse_command_line(int argc, const char* const* argv);

#endif  // INSTALLER_COMMAND_LINE_H_
