// Fuzzes the record decoder, the path checks the installer puts every name
// through and the check of a whole file: any 26 bytes decode to a record
// that encodes back to the same fields; a name joined to a destination
// either is refused or cleans to a relative path with no "..", no empty
// component and, as a DOS name, no drive; and any bytes, taken as a file behind an image
// of 8 bytes, get a verdict without a read outside the file, with every
// record the walk reports inside the script.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "installer/format/record.h"
#include "installer/format/script_check.h"
#include "platform/dos_path.h"

static void require(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

static void check_cleaned(const char* path, DosNameStyle style) {
  char clean[256];
  if (clean_dos_path(path, clean, sizeof clean, style) != DOS_PATH_OK) {
    return;
  }
  require(clean[0] != '\0' && clean[0] != '/');
  if (strcmp(clean, ".") == 0) {
    return;
  }
  const char* component = clean;
  for (;;) {
    size_t length = strcspn(component, "/");
    require(length > 0);
    require(!(length == 2 && component[0] == '.' && component[1] == '.'));
    require(!(length == 1 && component[0] == '.'));
    bool letter = (component[0] >= 'A' && component[0] <= 'Z') ||
                  (component[0] >= 'a' && component[0] <= 'z');
    // A Linux name may hold a drive's colon or a backslash: they are bytes
    // of its name.
    require(style == LINUX_NAMES || !(length >= 2 && letter && component[1] == ':'));
    require(style == LINUX_NAMES || memchr(component, '\\', length) == nullptr);
    if (component[length] == '\0') {
      break;
    }
    component += length + 1;
  }
}

struct Bytes {
  const uint8_t* data;
  size_t size;
};

static int read_bytes(void* context, uint64_t offset, void* buffer, int count) {
  const Bytes* bytes = static_cast<const Bytes*>(context);
  require(count > 0 && offset + static_cast<uint64_t>(count) <= bytes->size);
  memcpy(buffer, bytes->data + offset, static_cast<size_t>(count));
  return count;
}

static void record_inside(void* context, uint64_t offset, const InstallRecord&,
                          const ScriptEntry*) {
  require(offset + RECORD_SIZE + TRAILER_SIZE <= static_cast<const Bytes*>(context)->size);
}

static void check_whole_file(const uint8_t* data, size_t size) {
  Bytes bytes = {data, size};
  unsigned char buffer[64];
  ScriptSource source = {8,      size,          read_bytes, nullptr,
                         &bytes, record_inside, buffer,     sizeof buffer};
  ScriptCheck check;
  check_script(source, &check);
  require(check.verdict != SCRIPT_UNREADABLE);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_whole_file(data, size);
  if (size < static_cast<size_t>(2 * RECORD_SIZE)) {
    return 0;
  }
  InstallRecord record;
  decode_record(data, &record);
  require(strlen(record.name) <= static_cast<size_t>(NAME_FIELD_SIZE));
  unsigned char again[RECORD_SIZE];
  encode_record(record, again);
  require(memcmp(again, data, RECORD_NAME_OFFSET) == 0);
  require(memcmp(again + RECORD_TIME_OFFSET, data + RECORD_TIME_OFFSET,
                 RECORD_SIZE - RECORD_TIME_OFFSET) == 0);
  require(strncmp(reinterpret_cast<const char*>(again + RECORD_NAME_OFFSET), record.name,
                  NAME_FIELD_SIZE) == 0);

  // The second record stands for the destination, as the driver joins them.
  InstallRecord destination;
  decode_record(data + RECORD_SIZE, &destination);
  char joined[2 * NAME_FIELD_SIZE + 2];
  snprintf(joined, sizeof joined, "%s\\%s", destination.name, record.name);
  const DosNameStyle styles[] = {DOS_NAMES, LINUX_NAMES};
  for (DosNameStyle style : styles) {
    check_cleaned(record.name, style);
    check_cleaned(joined, style);
  }
  return 0;
}
