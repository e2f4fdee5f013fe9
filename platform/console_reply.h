// Reading the terminal's answers to the console's cursor query: a DECRQM
// report on mode 25 (is the cursor shown?) followed by a primary device
// attributes report, which every terminal sends and which ends the answer.
// Fed the bytes as they arrive, in pieces of any size; other bytes (keys the
// user typed) are passed over.
#ifndef PLATFORM_CONSOLE_REPLY_H_
#define PLATFORM_CONSOLE_REPLY_H_

#include <stddef.h>

enum CursorReply { CURSOR_REPLY_NONE, CURSOR_REPLY_SHOWN, CURSOR_REPLY_HIDDEN };

const int REPLY_MAX_PARAMETERS = 4;

struct CursorReplyParser {
  int state;
  bool private_marker;
  bool dollar;
  int parameters[REPLY_MAX_PARAMETERS];
  int parameter_count;
  // What the mode report said, if one came.
  CursorReply reply;
  // The device attributes report has come: nothing more is awaited.
  bool complete;
};

void cursor_reply_start(CursorReplyParser* parser);
void cursor_reply_feed(CursorReplyParser* parser, const char* bytes, size_t length);

#endif  // PLATFORM_CONSOLE_REPLY_H_
