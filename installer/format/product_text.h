// The package maker's own texts, carried in the script as records of a type
// the walk passes over (26 bytes each, no data behind them, as the check
// record), so that the file check covers them and an installer without
// them shows the release's own: the banner (row 1), the copyright line
// (row 2), the word of the final message and the marker file whose
// presence means an existing installation, and whether the release may
// only go over one (TEXT_MARKER_REQUIRED, its text "required": an older
// installer passes it over). They are text pieces (see record.h) of type
// REC_TEXT, the kind TEXT_BANNER ..., in CP437.
//
// The license is one more: a text of up to LICENSE_MAX_LENGTH bytes of
// CP437, lines ending in LF, in pieces of type REC_LICENSE whose reserved
// field is the piece's index, every piece but the last full. An installer
// that carries none shows none; an older one passes them over.
#ifndef INSTALLER_FORMAT_PRODUCT_TEXT_H_
#define INSTALLER_FORMAT_PRODUCT_TEXT_H_

#include <stddef.h>

#include "installer/format/record.h"

enum ProductTextKind {
  TEXT_BANNER = 1,
  TEXT_COPYRIGHT = 2,
  TEXT_START = 3,
  TEXT_MARKER = 4,
  TEXT_MARKER_REQUIRED = 5,
};
const char MARKER_REQUIRED_TEXT[] = "required";

// Longest texts, in CP437 characters: a row less its last column; a word
// that keeps the final message within 80 columns.
const int BANNER_MAX_LENGTH = 79;
const int START_MAX_LENGTH = 38;
// A marker is a DOS name of 13 characters, or in a script of Linux names
// a path of up to 255 bytes (an installer before those takes its first 13).
const int MARKER_MAX_LENGTH = 255;
const int TEXT_PIECES_MAX = (MARKER_MAX_LENGTH + TEXT_PIECE_SIZE - 1) / TEXT_PIECE_SIZE;

struct ProductTexts {
  char banner[BANNER_MAX_LENGTH + 1];
  char copyright[BANNER_MAX_LENGTH + 1];
  char start[START_MAX_LENGTH + 1];
  char marker[MARKER_MAX_LENGTH + 1];
  // The release installs only where the marker is.
  char marker_required[sizeof MARKER_REQUIRED_TEXT];
};

// Whether the texts say the release installs only over an existing
// installation.
bool marker_required(const ProductTexts& texts);

// The 2.35 release's own texts.
void default_product_texts(ProductTexts* texts);

// The longest text of a kind; 0 for a kind that is none.
int product_text_max_length(int kind);

// Takes one text record's piece into texts (the first piece of a kind
// replaces the default); false, with nothing changed, for a record that is
// not a text record or whose kind or index is out of range.
bool take_product_text(const InstallRecord& record, ProductTexts* texts);

// The license as the pieces in front gave it: length bytes of text.
const int LICENSE_MAX_LENGTH = 64 * 1024;
const int LICENSE_PIECES_MAX = (LICENSE_MAX_LENGTH + TEXT_PIECE_SIZE - 1) / TEXT_PIECE_SIZE;
struct ProductLicense {
  char text[LICENSE_MAX_LENGTH + 1];
  int length;
};

// Takes a license piece into license, where it follows the pieces before
// it; false, with nothing changed, for any other record or a piece out of
// order or past LICENSE_MAX_LENGTH.
bool take_license_piece(const InstallRecord& record, ProductLicense* license);

// Splits a license (CP437, at most LICENSE_MAX_LENGTH bytes) into its
// records; returns how many.
int encode_license(const char* text, size_t length, InstallRecord* records);

// Splits a text of a kind (CP437, at most its maximum length) into its
// records; returns how many (at least 1).
int encode_product_text(int kind, const char* text, InstallRecord records[TEXT_PIECES_MAX]);

#endif  // INSTALLER_FORMAT_PRODUCT_TEXT_H_
