// The listing of an installer's script, one line a record, and the line
// that ends it with the verdict of the file check: the text that both the
// installer (--list) and mkinstaller (--list) print, made in one place.
// Plain C formatting into caller's buffers, so that the installer can use
// it without the C++ library.
#ifndef INSTALLER_FORMAT_LISTING_H_
#define INSTALLER_FORMAT_LISTING_H_

#include <stddef.h>
#include <stdint.h>

#include "installer/format/entry_attributes.h"
#include "installer/format/product_text.h"
#include "installer/format/record.h"
#include "installer/format/script_check.h"

// A name as it may be shown on a terminal and written back in a manifest:
// as it stands when it is plain printable ASCII, else in double quotes with
// every control, non-ASCII, quote and backslash byte escaped. For a
// terminal in a UTF-8 locale (utf8), a character that is valid UTF-8 and
// printable is shown as itself too, as ls and tar show it; a control (C1
// among them), a character that turns text around or hides itself, and a
// byte that is no UTF-8 stay escaped. Cut to fit out, which needs at least
// 3 bytes; a name field's worth of bytes always fits in QUOTED_NAME_SIZE.
const int QUOTED_NAME_SIZE = NAME_FIELD_SIZE * 4 + 3;
// The same for a host path (up to 4096 bytes), as the installer's own path.
const int QUOTED_PATH_SIZE = 4096 * 4 + 3;
void quote_name_into(const char* name, char* out, size_t size, bool utf8 = false);

// Enough for any line below, a newline and a NUL: a carried name and a
// link's target quoted.
const int LISTING_LINE_SIZE = 3 * QUOTED_PATH_SIZE + 256;

// What the listing keeps from record to record: the records seen, the
// product's texts met (each shown whole once the table ends) and whether
// they are shown in UTF-8 or in ASCII, as the screen would show them.
struct ListingState {
  int index;
  ProductTexts texts;
  bool text_seen[TEXT_MARKER_REQUIRED + 1];
  // The license's pieces: one line for them all, its length after the
  // table.
  int license_pieces;
  int license_length;
  // Where the files that follow go, as the last directory record named
  // it, so that each is shown by its path; whether names are Linux names.
  char destination[LONG_TEXT_MAX_LENGTH + 1];
  bool linux_names;
  bool utf8;
};
void begin_listing(ListingState* state, bool utf8);

// The column headings, and then one line for an entry: its record's index
// (from 1), its offset in the file, its type, its quoted name (a file's,
// link's or stamp's joined to the directory the last directory record
// named, so that it reads as its path; a link's with " -> " and its quoted
// target; a text's piece, "piece 1" ...), its length and its stamp (an
// exact time in UTC), then a file's or directory's mode=NNNN and a
// command's "required" and "arguments", what the attributes in front of
// it carry taken in. Each ends
// in a newline. format_listing_record is told of every record the walk
// takes, with the entry it made, and makes no line for an attribute
// record (entry null: false).
void format_listing_heading(char* out, size_t size);
bool format_listing_record(ListingState* state, uint64_t offset, const InstallRecord& record,
                           const ScriptEntry* entry, char* out, size_t size);

// After the table: each product text met, whole, behind its kind
// ("banner     ..."), wrapped at blanks within 80 columns, in UTF-8 or
// ASCII; false, out empty, when there were none.
bool format_listing_texts(const ListingState& state, char* out, size_t size);

// The last line, for a file the installer would run (intact, or
// well-formed with no check record to verify); false, with out holding
// only what is wrong, for any other verdict.
bool format_listing_verdict(const ScriptCheck& check, char* out, size_t size);

#endif  // INSTALLER_FORMAT_LISTING_H_
