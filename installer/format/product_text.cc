// The package maker's texts; see product_text.h.
#include "installer/format/product_text.h"

#include <stdio.h>
#include <string.h>

// Sets every field, so the struct needs no clearing first; a kind for which no text record is
// taken keeps what is set here.
void default_product_texts(ProductTexts* texts) {
  snprintf(texts->banner, sizeof texts->banner, "%s",
           "          TarnBBS-DOS v2.35 - The Computer-Based Information System");
  snprintf(texts->copyright, sizeof texts->copyright, "%s",
           "        Copyright (c) 1989-1994 Tarn Software Group. All rights reserved.");
  snprintf(texts->start, sizeof texts->start, "%s", "TARN");
  snprintf(texts->marker, sizeof texts->marker, "%s", "CONFIG.DAT");
  // Empty differs from MARKER_REQUIRED_TEXT, so marker_required answers false until a text record
  // brings the word.
  texts->marker_required[0] = '\0';
}

bool marker_required(const ProductTexts& texts) {
  return strcmp(texts.marker_required, MARKER_REQUIRED_TEXT) == 0;
}

int product_text_max_length(int kind) {
  switch (kind) {
    case TEXT_BANNER:
    case TEXT_COPYRIGHT:
      return BANNER_MAX_LENGTH;
    case TEXT_START:
      return START_MAX_LENGTH;
    case TEXT_MARKER:
      return MARKER_MAX_LENGTH;
    case TEXT_MARKER_REQUIRED:
      return sizeof MARKER_REQUIRED_TEXT - 1;
    default:
      return 0;
  }
}

// Gives only where a kind's text starts; its room comes from product_text_max_length, so the two
// switches must cover the same kinds.
static char* text_of(int kind, ProductTexts* texts) {
  switch (kind) {
    case TEXT_BANNER:
      return texts->banner;
    case TEXT_COPYRIGHT:
      return texts->copyright;
    case TEXT_START:
      return texts->start;
    case TEXT_MARKER:
      return texts->marker;
    case TEXT_MARKER_REQUIRED:
      return texts->marker_required;
    default:
      return 0;
  }
}

bool take_product_text(const InstallRecord& record, ProductTexts* texts) {
  int kind = record_piece_kind(record);
  int index = record_piece_index(record);
  char* text = text_of(kind, texts);
  int max_length = product_text_max_length(kind);
  // A banner holds 79 bytes, so its indexes run from 0 to 3: piece 3 starts at 66, piece 4 would
  // start at 88.
  if (record.type != REC_TEXT || text == 0 || index * TEXT_PIECE_SIZE >= max_length) {
    return false;
  }
  if (index == 0) {
    text[0] = '\0';
  }
  // Pieces arrive in order; one that does not follow the text so far is
  // not taken.
  size_t at = static_cast<size_t>(index) * TEXT_PIECE_SIZE;
  // After full pieces 0 and 1 the length is 44, which only index 2 matches; a repeated piece 1
  // asks for 22 and is refused.
  if (strlen(text) != at) {
    return false;
  }
  char piece[TEXT_PIECE_SIZE + 1];
  text_piece(record, piece);
  // Banner piece 3 has room for 13 of its 22 bytes; the array's extra byte takes the NUL.
  size_t room = static_cast<size_t>(max_length) - at;
  size_t length = strlen(piece) < room ? strlen(piece) : room;
  memcpy(text + at, piece, length);
  text[at + length] = '\0';
  return true;
}

bool take_license_piece(const InstallRecord& record, ProductLicense* license) {
  size_t at = static_cast<size_t>(record.reserved) * TEXT_PIECE_SIZE;
  // The length must start at 0 for piece 0 to be taken, and unlike a product text, a license is
  // not restarted by a second piece 0.
  if (record.type != REC_LICENSE || static_cast<size_t>(license->length) != at ||
      at >= static_cast<size_t>(LICENSE_MAX_LENGTH)) {
    return false;
  }
  char piece[TEXT_PIECE_SIZE + 1];
  text_piece(record, piece);
  size_t length = strlen(piece);
  // The highest index, 2978, starts at 65516 and so keeps at most 20 bytes.
  size_t room = static_cast<size_t>(LICENSE_MAX_LENGTH) - at;
  length = length < room ? length : room;
  memcpy(license->text + at, piece, length);
  license->length = static_cast<int>(at + length);
  license->text[license->length] = '\0';
  return true;
}

int encode_license(const char* text, size_t length, InstallRecord* records) {
  int count = 0;
  // 50 bytes make three records of 22, 22 and 6; an empty license makes none.
  for (size_t at = 0; at < length; at += TEXT_PIECE_SIZE, count++) {
    size_t part = length - at < TEXT_PIECE_SIZE ? length - at : TEXT_PIECE_SIZE;
    encode_text_pieces(REC_LICENSE, 0, text + at, part, &records[count], 1);
    // Replaces the kind and 8-bit index just encoded, since a license can run past 256 pieces.
    records[count].reserved = static_cast<uint16_t>(count);
  }
  return count;
}

int encode_product_text(int kind, const char* text, InstallRecord records[TEXT_PIECES_MAX]) {
  return encode_text_pieces(REC_TEXT, kind, text, strlen(text), records, TEXT_PIECES_MAX);
}
