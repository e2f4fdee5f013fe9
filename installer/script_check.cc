// The installer file check; see script_check.h.
#include "installer/script_check.h"

#include <string.h>

#include "installer/crc32c.h"

// Writes and reads the record that carries a script's checksum, and judges from it whether an
// installer file is whole. The judgement goes from cheap to costly: first the file's length
// against the end of the program image, then the trailer and the first record, and last a walk
// over the records. A check record fixes the expected length and has the walk compute a checksum;
// without one the walk only tests that the records fit together. The result collects the stored
// checksum before the walk compares it, and the verdict can then be turned into words.
static const char CHECK_MARK[8] = {'C', 'R', 'C', '3', '2', 'C', 0, 0};

void encode_check_record(uint32_t crc, uint32_t covered, unsigned char raw[RECORD_SIZE]) {
  InstallRecord record;
  memset(&record, 0, sizeof record);
  record.type = REC_CHECK;
  // A length above the signed range survives the round trip, as decoding casts it back: 3000000000
  // is held as -1294967296.
  record.length = static_cast<int32_t>(covered);
  encode_record(record, raw);
  // The mark and the checksum go straight into the raw bytes, so they must follow encode_record,
  // which would otherwise write over them.
  memcpy(raw + RECORD_NAME_OFFSET, CHECK_MARK, sizeof CHECK_MARK);
  write_le32(crc, raw + CHECK_CRC_OFFSET);
}

bool decode_check_record(const unsigned char raw[RECORD_SIZE], uint32_t* crc, uint32_t* covered,
                         bool* intact) {
  InstallRecord record;
  decode_record(raw, &record);
  bool typed = record.type == REC_CHECK;
  bool marked = memcmp(raw + RECORD_NAME_OFFSET, CHECK_MARK, sizeof CHECK_MARK) == 0;
  *crc = read_le32(raw + CHECK_CRC_OFFSET);
  *covered = static_cast<uint32_t>(record.length);
  *intact = typed && marked;
  // Either sign is enough to take it for a check record. If damage hits one of them, the script is
  // then told as changed and does not pass as one that never had a checksum. The outputs are set
  // even on false, when they mean nothing.
  return typed || marked;
}

// The walk proper, from start to the trailer at script_end: one pass over
// the bytes, taking each record header as it goes by. With a checksum to
// verify every byte is read; without one the reads jump from header to
// header, so that entry data is never read.
static void walk_records(const ScriptSource& source, uint64_t start, uint64_t script_end,
                         bool with_crc, ScriptCheck* result) {
  unsigned char header[RECORD_SIZE];
  // have counts the header bytes gathered so far, and next is where the next wanted byte stands;
  // both outlive a read, since a header may be split between two.
  int have = 0;
  uint64_t next = start;
  uint64_t at = start;
  uint32_t crc = 0;
  while (at < script_end) {
    if (!with_crc && have == 0 && next > at) {
      at = next;
      if (at >= script_end) {
        break;
      }
    }
    uint64_t left = script_end - at;
    int want = left < static_cast<uint64_t>(source.buffer_size) ? static_cast<int>(left)
                                                                : source.buffer_size;
    int got = source.read_at(source.context, at, source.buffer, want);
    // A short read is fine and the loop goes on from its end; nothing at all before the trailer is
    // an error.
    if (got <= 0) {
      result->verdict = SCRIPT_UNREADABLE;
      return;
    }
    uint64_t end = at + static_cast<uint64_t>(got);
    if (with_crc) {
      crc = crc32c_update(crc, source.buffer, static_cast<size_t>(got));
    }
    // If a block ends 10 bytes into a 26-byte header, 10 are taken now and 16 from the next block.
    // Entry data that reaches past the block leaves next beyond end, and the loop waits for it.
    while (next < end) {
      int take = RECORD_SIZE - have;
      if (end - next < static_cast<uint64_t>(take)) {
        take = static_cast<int>(end - next);
      }
      memcpy(header + have, source.buffer + (next - at), static_cast<size_t>(take));
      have += take;
      next += static_cast<uint64_t>(take);
      if (have == RECORD_SIZE) {
        have = 0;
        result->records++;
        InstallRecord record;
        decode_record(header, &record);
        // Records are handed out as they go by, before the verdict is known, so a receiver must
        // not act on them until it is.
        if (source.record_seen != 0) {
          source.record_seen(source.context, next - RECORD_SIZE, record);
        }
        if (record.type == REC_FILE && record.length > 0) {
          next += static_cast<uint64_t>(record.length);
        }
      }
    }
    at = end;
  }
  result->computed_crc = crc;
  // The last record and its data must end right at the trailer. With the trailer at 1000, a file
  // header at 950 with 30 bytes of data ends at 1006 and is malformed.
  bool well_formed = have == 0 && next == script_end;
  if (!with_crc) {
    result->verdict = well_formed ? SCRIPT_UNCHECKED : SCRIPT_MALFORMED;
  } else {
    // A script packed as it stands but broken in itself was never an
    // installer's; one whose bytes no longer match was damaged since.
    result->verdict = crc != result->stored_crc ? SCRIPT_CHANGED
                      : well_formed             ? SCRIPT_INTACT
                                                : SCRIPT_MALFORMED;
  }
}

void check_script(const ScriptSource& source, ScriptCheck* result) {
  memset(result, 0, sizeof *result);
  uint64_t image_end = source.image_end;
  uint64_t length = source.file_length;
  if (length == image_end) {
    result->verdict = SCRIPT_NO_SCRIPT;
    return;
  }
  // Past this test the trailer starts at or behind the image's end, so the subtractions below
  // cannot wrap.
  if (image_end == 0 || length < image_end + TRAILER_SIZE) {
    result->verdict = image_end == 0 ? SCRIPT_MALFORMED : SCRIPT_CUT_SHORT;
    return;
  }
  uint64_t script_end = length - TRAILER_SIZE;
  unsigned char trailer[TRAILER_SIZE];
  if (source.read_at(source.context, script_end, trailer, TRAILER_SIZE) != TRAILER_SIZE) {
    result->verdict = SCRIPT_UNREADABLE;
    return;
  }
  // Only noted here: a file with a check record is judged by its length first, so that one cut
  // short is told as such and not as changed.
  bool trailer_right = read_le32(trailer) == image_end;

  unsigned char first[RECORD_SIZE];
  uint32_t covered = 0;
  bool intact = false;
  if (script_end - image_end >= RECORD_SIZE) {
    if (source.read_at(source.context, image_end, first, RECORD_SIZE) != RECORD_SIZE) {
      result->verdict = SCRIPT_UNREADABLE;
      return;
    }
    result->has_check_record = decode_check_record(first, &result->stored_crc, &covered, &intact);
  }
  if (!result->has_check_record) {
    if (!trailer_right) {
      result->verdict = SCRIPT_MALFORMED;
      return;
    }
    walk_records(source, image_end, script_end, false, result);
    return;
  }
  // An image of 1000, 500 bytes covered and a trailer of 4 make 1000 + 26 + 500 + 4 = 1530: a file
  // of 1400 is cut short, one of 1600 changed.
  uint64_t packed_length = image_end + RECORD_SIZE + covered + TRAILER_SIZE;
  if (length != packed_length) {
    result->verdict = length < packed_length ? SCRIPT_CUT_SHORT : SCRIPT_CHANGED;
    return;
  }
  if (!trailer_right || !intact) {
    result->verdict = SCRIPT_CHANGED;
    return;
  }
  // The walk starts behind the check record, which its checksum does not cover, so that record is
  // counted and handed out here.
  result->records = 1;
  if (source.record_seen != 0) {
    InstallRecord record;
    decode_record(first, &record);
    source.record_seen(source.context, image_end, record);
  }
  walk_records(source, image_end + RECORD_SIZE, script_end, true, result);
}

const char* script_verdict_text(ScriptVerdict verdict) {
  switch (verdict) {
    case SCRIPT_INTACT:
    case SCRIPT_UNCHECKED:
      return "";
    case SCRIPT_NO_SCRIPT:
      return "it is not an installer: it carries no install script";
    case SCRIPT_CUT_SHORT:
      return "it is cut short (an incomplete download or copy)";
    case SCRIPT_CHANGED:
      return "it was changed after it was packed (a damaged copy)";
    case SCRIPT_MALFORMED:
      return "it is not an installer, or it is damaged";
    case SCRIPT_UNREADABLE:
      return "it cannot be read";
  }
  return "it is damaged";
}
