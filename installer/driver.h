// The installation driver: the installer's main routine. It probes for an
// existing installation, opens its own file, draws the installation screen,
// acts on every record of the script, deletes its own file and tells the
// user how to start the product.
#ifndef INSTALLER_DRIVER_H_
#define INSTALLER_DRIVER_H_

// The installer's own file, open for reading from start-up to completion.
extern int archive_handle;

// Exit statuses.
const int EXIT_COMPLETE = 0;
// Some files could not be written; the installer kept its own file.
const int EXIT_INCOMPLETE = 1;
// The file is cut short, changed after packing or not an installer, and
// was not run.
const int EXIT_DAMAGED = 2;
// Another installer is running in this directory.
const int EXIT_BUSY = 3;
// The installer's own file cannot be opened or is not the running program.
const int EXIT_NO_OWN_FILE = 255;

// Runs one installation in the current directory and returns the exit
// status.
int run_installation();

#endif  // INSTALLER_DRIVER_H_
