// Containment check and cleaning of DOS paths; see dos_path.h.
#include "platform/dos_path.h"

#include <string.h>
#include <strings.h>

// Cleaning walks the path once, component by component: an empty or absolute path is refused up
// front, then each component is refused, dropped or copied as it is met, so the first offence
// decides the result. Output is written along the way, so the buffer holds a finished string only
// when DOS_PATH_OK comes back. The program-name check is separate and looks at the ending alone.
static bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

DosPathResult clean_dos_path(const char* path, char* out, size_t out_size, DosNameStyle style) {
  // A DOS path's other separator; a Linux name has none.
  const char other = style == DOS_NAMES ? '\\' : '/';
  auto is_separator = [other](char c) { return c == '/' || c == other; };
  if (path[0] == '\0') {
    return DOS_PATH_EMPTY;
  }
  // Checked before the loop, which drops empty components and would turn "/etc/passwd" into
  // "etc/passwd".
  if (is_separator(path[0])) {
    return DOS_PATH_ABSOLUTE;
  }
  size_t used = 0;
  const char* component = path;
  while (*component != '\0') {
    size_t length = 0;
    while (component[length] != '\0' && !is_separator(component[length])) {
      length++;
    }
    bool is_dot = length == 1 && component[0] == '.';
    bool is_dot_dot = length == 2 && component[0] == '.' && component[1] == '.';
    if (is_dot_dot) {
      return DOS_PATH_PARENT;
    }
    // A drive is refused wherever it stands, so that joining a name to the
    // destination (".\C:X") cannot hide it.
    if (style == DOS_NAMES && length >= 2 && is_drive_letter(component[0]) && component[1] == ':') {
      return DOS_PATH_DRIVE;
    }
    if (length > 0 && !is_dot) {
      size_t needed = length + (used > 0 ? 1 : 0);
      // The last 1 is for the terminating NUL: with 8 bytes, "DEFG" after "ABC" needs 3 + 5 + 1 =
      // 9 and is refused.
      if (used + needed + 1 > out_size) {
        return DOS_PATH_TOO_LONG;
      }
      if (used > 0) {
        out[used++] = '/';
      }
      memcpy(out + used, component, length);
      used += length;
    }
    component += length;
    // Steps over one separator only; a doubled one gives a component of length 0 on the next pass.
    if (*component != '\0') {
      component++;
    }
  }
  if (used == 0) {
    if (out_size < 2) {
      return DOS_PATH_TOO_LONG;
    }
    out[used++] = '.';
  }
  out[used] = '\0';
  return DOS_PATH_OK;
}

const char* dos_path_problem(DosPathResult result) {
  switch (result) {
    case DOS_PATH_OK:
      return "valid";
    case DOS_PATH_EMPTY:
      return "the name is empty";
    case DOS_PATH_ABSOLUTE:
      return "an absolute path leaves the current directory";
    case DOS_PATH_DRIVE:
      return "a drive letter leaves the current directory";
    case DOS_PATH_PARENT:
      return "a \"..\" component leaves the current directory";
    case DOS_PATH_TOO_LONG:
      return "the path is too long";
  }
  return "invalid";
}

static bool has_extension(const char* name, const char* extension) {
  size_t name_length = strlen(name);
  size_t extension_length = strlen(extension);
  // Strictly longer, so a bare ".EXE" is no program name, and the subtraction below cannot point
  // before the name.
  return name_length > extension_length &&
         strcasecmp(name + name_length - extension_length, extension) == 0;
}

bool dos_is_program_name(const char* name) {
  return has_extension(name, ".COM") || has_extension(name, ".EXE") || has_extension(name, ".BAT");
}
