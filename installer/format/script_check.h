// The check an installer file must pass before anything is run: its script
// starts right behind the program image, the walk (script_walk.h) ends
// exactly at the trailer with no record cut and no entry damaged, and,
// when the script opens with a check record, every byte behind that record
// matches its CRC-32C. Shared by the installer (on its own file) and the
// packing tool (--list, --verify).
//
// The check record is a record of a type the installer's walk does not act
// on, so a reader that does not know it passes over it as 26 bytes:
//
//   type      REC_CHECK
//   name      "CRC32C", NUL, NUL, the CRC-32C as 4 bytes, NUL, NUL
//   time, date  zero (a check record with anything else there is changed)
//   length    how many bytes it covers: the rest of the script, up to the
//             trailer; the low 32 bits of the count
//   reserved  the count's next 16 bits (0 below 4 GiB, as every packer
//             before wrote it)
#ifndef INSTALLER_FORMAT_SCRIPT_CHECK_H_
#define INSTALLER_FORMAT_SCRIPT_CHECK_H_

#include <stddef.h>
#include <stdint.h>

#include "installer/format/entry_attributes.h"
#include "installer/format/record.h"

const int CHECK_CRC_OFFSET = RECORD_NAME_OFFSET + 8;

// The most a check record can cover.
const uint64_t CHECK_COVERED_MAX = (uint64_t(1) << 48) - 1;

void encode_check_record(uint32_t crc, uint64_t covered, unsigned char raw[RECORD_SIZE]);

// True when raw is a check record: its type or its name field says so (a
// damaged check record is still known as one by the other). The CRC and
// the count it covers are then set; *intact tells whether both marks hold
// and every other byte is as written.
bool decode_check_record(const unsigned char raw[RECORD_SIZE], uint32_t* crc, uint64_t* covered,
                         bool* intact);

enum ScriptVerdict {
  SCRIPT_INTACT,      // checked: structure and checksum hold
  SCRIPT_UNCHECKED,   // well-formed, with no check record to verify
  SCRIPT_NO_SCRIPT,   // nothing behind the program image
  SCRIPT_CUT_SHORT,   // shorter than its check record says
  SCRIPT_CHANGED,     // its bytes differ from those packed
  SCRIPT_MALFORMED,   // the walk does not end at the trailer, or an entry is damaged
  SCRIPT_UNREADABLE,  // a read failed
};

// Reads count bytes at offset; the number obtained, or -1.
typedef int (*ReadAt)(void* context, uint64_t offset, void* buffer, int count);
// The count bytes at offset where they already stand in memory (a mapped
// file), so that the checksum copies nothing; null where they do not.
typedef const unsigned char* (*ViewAt)(void* context, uint64_t offset, int count);
// Told of each record header the walk passes, with its offset, and of the
// entry it makes (null for an attribute record, gathered for the next).
typedef void (*RecordSeen)(void* context, uint64_t offset, const InstallRecord& record,
                           const ScriptEntry* entry);

struct ScriptSource {
  uint64_t image_end;  // the script must start here
  uint64_t file_length;
  ReadAt read_at;
  // May be null: the checksum then reads everything through read_at.
  ViewAt view_at;
  void* context;
  // May be null.
  RecordSeen record_seen;
  // Where the walk reads, at least RECORD_SIZE bytes; larger is faster.
  unsigned char* buffer;
  int buffer_size;
};

struct ScriptCheck {
  ScriptVerdict verdict;
  bool has_check_record;
  uint64_t image_end;  // where the program image ends, the script starts
  uint32_t records;    // record headers walked, the check record included
  // Files whose data is compressed: only a stub that decodes installs them.
  uint32_t encoded_files;
  // What decoding after long prefixes takes at most: LONG_PREFIXES_HELD
  // of the largest (0: none).
  int64_t decoding_memory;
  uint32_t stored_crc;
  uint32_t computed_crc;
};

void check_script(const ScriptSource& source, ScriptCheck* result);

// What is wrong, in words for the person who runs the file; "" for a file
// that passes.
const char* script_verdict_text(ScriptVerdict verdict);

#endif  // INSTALLER_FORMAT_SCRIPT_CHECK_H_
