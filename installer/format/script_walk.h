// The one walk over an installer's script. Every reader of an installer
// takes the records through it: the check before anything runs, --list,
// --verify, --extract and the installation itself, so that a byte is a
// record header to all of them or to none, and what the check approves is
// exactly what runs. The walk reads nothing itself: it is given the 26
// bytes that stand where it says the next record stands, makes an entry of
// each record with the attributes in front of it (entry_attributes.h), and
// says where that record's data lies and so where the next record stands.
//
// Where the data lies is decided here alone: a file's data is its carried
// length, else its length field (nothing for a negative one); every other
// record has none. Where an entry's data, or the earlier bytes it takes,
// lie where no packer puts them, the entry is damaged, and a script with
// a damaged entry is refused whole:
//   - a group's member with bytes of its own, or more than is left of its
//     group's frame, or with no group before it;
//   - bytes reused, or a prefix, that do not lie wholly before the record.
#ifndef INSTALLER_FORMAT_SCRIPT_WALK_H_
#define INSTALLER_FORMAT_SCRIPT_WALK_H_

#include <stdint.h>

#include "installer/format/entry_attributes.h"
#include "installer/format/record.h"

struct ScriptWalk {
  uint64_t script_start;   // the first record: what reused bytes count from
  uint64_t script_end;     // where the trailer starts
  uint64_t next;           // where the next record stands
  uint32_t records;        // record headers taken
  uint32_t encoded_files;  // file entries whose data is compressed
  // The most memory one long prefix takes while it is loaded: its bytes
  // and, encoded, its stored bytes beside them, and those of the prefix
  // its frames decode after (0: no long prefix).
  int64_t long_prefix_memory;
  bool damaged;  // an entry so far was damaged
  // What of the last group leader's frame its members have not taken;
  // -1 before any leader.
  int64_t group_left;
  EntryAttributes attributes;
};

void begin_script_walk(ScriptWalk* walk, uint64_t script_start, uint64_t script_end);

// Whether a whole record header still stands between next and the end.
bool script_walk_has_record(const ScriptWalk& walk);

// Whether the walk ended exactly at the trailer, with no entry damaged.
bool script_walk_well_formed(const ScriptWalk& walk);

// Takes the 26 bytes that stand at walk->next into *record, and moves next
// behind them and behind the data of the entry they end. True when they
// make an entry (set in *entry, with its offset and the extent of its
// data), false for an attribute record, which is gathered for the next.
bool take_script_record(ScriptWalk* walk, const unsigned char raw[RECORD_SIZE],
                        InstallRecord* record, ScriptEntry* entry);

#endif  // INSTALLER_FORMAT_SCRIPT_WALK_H_
