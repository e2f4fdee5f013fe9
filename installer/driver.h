// The installation driver: the installer's main routine. It probes for an
// existing installation, opens its own file, draws the installation screen,
// acts on every record of the script, deletes its own file and tells the
// user how to start the product.
#ifndef INSTALLER_DRIVER_H_
#define INSTALLER_DRIVER_H_

// The installer's own file, open for reading from start-up to completion.
extern int archive_handle;

// Runs one installation in the current directory. Returns the exit status:
// 255 when the installer's own file cannot be opened, 0 after completion.
int run_installation();

#endif  // INSTALLER_DRIVER_H_
