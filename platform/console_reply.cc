// The cursor query's answer reader; see console_reply.h.
#include "platform/console_reply.h"

#include <string.h>

// A byte-at-a-time state machine that picks two private reports out of whatever else the terminal
// sends. cursor_reply_start must run first; after that cursor_reply_feed keeps all partial
// progress in the parser, so an answer may be split between any two bytes. feed_sequence_byte
// gathers the parameters and finish_sequence judges them when the final byte comes. The mode
// report sets only reply, while the attributes report sets complete, which stops all further
// reading.
enum { GROUND, ESCAPE, CONTROL_SEQUENCE };

static const int CURSOR_MODE = 25;
// DECRQM report values: set, reset, permanently set, permanently reset.
static const int MODE_SET = 1;
static const int MODE_RESET = 2;
static const int MODE_ALWAYS_SET = 3;
static const int MODE_ALWAYS_RESET = 4;
// Large enough for any mode number or value, small enough not to overflow.
static const int PARAMETER_LIMIT = 100000;

void cursor_reply_start(CursorReplyParser* parser) {
  memset(parser, 0, sizeof *parser);
  parser->state = GROUND;
  parser->reply = CURSOR_REPLY_NONE;
}

static void begin_sequence(CursorReplyParser* parser) {
  parser->state = CONTROL_SEQUENCE;
  parser->private_marker = false;
  parser->dollar = false;
  // Counting starts at one so that parameter_count - 1 is a valid index before any digit has come;
  // an omitted number reads as 0.
  parser->parameter_count = 1;
  memset(parser->parameters, 0, sizeof parser->parameters);
}

static void finish_sequence(CursorReplyParser* parser, char final_byte) {
  parser->state = GROUND;
  if (!parser->private_marker) {
    return;
  }
  if (final_byte == 'c' && !parser->dollar) {
    parser->complete = true;
  } else if (final_byte == 'y' && parser->dollar && parser->parameter_count == 2 &&
             parser->parameters[0] == CURSOR_MODE) {
    int value = parser->parameters[1];
    if (value == MODE_SET || value == MODE_ALWAYS_SET) {
      parser->reply = CURSOR_REPLY_SHOWN;
    } else if (value == MODE_RESET || value == MODE_ALWAYS_RESET) {
      parser->reply = CURSOR_REPLY_HIDDEN;
    }
  }
}

static void feed_sequence_byte(CursorReplyParser* parser, char byte) {
  int* parameter = &parser->parameters[parser->parameter_count - 1];
  if (byte == '?' && parser->parameter_count == 1 && *parameter == 0 && !parser->dollar) {
    parser->private_marker = true;
  } else if (byte >= '0' && byte <= '9' && !parser->dollar) {
    // Tested before multiplying, so the largest value reachable is 99999 * 10 + 9 = 999999; later
    // digits are dropped.
    if (*parameter < PARAMETER_LIMIT) {
      *parameter = *parameter * 10 + (byte - '0');
    }
  } else if (byte == ';' && !parser->dollar) {
    // Past the fourth parameter the separator is ignored, and further digits run on into the
    // fourth.
    if (parser->parameter_count < REPLY_MAX_PARAMETERS) {
      parser->parameter_count++;
    }
  } else if (byte == '$') {
    parser->dollar = true;
  } else if (byte >= 0x40 && byte <= 0x7E) {
    finish_sequence(parser, byte);
  } else if (byte == 0x1B) {
    parser->state = ESCAPE;
  } else {
    // The '>' of a secondary attributes report lands here, so its closing 'c' is met in GROUND and
    // completes nothing.
    parser->state = GROUND;
  }
}

void cursor_reply_feed(CursorReplyParser* parser, const char* bytes, size_t length) {
  for (size_t i = 0; i < length && !parser->complete; i++) {
    char byte = bytes[i];
    switch (parser->state) {
      case GROUND:
        if (byte == 0x1B) {
          parser->state = ESCAPE;
        }
        break;
      case ESCAPE:
        if (byte == '[') {
          begin_sequence(parser);
        } else if (byte != 0x1B) {
          parser->state = GROUND;
        }
        break;
      default:
        feed_sequence_byte(parser, byte);
        break;
    }
  }
}
