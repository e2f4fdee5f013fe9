// Walking the install archive: the script of records behind the program
// image, found through the four-byte trailer at the end of the file and read
// strictly from front to back.
#ifndef INSTALLER_ARCHIVE_H_
#define INSTALLER_ARCHIVE_H_

#include <stdint.h>

#include "installer/record.h"

// Positions the archive at the first record, at the offset that the
// trailer's four bytes hold. Nothing is checked.
void locate_script(int archive);

// Reads the next record. False when fewer than 26 bytes arrive: the end of
// the script, whatever the cause.
bool read_next_record(int archive, InstallRecord* record);

// Moves the position forward past an entry's data. A length with the top
// bit set consumes nothing, so the walk can never be sent backwards.
void pass_over_entry(int archive, int32_t length);

#endif  // INSTALLER_ARCHIVE_H_
