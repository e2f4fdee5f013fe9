// The install format's one definition: the 26-byte record that every entry
// of the script behind the installer's program image starts with, every
// record type code, every meaning of the reserved field, and the constants
// of the archive layout. Shared by the installer and the packing tool, so
// the two can never disagree on a byte. Read this first.
//
// What a record's fields cannot hold (a long name, a link's target, a
// length past 2 GiB, an encoding) travels in attribute records in front of
// it: see entry_attributes.h. How the records are walked, and where each
// one's data lies, is script_walk.h.
#ifndef INSTALLER_FORMAT_RECORD_H_
#define INSTALLER_FORMAT_RECORD_H_

#include <stddef.h>
#include <stdint.h>

const int RECORD_SIZE = 26;
const int TRAILER_SIZE = 4;
const int COPY_CHUNK = 12574;

// Bytes in the name field; a name has at most 13 characters and a NUL.
const int NAME_FIELD_SIZE = 14;
const int NAME_MAX_LENGTH = 13;

// Field offsets inside the 26 bytes; every multi-byte field is little-endian.
const int RECORD_TYPE_OFFSET = 0;
const int RECORD_RESERVED_OFFSET = 2;
const int RECORD_NAME_OFFSET = 4;
const int RECORD_TIME_OFFSET = 18;
const int RECORD_DATE_OFFSET = 20;
const int RECORD_LENGTH_OFFSET = 22;

// --- Record types --------------------------------------------------------
// The release's own. Only REC_FILE has data behind it.
const uint16_t REC_DIRECTORY = 2;
const uint16_t REC_PRESERVE = 4;
const uint16_t REC_REPLACE = 5;
const uint16_t REC_DELETE = 6;
const uint16_t REC_FILE = 7;
const uint16_t REC_EXECUTE = 8;
const uint16_t REC_STAMP = 9;
// Added since, each a type the release's walk passes over as 26 bytes, so
// that an older installer acts on the rest as it stands:
//   REC_CHECK      the first record: the CRC-32C of the rest (script_check.h)
//   REC_TEXT       a piece of one of the product's texts (product_text.h)
//   REC_ATTRIBUTE  a piece of one attribute of the entry that follows
//                  (entry_attributes.h)
//   REC_LINK       a symbolic link, made whole; no data
//   REC_NAMES      name field "exact": every name of the script is a Linux
//                  name, matched byte for byte, "/" its only separator
//   REC_TIME       the exact modification time of the entry that follows,
//                  in front of its attributes (entry_attributes.h); no data
//   REC_LICENSE    a piece of the release's license, which the installer
//                  shows to be accepted before anything is touched
//                  (product_text.h); no data
const uint16_t REC_CHECK = 0x4B43;      // "CK"
const uint16_t REC_TEXT = 0x5854;       // "TX"
const uint16_t REC_ATTRIBUTE = 0x5441;  // "AT"
const uint16_t REC_LINK = 0x4B4C;       // "LK"
const uint16_t REC_NAMES = 0x4D4E;      // "NM"
const uint16_t REC_TIME = 0x4D54;       // "TM"
const uint16_t REC_LICENSE = 0x434C;    // "LC"
const char NAMES_EXACT[] = "exact";

// Every type with its name, as listings show it and manifests write it
// (the names held in place: no pointer per type in the stub's image).
struct RecordTypeName {
  uint16_t type;
  char name[10];
};
constexpr RecordTypeName RECORD_TYPES[] = {
    {REC_DIRECTORY, "directory"}, {REC_PRESERVE, "preserve"}, {REC_REPLACE, "replace"},
    {REC_DELETE, "delete"},       {REC_FILE, "file"},         {REC_EXECUTE, "execute"},
    {REC_STAMP, "stamp"},         {REC_CHECK, "check"},       {REC_TEXT, "text"},
    {REC_ATTRIBUTE, "attribute"}, {REC_LINK, "link"},         {REC_NAMES, "names"},
    {REC_TIME, "time"},           {REC_LICENSE, "license"},
};
const int RECORD_TYPE_COUNT = sizeof RECORD_TYPES / sizeof RECORD_TYPES[0];

constexpr bool record_types_distinct() {
  for (int i = 0; i < RECORD_TYPE_COUNT; i++) {
    for (int j = i + 1; j < RECORD_TYPE_COUNT; j++) {
      if (RECORD_TYPES[i].type == RECORD_TYPES[j].type) {
        return false;
      }
    }
  }
  return true;
}
static_assert(record_types_distinct(), "every record type has a code of its own");

// The name of a known record type, or 0 for any other value.
const char* record_type_name(uint16_t type);
// The type of a name in the table; false for a name that is none.
bool record_type_named(const char* name, uint16_t* type);

// --- The reserved field --------------------------------------------------
// Written as zero by the release's packer and never examined by its walk;
// since, by record type:
//   REC_FILE       FILE_MODE_GIVEN and the permission bits the installed
//                  file gets (less the umask); zero: the usual modes;
//                  FILE_KEEP: installed only where nothing stands at its
//                  name (a file a user may have changed, as a package's
//                  configuration), whatever the mode; an installer before
//                  it installs the file as any other
//   REC_DIRECTORY  DIRECTORY_MODE_GIVEN and the directory's mode bits
//                  (setgid and sticky among them), which it gets, less the
//                  umask, once the run's files are in place; zero: the
//                  usual modes; an installer before it gives the usual
//                  modes
//   REC_EXECUTE    EXECUTE_REQUIRED: the command must succeed;
//                  EXECUTE_BEFORE (with EXECUTE_REQUIRED): a check, run
//                  before anything is touched, whose failure ends the run
//                  with nothing changed; an installer before it runs the
//                  check in its place as a required command;
//                  EXECUTE_ARGUMENTS: the command takes the arguments the
//                  installer was given after "--"; where no command of
//                  the script is so marked, every command takes them
//   REC_CHECK      bits 32-47 of the count the check covers
//   REC_TEXT,      a text piece: which text (its kind) in the high byte,
//   REC_ATTRIBUTE  the piece's index (from 0) in the low byte
//   REC_TIME       zero, its one piece
//   REC_LICENSE    the piece's index (from 0), all 16 bits
// Every other type: zero.
const uint16_t FILE_MODE_GIVEN = 0x8000;
const uint16_t FILE_KEEP = 0x4000;
const uint16_t FILE_MODE_BITS = 0777;
const uint16_t DIRECTORY_MODE_GIVEN = 0x8000;
const uint16_t DIRECTORY_MODE_BITS = 07777;
const uint16_t EXECUTE_REQUIRED = 1;
const uint16_t EXECUTE_BEFORE = 2;
const uint16_t EXECUTE_ARGUMENTS = 4;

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

// A file record's permission bits, or -1 where it gives none.
int record_file_mode(const InstallRecord& record);
// A directory record's mode bits, or -1 where it gives none.
int record_directory_mode(const InstallRecord& record);
// Whether a file record is installed only where nothing stands at its name.
bool record_file_keep(const InstallRecord& record);
uint16_t file_mode_reserved(int mode);
// Whether an execute record's command must succeed.
bool record_execute_required(const InstallRecord& record);
// Whether an execute record's command takes the run's arguments.
bool record_execute_takes_arguments(const InstallRecord& record);
// Whether an execute record is a check, run before anything is touched.
bool record_execute_before(const InstallRecord& record);
// A text piece's kind and index.
int record_piece_kind(const InstallRecord& record);
int record_piece_index(const InstallRecord& record);
// The count a check record covers: its length field, unsigned, below the
// reserved field's 16 bits.
uint64_t record_check_covered(const InstallRecord& record);

void decode_record(const unsigned char raw[RECORD_SIZE], InstallRecord* record);

// Writes the record's fields into raw. The name is copied up to its NUL or
// 14 bytes, whichever comes first, and the rest of the field is NUL-padded.
void encode_record(const InstallRecord& record, unsigned char raw[RECORD_SIZE]);

uint32_t read_le32(const unsigned char* bytes);
void write_le32(uint32_t value, unsigned char* bytes);

// --- Text pieces ---------------------------------------------------------
// Records that carry a text in pieces, no data behind them (the product's
// texts, an entry's attributes):
//
//   type      the carrying record's type
//   reserved  the text's kind and the piece's index, as above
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

#endif  // INSTALLER_FORMAT_RECORD_H_
