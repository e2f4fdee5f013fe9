// The archive walk; see archive.h.
#include "installer/archive.h"

#include "platform/dos_own_file.h"

// The attributes gathered for the entry to come.
static EntryAttributes attributes;

void locate_script(int archive) {
  // Attributes left from an earlier walk must not reach the first entry.
  clear_entry_attributes(&attributes);
  // Zeros, so that a read that delivers nothing gives offset 0, not stray bytes.
  unsigned char trailer[TRAILER_SIZE] = {0, 0, 0, 0};
  dos_seek(archive, dos_file_length(archive) - TRAILER_SIZE, DOS_SEEK_START);
  dos_read(archive, trailer, TRAILER_SIZE);
  dos_seek(archive, read_le32(trailer), DOS_SEEK_START);
}

bool read_next_record(int archive, InstallRecord* record) {
  unsigned char raw[RECORD_SIZE];
  if (dos_read(archive, raw, RECORD_SIZE) < RECORD_SIZE) {
    return false;
  }
  decode_record(raw, record);
  return true;
}

bool read_next_entry(int archive, ScriptEntry* entry) {
  InstallRecord record;
  // A record for which take_entry_record returns false yields no entry yet; the loop reads on, and
  // the shared attributes carry what was gathered to the next call.
  while (read_next_record(archive, &record)) {
    if (take_entry_record(record, &attributes, entry)) {
      return true;
    }
  }
  return false;
}

void pass_over_entry(int archive, int64_t length) {
  if (length > 0) {
    dos_seek(archive, length, DOS_SEEK_CURRENT);
  }
}
