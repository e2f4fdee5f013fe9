// The install record: the 26-byte header of every entry in the script that
// follows the installer's program image, its record types and the constants
// of the archive layout. Shared by the installer and the packing tool, so the
// two can never disagree on a byte. What a record's fields cannot hold (a
// long name, a link's target, a length past 2 GiB) travels in attribute
// records in front of it: see entry_attributes.h.
#ifndef INSTALLER_RECORD_H_
#define INSTALLER_RECORD_H_

#include <stddef.h>
#include <stdint.h>

const int RECORD_SIZE = 26;
const int TRAILER_SIZE = 4;
const int COPY_CHUNK = 12574;

// Bytes in the name field; a name has at most 13 characters and a NUL.
const int NAME_FIELD_SIZE = 14;
const int NAME_MAX_LENGTH = 13;

const uint16_t REC_DIRECTORY = 2;
const uint16_t REC_PRESERVE = 4;
const uint16_t REC_REPLACE = 5;
const uint16_t REC_DELETE = 6;
const uint16_t REC_FILE = 7;
const uint16_t REC_EXECUTE = 8;
const uint16_t REC_STAMP = 9;

// Field offsets inside the 26 bytes; every multi-byte field is little-endian.
const int RECORD_TYPE_OFFSET = 0;
const int RECORD_RESERVED_OFFSET = 2;
const int RECORD_NAME_OFFSET = 4;
const int RECORD_TIME_OFFSET = 18;
const int RECORD_DATE_OFFSET = 20;
const int RECORD_LENGTH_OFFSET = 22;

// The reserved field of a file record: with FILE_MODE_GIVEN set, its low
// nine bits are the permission bits the installed file gets (less the
// umask); zero, as every packer before wrote it, gives the usual modes.
const uint16_t FILE_MODE_GIVEN = 0x8000;
const uint16_t FILE_MODE_BITS = 0777;
// The reserved field of an execute record: the command must succeed.
const uint16_t EXECUTE_REQUIRED = 1;

struct InstallRecord {
  uint16_t type;
  uint16_t reserved;
  // The name as text. A name field without a NUL is read as all 14 bytes,
  // so there is room for a terminator behind them.
  char name[NAME_FIELD_SIZE + 1];
  uint16_t dos_time;
  uint16_t dos_date;
  // Handled as a signed count: a value with the top bit set is negative.
  int32_t length;
};

void decode_record(const unsigned char raw[RECORD_SIZE], InstallRecord* record);

// Writes the record's fields into raw. The name is copied up to its NUL or
// 14 bytes, whichever comes first, and the rest of the field is NUL-padded.
void encode_record(const InstallRecord& record, unsigned char raw[RECORD_SIZE]);

uint32_t read_le32(const unsigned char* bytes);
void write_le32(uint32_t value, unsigned char* bytes);

// The readable name of a known record type, or 0 for any other value.
const char* record_type_name(uint16_t type);

// Records that carry a text in pieces, no data behind them, so that a walk
// that does not know their type passes over them as 26 bytes (the product's
// texts, an entry's attributes):
//
//   type      the carrying record's type
//   reserved  which text (a kind of that type) in the high byte, the
//             piece's index (from 0) in the low byte
//   the other 22 bytes (name, time, date and length fields, in that order)
//             one piece of the text, NUL-padded
const int TEXT_PIECE_SIZE = 22;
const int TEXT_PIECES_LIMIT = 256;

// Splits length bytes of text into records of type and kind, at most
// max_count of them; returns how many (at least 1, for an empty text).
int encode_text_pieces(uint16_t type, int kind, const char* text, size_t length,
                       InstallRecord* records, int max_count);

// The piece a record holds, NUL-terminated.
void text_piece(const InstallRecord& record, char piece[TEXT_PIECE_SIZE + 1]);

#endif  // INSTALLER_RECORD_H_
