// Decoding and encoding of install records; see record.h.
#include "installer/format/record.h"

#include <string.h>

// Put together byte by byte, so neither the host's byte order nor the alignment of bytes matters.
static uint16_t read_le16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

static void write_le16(uint16_t value, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(value & 0xFF);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

uint32_t read_le32(const unsigned char* bytes) {
  // Each byte is widened to unsigned before its shift: a top byte of 0x80 or more shifted by 24 as
  // an int would reach the sign bit.
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void write_le32(uint32_t value, unsigned char* bytes) {
  for (int i = 0; i < 4; i++) {
    bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  }
}

void decode_record(const unsigned char raw[RECORD_SIZE], InstallRecord* record) {
  record->type = read_le16(raw + RECORD_TYPE_OFFSET);
  record->reserved = read_le16(raw + RECORD_RESERVED_OFFSET);
  memcpy(record->name, raw + RECORD_NAME_OFFSET, NAME_FIELD_SIZE);
  // A name that fills all 14 bytes has no NUL of its own; this one keeps string calls out of
  // dos_time.
  record->name[NAME_FIELD_SIZE] = '\0';
  record->dos_time = read_le16(raw + RECORD_TIME_OFFSET);
  record->dos_date = read_le16(raw + RECORD_DATE_OFFSET);
  record->length = static_cast<int32_t>(read_le32(raw + RECORD_LENGTH_OFFSET));
}

void encode_record(const InstallRecord& record, unsigned char raw[RECORD_SIZE]) {
  memset(raw, 0, RECORD_SIZE);
  write_le16(record.type, raw + RECORD_TYPE_OFFSET);
  write_le16(record.reserved, raw + RECORD_RESERVED_OFFSET);
  // Stops at the NUL, so whatever lies behind it in record.name stays out of raw, which is already
  // zeroed.
  size_t name_length = strnlen(record.name, NAME_FIELD_SIZE);
  memcpy(raw + RECORD_NAME_OFFSET, record.name, name_length);
  write_le16(record.dos_time, raw + RECORD_TIME_OFFSET);
  write_le16(record.dos_date, raw + RECORD_DATE_OFFSET);
  write_le32(static_cast<uint32_t>(record.length), raw + RECORD_LENGTH_OFFSET);
}

const char* record_type_name(uint16_t type) {
  // The name returned lies in the constant table itself, so it stays valid and is not the caller's
  // to free.
  for (const RecordTypeName& known : RECORD_TYPES) {
    if (known.type == type) {
      return known.name;
    }
  }
  return 0;
}

bool record_type_named(const char* name, uint16_t* type) {
  for (const RecordTypeName& known : RECORD_TYPES) {
    // The match is exact, case included; where none is found, *type keeps its old value.
    if (strcmp(known.name, name) == 0) {
      *type = known.type;
      return true;
    }
  }
  return false;
}

int record_file_mode(const InstallRecord& record) {
  // 0x81A4 gives 0644, while 0x8000 gives 0, a mode of no permissions, which callers must keep
  // apart from -1.
  return record.type == REC_FILE && (record.reserved & FILE_MODE_GIVEN) != 0
             ? record.reserved & FILE_MODE_BITS
             : -1;
}

int record_directory_mode(const InstallRecord& record) {
  // Twelve bits are kept here against a file's nine: 0x85ED gives 02755, setgid included.
  return record.type == REC_DIRECTORY && (record.reserved & DIRECTORY_MODE_GIVEN) != 0
             ? record.reserved & DIRECTORY_MODE_BITS
             : -1;
}

bool record_file_keep(const InstallRecord& record) {
  return record.type == REC_FILE && (record.reserved & FILE_KEEP) != 0;
}

uint16_t file_mode_reserved(int mode) {
  // Bits above 0777 are dropped and FILE_KEEP is left clear, so a caller that wants it adds it to
  // the result.
  return static_cast<uint16_t>(FILE_MODE_GIVEN | (mode & FILE_MODE_BITS));
}

bool record_execute_required(const InstallRecord& record) {
  return record.type == REC_EXECUTE && (record.reserved & EXECUTE_REQUIRED) != 0;
}

bool record_execute_takes_arguments(const InstallRecord& record) {
  return record.type == REC_EXECUTE && (record.reserved & EXECUTE_ARGUMENTS) != 0;
}

bool record_execute_before(const InstallRecord& record) {
  // EXECUTE_BEFORE counts only beside EXECUTE_REQUIRED: a reserved field of 3 is a check, one of 2
  // is not.
  return record_execute_required(record) && (record.reserved & EXECUTE_BEFORE) != 0;
}

int record_piece_kind(const InstallRecord& record) {
  // The type is not looked at, so the caller tests it: 0x0102 reads as kind 1, index 2 in a record
  // of any type.
  return record.reserved >> 8;
}

int record_piece_index(const InstallRecord& record) {
  return record.reserved & 0xFF;
}

uint64_t record_check_covered(const InstallRecord& record) {
  // The cast to uint32_t keeps a negative length from spreading its sign over the upper half:
  // reserved 1 with length -1 gives 0x1FFFFFFFF.
  return static_cast<uint64_t>(record.reserved) << 32 | static_cast<uint32_t>(record.length);
}

static uint16_t piece_reserved(int kind, int index) {
  // Kind and index must each fit a byte; an index of 256 would run into the kind.
  return static_cast<uint16_t>(kind << 8 | index);
}

int encode_text_pieces(uint16_t type, int kind, const char* text, size_t length,
                       InstallRecord* records, int max_count) {
  int count = 0;
  // The body runs before the test, which is how an empty text still gets its one record, all
  // padding.
  do {
    unsigned char raw[RECORD_SIZE];
    memset(raw, 0, sizeof raw);
    write_le16(type, raw + RECORD_TYPE_OFFSET);
    write_le16(piece_reserved(kind, count), raw + RECORD_RESERVED_OFFSET);
    size_t at = static_cast<size_t>(count) * TEXT_PIECE_SIZE;
    // The subtraction cannot wrap, as the loop goes on only while the next piece starts inside the
    // text.
    size_t part = length - at < TEXT_PIECE_SIZE ? length - at : TEXT_PIECE_SIZE;
    memcpy(raw + RECORD_NAME_OFFSET, text + at, part);
    // Spreads the piece over the name, time, date and length fields, so that encode_record can
    // write it like any other record.
    decode_record(raw, &records[count]);
    count++;
  } while (static_cast<size_t>(count) * TEXT_PIECE_SIZE < length && count < max_count);
  // Text beyond max_count pieces is left out, and the count does not show it; callers size
  // max_count to their longest text.
  return count;
}

void text_piece(const InstallRecord& record, char piece[TEXT_PIECE_SIZE + 1]) {
  unsigned char raw[RECORD_SIZE];
  // The piece spans four fields, so it is laid out as raw bytes again to be copied in one run.
  encode_record(record, raw);
  memcpy(piece, raw + RECORD_NAME_OFFSET, TEXT_PIECE_SIZE);
  piece[TEXT_PIECE_SIZE] = '\0';
}
