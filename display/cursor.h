// Cursor concealment: the text cursor is hidden while the installation
// screen is up and its former shape brought back at the end.
#ifndef DISPLAY_CURSOR_H_
#define DISPLAY_CURSOR_H_

// Hides a visible cursor, remembering its shape; leaves a hidden one alone.
void hide_cursor();

// Gives a hidden cursor the remembered shape; leaves a visible one alone.
void restore_cursor();

#endif  // DISPLAY_CURSOR_H_
