// Walking the install archive: the script of records behind the program
// image, found through the four-byte trailer at the end of the file and read
// strictly from front to back.
#ifndef INSTALLER_ARCHIVE_H_
#define INSTALLER_ARCHIVE_H_

#include <stdint.h>

#include "installer/entry_attributes.h"
#include "installer/record.h"

// Positions the archive at the first record, at the offset that the
// trailer's four bytes hold. Nothing is checked.
void locate_script(int archive);

// Reads the next record. False when fewer than 26 bytes arrive: the end of
// the script, whatever the cause.
bool read_next_record(int archive, InstallRecord* record);

// Reads the next entry: its record with the attributes carried in front
// of it. False when fewer than 26 bytes arrive, as read_next_record.
bool read_next_entry(int archive, ScriptEntry* entry);

// Moves the position forward past an entry's data. A negative length
// consumes nothing, so the walk can never be sent backwards.
void pass_over_entry(int archive, int64_t length);

#endif  // INSTALLER_ARCHIVE_H_
