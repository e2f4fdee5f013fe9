// Fuzzes the agreement between what the check approves and what the
// installer acts on: any bytes, taken as the script of an installer file
// behind an image of 8 bytes, are checked as the installer checks its own
// file (open_and_check, telling of every record the walk passes); where
// the check approves them, the installer's own reader (locate_script,
// read_next_entry) must then yield exactly the entries the check saw, at
// the same offsets, with the same names and data, none damaged, each
// entry's data inside the script, and end at the trailer. Between
// entries the position is moved as an action might move it (reading part
// of the data, all of it, more, or seeking back to earlier bytes, as a
// reused file does), from the input's first byte: where the next record
// stands is the walk's to say, never an action's.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "installer/format/record.h"
#include "installer/format/script_walk.h"
#include "installer/own_file_check.h"
#include "installer/script_reader.h"
#include "platform/dos_own_file.h"

static void require(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

const int IMAGE_SIZE = 8;
const int SEEN_MAX = 256;

// An entry as the check saw it.
struct SeenEntry {
  uint64_t offset;
  uint16_t type;
  char name[LONG_TEXT_MAX_LENGTH + 1];
  uint64_t data_offset;
  uint64_t data_length;
  bool damaged;
};

struct Seen {
  SeenEntry entries[SEEN_MAX];
  int count;
};
static Seen seen;

static void note_entry(void* context, uint64_t offset, const InstallRecord& record,
                       const ScriptEntry* entry) {
  Seen* into = static_cast<Seen*>(context);
  if (entry == 0 || into->count == SEEN_MAX) {
    return;
  }
  require(entry->offset == offset && entry->record.type == record.type);
  SeenEntry& noted = into->entries[into->count++];
  noted.offset = offset;
  noted.type = record.type;
  snprintf(noted.name, sizeof noted.name, "%s", entry->name);
  noted.data_offset = entry->data_offset;
  noted.data_length = entry->data_length;
  noted.damaged = entry->damaged;
}

// Moves the position as an action might, by the next two bits of moves.
static void move_as_an_action_might(int handle, const ScriptEntry& entry, unsigned* moves) {
  static char buffer[COPY_CHUNK];
  unsigned move = *moves & 3;
  *moves = *moves >> 2 | move << 6;
  switch (move) {
    case 0:
      break;
    case 1: {
      int part = entry.data_length < COPY_CHUNK ? static_cast<int>(entry.data_length / 2) : 1;
      dos_read(handle, buffer, part);
      break;
    }
    case 2:
      dos_read(handle, buffer, COPY_CHUNK);
      break;
    default:
      dos_seek(handle, IMAGE_SIZE, DOS_SEEK_START);
      break;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  unsigned moves = data[0];
  static int file = -1;
  if (file < 0) {
    file = memfd_create("walk_fuzzer", 0);
    require(file >= 0);
  }
  require(ftruncate(file, 0) == 0);
  unsigned char image[IMAGE_SIZE] = {'I', 'M', 'A', 'G', 'E', 0, 0, 0};
  unsigned char trailer[TRAILER_SIZE];
  write_le32(IMAGE_SIZE, trailer);
  require(pwrite(file, image, sizeof image, 0) == IMAGE_SIZE);
  require(pwrite(file, data + 1, size - 1, IMAGE_SIZE) == static_cast<ssize_t>(size - 1));
  require(pwrite(file, trailer, sizeof trailer, static_cast<off_t>(IMAGE_SIZE + size - 1)) ==
          TRAILER_SIZE);
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", file);

  seen.count = 0;
  ScriptCheck check;
  int handle = -1;
  int refusal = open_and_check(path, REFUSALS_QUIET, note_entry, &seen, &check, &handle);
  if (refusal != 0 || seen.count == SEEN_MAX) {
    dos_close(handle);
    return 0;
  }
  ScriptWalk walk;
  locate_script(handle, &walk);
  ScriptEntry entry;
  int read = 0;
  while (read_next_entry(handle, &walk, &entry)) {
    require(read < seen.count);
    const SeenEntry& approved = seen.entries[read++];
    require(!approved.damaged && !entry.damaged);
    require(entry.offset == approved.offset && entry.record.type == approved.type);
    require(strcmp(entry.name, approved.name) == 0);
    require(entry.data_offset == approved.data_offset && entry.data_length == approved.data_length);
    require(entry.data_offset + entry.data_length <= walk.script_end);
    move_as_an_action_might(handle, entry, &moves);
  }
  require(read == seen.count);
  require(walk.next == walk.script_end);
  dos_close(handle);
  return 0;
}
