// Looking inside the installer's own file without running it: the release
// it carries (for --help and --version), its script listed (--list), its
// license (--license) and its check (--verify).
#ifndef INSTALLER_INSPECT_H_
#define INSTALLER_INSPECT_H_

// The release the installer carries, as its banner names it (the release's
// own unless its script carries another), read from the program's own file.
const char* carried_release();

// Prints the script of the program's own file, one record a line, and the
// verdict of the file check; the refusal's exit status when the installer
// would not run it.
int run_listing();

// Prints the release's license as the locale's terminal shows it, a line
// at a time (or says on standard error that it carries none); the
// refusal's exit status when the installer would not run it.
int print_license();

// Checks the program's own file as an installation would, and says so:
// EXIT_COMPLETE when it may be run, else the refusal's exit status.
int run_verification();

#endif  // INSTALLER_INSPECT_H_
