// The line discipline of the installer's terminal. While the screen is up
// keys are neither echoed nor gathered into lines, so that an Enter never
// scrolls the screen and keys typed outside a command can be discarded;
// while a command's keys are relayed to it, the terminal is raw. The
// user's own modes are kept, to be put back at the end, around a stop and
// by the handler of a signal that ends the program.
#ifndef PLATFORM_TERMINAL_MODES_H_
#define PLATFORM_TERMINAL_MODES_H_

struct termios;

// Notes the user's modes of fd, the terminal (-1: none).
void terminal_modes_open(int fd);

// The user's modes: those noted, or the terminal's now when none were.
bool terminal_modes_user(struct termios* modes);

// The screen's modes, from the terminal's foreground alone: a process in
// the background would be stopped for changing them.
void terminal_modes_take_screen();

// Raw, for relaying keys to a command; the keys typed before are
// discarded. False, nothing changed, when the modes cannot be set.
bool terminal_modes_take_raw();

// The user's modes back, and the keys typed while the installer's were in
// force discarded: at the end, and before a command shares the terminal.
void terminal_modes_put_back();

// Around a stop: the user's modes, then the installer's again. Safe in a
// signal handler.
void terminal_modes_for_stop();
void terminal_modes_after_stop();

#endif  // PLATFORM_TERMINAL_MODES_H_
