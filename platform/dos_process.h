// The process and its commands: what the program sets up before it
// touches anything, and commands run through the command interpreter.
#ifndef PLATFORM_DOS_PROCESS_H_
#define PLATFORM_DOS_PROCESS_H_

#include "platform/output_tail.h"

// Makes writes past a file-size limit or into a closed pipe fail with an
// error instead of ending the program; on SIGINT, SIGTERM, SIGHUP and
// SIGQUIT removes a new file not yet in place and puts the terminal back
// before the program dies of the signal; and gives a closed standard input,
// output or error /dev/null, so that no file the installer opens can take
// their place and be handed to a command as one of them.
void dos_prepare_process();

// Sends standard output to /dev/null from here on, for the program and the
// commands it runs; false, errno why, when it cannot.
bool dos_discard_standard_output();

// Gives every command line run from here on the arguments as its positional
// parameters ($1, $2, ...), each as it stands, never read as part of the
// line; false when there is no memory for them.
bool dos_set_command_arguments(int count, const char* const* arguments);

// What a signal that ends the program has written to standard error once
// the terminal is back (cut to 511 bytes); none until this is called.
void dos_on_interruption_say(const char* message);

// Whether the program a command line starts with was there before it ran:
// found (in the current directory, the path it names, a directory of PATH,
// or a shell built-in that ends with a status of its own), so that a
// status 127 is the program's own; not found anywhere the shell looks; or
// no program (an empty line starts the interpreter on its own).
enum DosProgramLookup { PROGRAM_FOUND, PROGRAM_NOT_FOUND, NO_PROGRAM };

// Runs a command line through the command interpreter (COMSPEC, else
// /bin/sh) and waits for it; an empty line starts the interpreter on its
// own. A bare program name is looked for in the current directory first,
// with the extensions .COM, .EXE and .BAT, unless names are Linux names
// (dos_set_name_style): the line then runs as written; lookup tells which.
// Returns the command's wait status (-1, errno why, when it could not be
// started, the interpreter included). The command runs in a process group
// of its own, with the terminal while it runs: a terminal of its own that
// the installer relays where it can (command_terminal.h), else the
// installer's own; a signal that ends the installer is passed on to it
// first, and the installer ends by that signal once it has ended, as it
// does when the command dies of ^C or ^\. The arguments
// dos_set_command_arguments gave are its positional parameters where
// with_arguments says so.
int dos_run_command(const char* command_line, bool with_arguments, DosProgramLookup* lookup);

// The last lines the commands run so far wrote to the terminal, when they
// ran on a terminal of their own that the installer relayed; one that
// shared the installer's terminal or ran with none adds nothing.
const OutputTail& dos_command_output();

#endif  // PLATFORM_DOS_PROCESS_H_
