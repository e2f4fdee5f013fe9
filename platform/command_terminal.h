// A terminal of a command's own: a pseudo-terminal the size of the command
// window, whose output the installer interprets into the window and draws
// (command_window.h), and to which it relays the keys typed, so that the
// command runs on a terminal as it would on the installer's (the user's
// modes, keys as typed, ^C, ^\ and ^Z acting on it alone) while nothing it
// sends reaches the user's terminal as sent, and the installer keeps its
// last lines for the end of the run.//
// The rule of a relayed command: it runs in a session of its own, whose
// controlling terminal is the pseudo-terminal, standing in for each of
// standard input, output and error that was the installer's terminal (a
// redirected one stays as it is); when that session's leader, the
// interpreter, ends, the processes it left in its group get SIGHUP, as
// when a terminal closes. Everything is set up before the fork; the child
// only takes it on.
#ifndef PLATFORM_COMMAND_TERMINAL_H_
#define PLATFORM_COMMAND_TERMINAL_H_

#include <sys/types.h>

#include "platform/output_tail.h"

struct CommandTerminal {
  int master;    // -1: none, the command shares the installer's terminal
  int slave;     // the command's side, until it runs
  int terminal;  // the installer's terminal
  // Which of standard input, output and error are the installer's terminal.
  bool standard[3];
  // The command's text is UTF-8 (the locale says so), else Latin-1.
  bool utf8;
  // Written to when a child stops or ends, for the relay's poll.
  int child_changed[2];
};

// Before the fork: a pseudo-terminal with the user's modes and the
// window's size, the window holding what the command area shows, when the
// installer can relay (console_relay_terminal). False, with
// terminal->master -1, when it cannot: the command shares the terminal.
bool command_terminal_open(CommandTerminal* terminal);

// In the child, before exec: a session of its own with the pseudo-terminal
// as its controlling terminal and as each standard descriptor that was the
// installer's terminal.
void command_terminal_enter(const CommandTerminal& terminal);

// In the installer once the child runs: relays keys and output until the
// child has ended (and what its terminal still holds, for a moment), the
// output fed to tail as well. A stop of the command
// (^Z at its terminal) stops the installer with it, the terminal's modes
// put back, and continues it once the installer is continued. Returns the
// child's wait status.
int command_terminal_relay(CommandTerminal* terminal, pid_t child, OutputTail* tail);

// Closes what open set up, whether or not the command ran.
void command_terminal_close(CommandTerminal* terminal);

#endif  // PLATFORM_COMMAND_TERMINAL_H_
