// Reading the installer's own script, record by record, through the one
// walk (script_walk.h): found through the four-byte trailer at the end of
// the file and read strictly from front to back, each record where the
// walk says it stands, whatever an action before it read or passed over.
#ifndef INSTALLER_SCRIPT_READER_H_
#define INSTALLER_SCRIPT_READER_H_

#include <stdint.h>

#include "installer/format/script_walk.h"

// Begins the walk at the offset that the trailer's four bytes hold, up to
// the trailer, and positions the archive there. The check has made sure
// that the offset is where the program image ends.
void locate_script(int archive, ScriptWalk* walk);

// Reads the next entry: its record with the attributes carried in front of
// it. False at the trailer, or when fewer than 26 bytes arrive (the file
// was cut while it ran: the walk then stands short of the trailer).
bool read_next_entry(int archive, ScriptWalk* walk, ScriptEntry* entry);

// Moves the position behind an entry's data, where the walk goes on.
void pass_over_data(int archive, const ScriptEntry& entry);

#endif  // INSTALLER_SCRIPT_READER_H_
