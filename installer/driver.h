// The installation driver: the installer's main routine. It probes for an
// existing installation, opens its own file, draws the installation screen,
// acts on every record of the script, deletes its own file and tells the
// user how to start the product.
#ifndef INSTALLER_DRIVER_H_
#define INSTALLER_DRIVER_H_

#include "installer/command_line.h"

// Exit statuses.
const int EXIT_COMPLETE = 0;
// Something could not be done (a file, link or stamp written, a file
// deleted, a required command); the installer kept its own file.
const int EXIT_INCOMPLETE = 1;
// The file is cut short, changed after packing or not an installer, and
// was not run.
const int EXIT_DAMAGED = 2;
// Another installer is running in this directory.
const int EXIT_BUSY = 3;
// The release installs only over an existing installation, and its marker
// is not here: nothing was done.
const int EXIT_NOT_INSTALLED = 4;
// A check (execute ... before) failed: nothing was changed.
const int EXIT_CHECK_FAILED = 5;
// The release's license was declined, or there was no terminal to show it
// on and no --accept: nothing was changed, and the installer stays.
const int EXIT_LICENSE_DECLINED = 6;
// The installer's own file cannot be opened or is not the running program.
const int EXIT_NO_OWN_FILE = 255;

// A command line the installer does not take: nothing was done.
const int EXIT_USAGE = 64;

// Runs one installation, in the command line's directory (made when
// missing; null: the current directory) as if started there, and returns
// the exit status. The installer's file is deleted at the end where it
// lies in that directory, unless the line says keep; quiet, it draws no
// screen and standard output goes nowhere, its commands' too.
int run_installation(const CommandLine& line);

// Writes the script's directories and files into directory (made when
// missing) as a first installation would place them, with their stamps and
// modes, through the same checks and the same whole-file replacement;
// commands are not run, nothing is deleted, no screen is drawn, and the
// installer's file stays. installer names the file to walk, or is null for
// the program's own. Prints what it did on standard output, and returns an
// exit status as an installation does.
int run_extraction(const char* installer, const char* directory);

#endif  // INSTALLER_DRIVER_H_
