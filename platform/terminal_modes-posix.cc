// The terminal's line discipline over termios; see terminal_modes.h.
#include <termios.h>
#include <unistd.h>

#include "platform/terminal_modes.h"

static int terminal_fd = -1;
// Stays false when the modes could not be read, and the screen's modes are then not taken.
static bool user_modes_known;
// The user's modes, and the installer's in force while modes_changed
// (read and written atomically: a signal handler reads it) says so.
static struct termios user_modes;
static struct termios current_modes;
static int modes_changed;

static bool installer_modes_in_force() {
  return __atomic_load_n(&modes_changed, __ATOMIC_ACQUIRE) != 0;
}

// The release pairs with the acquire above: whoever sees the flag set also sees the modes stored
// before it.
static void set_in_force(bool in_force) {
  __atomic_store_n(&modes_changed, in_force ? 1 : 0, __ATOMIC_RELEASE);
}

void terminal_modes_open(int fd) {
  terminal_fd = fd;
  user_modes_known = fd >= 0 && tcgetattr(fd, &user_modes) == 0;
}

bool terminal_modes_user(struct termios* modes) {
  // The terminal now holds the installer's modes, so the answer has to come from the copy.
  if (installer_modes_in_force()) {
    *modes = user_modes;
    return true;
  }
  return terminal_fd >= 0 && tcgetattr(terminal_fd, modes) == 0;
}

static bool take_modes(const struct termios& modes) {
  current_modes = modes;
  // Set before the terminal changes, so that a signal arriving between the two still puts the
  // user's modes back.
  set_in_force(true);
  if (tcsetattr(terminal_fd, TCSANOW, &modes) != 0) {
    set_in_force(false);
    return false;
  }
  return true;
}

void terminal_modes_take_screen() {
  if (!user_modes_known || tcgetpgrp(terminal_fd) != getpgrp()) {
    return;
  }
  struct termios modes = user_modes;
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
  // A read waits for one byte, with no timeout.
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  take_modes(modes);
}

bool terminal_modes_take_raw() {
  struct termios modes;
  if (!terminal_modes_user(&modes)) {
    return false;
  }
  // Noted afresh, so that changes made since the terminal was opened are kept when the modes are
  // put back.
  user_modes = modes;
  cfmakeraw(&modes);
  tcflush(terminal_fd, TCIFLUSH);
  return take_modes(modes);
}

void terminal_modes_put_back() {
  if (installer_modes_in_force()) {
    tcsetattr(terminal_fd, TCSAFLUSH, &user_modes);
    set_in_force(false);
  }
}

void terminal_modes_for_stop() {
  if (installer_modes_in_force()) {
    // The flag stays set, which tells terminal_modes_after_stop to apply current_modes again, be
    // they the screen's or raw.
    tcsetattr(terminal_fd, TCSANOW, &user_modes);
  }
}

void terminal_modes_after_stop() {
  if (installer_modes_in_force()) {
    tcsetattr(terminal_fd, TCSANOW, &current_modes);
  }
}
