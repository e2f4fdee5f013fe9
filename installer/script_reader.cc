// The installer's own script read through the walk; see script_reader.h.
#include "installer/script_reader.h"

#include "platform/dos_own_file.h"

// Drives the script walk over an open archive: the trailer gives the start, then records are read
// until one completes an entry. The walk's own offset, not the file position, decides where each
// record is read.
void locate_script(int archive, ScriptWalk* walk) {
  unsigned char trailer[TRAILER_SIZE] = {0, 0, 0, 0};
  int64_t script_end = dos_file_length(archive) - TRAILER_SIZE;
  dos_seek(archive, script_end, DOS_SEEK_START);
  dos_read(archive, trailer, TRAILER_SIZE);
  uint64_t start = read_le32(trailer);
  begin_script_walk(walk, start, script_end > 0 ? static_cast<uint64_t>(script_end) : 0);
  dos_seek(archive, static_cast<int64_t>(start), DOS_SEEK_START);
}

bool read_next_entry(int archive, ScriptWalk* walk, ScriptEntry* entry) {
  while (script_walk_has_record(*walk)) {
    int64_t at = static_cast<int64_t>(walk->next);
    if (dos_position(archive) != at) {
      dos_seek(archive, at, DOS_SEEK_START);
    }
    unsigned char raw[RECORD_SIZE];
    // The walk has not moved yet, so it still shows that the trailer was not reached.
    if (dos_read(archive, raw, RECORD_SIZE) < RECORD_SIZE) {
      return false;
    }
    InstallRecord record;
    // False means the record completed no entry, so the next one is read.
    if (take_script_record(walk, raw, &record, entry)) {
      return true;
    }
  }
  return false;
}

void pass_over_data(int archive, const ScriptEntry& entry) {
  dos_seek(archive, static_cast<int64_t>(entry.data_offset + entry.data_length), DOS_SEEK_START);
}
