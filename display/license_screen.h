// The release's license on the installation screen, before anything is
// touched: its text between the banner's rule and the bottom rule (the
// rows of them the terminal shows), wrapped at the columns it shows, read
// on with the keys a pager takes, and accepted (y) or declined (n, q, or
// the terminal's end) at any point; the status line says how.
#ifndef DISPLAY_LICENSE_SCREEN_H_
#define DISPLAY_LICENSE_SCREEN_H_

// Where each line of a text wrapped at width starts, up to max_lines of
// them: a line ends at LF, else at the last blank within width (the
// blanks there dropped), else after width bytes. Returns how many lines.
int wrap_license(const char* text, int length, int width, int* starts, int max_lines);

// What a key does to the view. Keys arrive a byte at a time: a cursor or
// paging key's escape sequence is taken whole (LICENSE_NOTHING until its
// last byte); state is the sequence so far, zero to begin.
enum LicenseKey {
  LICENSE_NOTHING,
  LICENSE_ACCEPT,
  LICENSE_DECLINE,
  LICENSE_LINE_DOWN,
  LICENSE_LINE_UP,
  LICENSE_PAGE_DOWN,
  LICENSE_PAGE_UP,
  LICENSE_TOP,
  LICENSE_BOTTOM,
};
LicenseKey license_key(int byte, int* state);

// Shows the license and asks for the answer; keys typed before it is
// shown are discarded. LICENSE_NOT_ASKED, the screen as it was, when there
// are no keys to read (no terminal the installer may read from).
enum LicenseAnswer { LICENSE_ACCEPTED, LICENSE_DECLINED, LICENSE_NOT_ASKED };
LicenseAnswer ask_license(const char* text, int length);

#endif  // DISPLAY_LICENSE_SCREEN_H_
