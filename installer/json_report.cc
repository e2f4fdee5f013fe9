// The run's JSON report; see json_report.h.
#include "installer/json_report.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/dos_own_file.h"

// The report's file (-1: none), what is waiting to be written into it,
// and whether an event has been written (the next one is preceded by a
// comma). Written with write() alone: a stdio stream of its own would
// cost the installer several KB of the C library.
static int report = -1;
static char pending[8192];
static size_t pending_length;
static bool any_event;
// Why the installer refused to start, written at the close; empty when it
// did not.
static char refusal[4096];
// Why a write of the report failed (0: none has): the rest is not
// written, and the close tells it.
static int report_error;

// Writes length bytes of text whole, or notes why not.
static void write_report(const char* text, size_t length) {
  for (size_t done = 0; done < length && report_error == 0;) {
    ssize_t written = write(report, text + done, length - done);
    if (written <= 0) {
      report_error = written < 0 ? errno : ENOSPC;
      return;
    }
    done += static_cast<size_t>(written);
  }
}

// The length of the UTF-8 sequence text starts with (shortest form, no
// surrogate, at most U+10FFFF), or 0 when it starts with none.
static int utf8_length(const unsigned char* text) {
  int length = text[0] >= 0xF0 && text[0] <= 0xF4  ? 4
               : text[0] >= 0xE0                   ? 3
               : text[0] >= 0xC2 && text[0] < 0xE0 ? 2
                                                   : 0;
  for (int i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80) {
      return 0;
    }
  }
  bool overlong = (text[0] == 0xE0 && text[1] < 0xA0) || (text[0] == 0xF0 && text[1] < 0x90);
  bool out_of_range = (text[0] == 0xED && text[1] >= 0xA0) || (text[0] == 0xF4 && text[1] >= 0x90);
  return overlong || out_of_range ? 0 : length;
}

bool json_escape(const char* text, char* out, size_t size) {
  size_t used = 0;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
  while (*at != '\0') {
    char piece[8];
    int length = 0;
    int taken = 1;
    if (*at == '"' || *at == '\\') {
      length = snprintf(piece, sizeof piece, "\\%c", *at);
    } else if (*at < 0x20 || *at == 0x7F) {
      length = snprintf(piece, sizeof piece, "\\u%04x", *at);
    } else if (*at < 0x80) {
      piece[0] = static_cast<char>(*at);
      length = 1;
    } else if ((taken = utf8_length(at)) > 0) {
      memcpy(piece, at, static_cast<size_t>(taken));
      length = taken;
    } else {
      taken = 1;
      length = snprintf(piece, sizeof piece, "\\\\x%02X", *at);
    }
    if (used + static_cast<size_t>(length) >= size) {
      return false;
    }
    memcpy(out + used, piece, static_cast<size_t>(length));
    used += static_cast<size_t>(length);
    at += taken;
  }
  out[used] = '\0';
  return true;
}

static void flush_pending() {
  write_report(pending, pending_length);
  pending_length = 0;
}

static void put(const char* text, size_t length) {
  if (pending_length + length > sizeof pending) {
    flush_pending();
  }
  if (length > sizeof pending) {
    write_report(text, length);
    return;
  }
  memcpy(pending + pending_length, text, length);
  pending_length += length;
}

static void put_format(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length > 0) {
    put(text,
        static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1);
  }
}

static void put_text(const char* text) {
  put(text, strlen(text));
}

// Writes "name": "text" (text escaped), behind separator.
static void put_string(const char* separator, const char* name, const char* text) {
  // Every byte escaped as \u00XX of the longest text told: a path joined
  // of two of up to 4,096 bytes.
  static char escaped[6 * (2 * 4096 + 2) + 1];
  if (!json_escape(text, escaped, sizeof escaped)) {
    escaped[0] = '\0';
  }
  put_format("%s\"%s\": \"", separator, name);
  put_text(escaped);
  put_text("\"");
}

bool json_report_open(const char* path) {
  report = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  return report >= 0;
}

// The report's head, written before its first event: the installer is
// named once its own file has been opened, which the report is opened
// before.
static void begin_report() {
  static bool begun;
  if (!begun) {
    begun = true;
    put_string("{", "installer", dos_own_path());
    put_text(",\n \"events\": [");
  }
}

static void begin_event(const char* action) {
  begin_report();
  put_text(any_event ? ",\n  " : "\n  ");
  any_event = true;
  put_string("{", "action", action);
}

void json_report_failure(const char* action, const char* path, const char* reason) {
  if (report < 0) {
    return;
  }
  begin_event(action);
  put_string(", ", "path", path);
  put_text(", \"outcome\": \"failed\"");
  put_string(", ", "reason", reason);
  put_text("}");
}

void json_report_command(const char* command, bool required, const char* failure) {
  if (report < 0) {
    return;
  }
  begin_event("run");
  put_string(", ", "command", command);
  put_format(", \"required\": %s, \"outcome\": \"%s\"", required ? "true" : "false",
             failure != 0 ? "failed" : "done");
  if (failure != 0) {
    put_string(", ", "reason", failure);
  }
  put_text("}");
}

void json_report_refusal(const char* problem) {
  snprintf(refusal, sizeof refusal, "%s", problem);
}

int json_report_close(const JsonReportCounts& written, const char* verdict, int status) {
  if (report < 0) {
    return 0;
  }
  begin_report();
  put_format(
      "],\n \"written\": {\"files\": %d, \"links\": %d, \"directories\": %d, \"stamps\": %d},\n",
      written.files, written.links, written.directories, written.stamps);
  if (refusal[0] != '\0') {
    put_string(" ", "refusal", refusal);
    put_text(",\n");
  }
  put_string(" ", "verdict", refusal[0] != '\0' ? "refused" : verdict);
  put_format(", \"status\": %d}\n", status);
  flush_pending();
  close(report);
  report = -1;
  return report_error;
}
