// The installer file check; see script_check.h.
#include "installer/format/script_check.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "installer/format/crc32c.h"
#include "installer/format/script_walk.h"
#include "platform/processors.h"

static const char CHECK_MARK[8] = {'C', 'R', 'C', '3', '2', 'C', 0, 0};

void encode_check_record(uint32_t crc, uint64_t covered, unsigned char raw[RECORD_SIZE]) {
  InstallRecord record;
  memset(&record, 0, sizeof record);
  record.type = REC_CHECK;
  record.reserved = static_cast<uint16_t>(covered >> 32);
  record.length = static_cast<int32_t>(static_cast<uint32_t>(covered));
  encode_record(record, raw);
  memcpy(raw + RECORD_NAME_OFFSET, CHECK_MARK, sizeof CHECK_MARK);
  write_le32(crc, raw + CHECK_CRC_OFFSET);
}

bool decode_check_record(const unsigned char raw[RECORD_SIZE], uint32_t* crc, uint64_t* covered,
                         bool* intact) {
  InstallRecord record;
  decode_record(raw, &record);
  bool typed = record.type == REC_CHECK;
  bool marked = memcmp(raw + RECORD_NAME_OFFSET, CHECK_MARK, sizeof CHECK_MARK) == 0;
  *crc = read_le32(raw + CHECK_CRC_OFFSET);
  *covered = record_check_covered(record);
  // The rest of the record (the name field's last two bytes, the time and
  // date fields) is written as zeros: a byte changed there is a change too.
  bool rest_zero = true;
  for (int at = CHECK_CRC_OFFSET + 4; at < RECORD_LENGTH_OFFSET; at++) {
    rest_zero = rest_zero && raw[at] == 0;
  }
  *intact = typed && marked && rest_zero;
  return typed || marked;
}

// The walk over the bytes from where it stands to the trailer, in one
// pass, taking each record header as it goes by. With with_crc every byte
// is read and *crc set to their CRC-32C; without, the reads jump from
// header to header, so that entry data is never read. False when a read
// fails, the verdict then set (cut short for one that found the file
// ended, unreadable for an error); *well_formed tells whether the walk
// ended well.
static bool walk_records(const ScriptSource& source, ScriptWalk* walk_begun, bool with_crc,
                         uint32_t* crc, bool* well_formed, ScriptCheck* result) {
  ScriptWalk& walk = *walk_begun;
  uint64_t script_end = walk.script_end;
  unsigned char header[RECORD_SIZE];
  int have = 0;
  uint64_t at = walk.next;
  uint32_t sum = 0;
  while (at < script_end) {
    if (!with_crc && have == 0 && walk.next > at) {
      at = walk.next;
      if (at >= script_end) {
        break;
      }
    }
    uint64_t left = script_end - at;
    int want = left < static_cast<uint64_t>(source.buffer_size) ? static_cast<int>(left)
                                                                : source.buffer_size;
    const unsigned char* bytes = source.view_at != 0 ? source.view_at(source.context, at, want) : 0;
    int got = bytes != 0 ? want : source.read_at(source.context, at, source.buffer, want);
    if (got <= 0) {
      result->verdict = got == 0 ? SCRIPT_CUT_SHORT : SCRIPT_UNREADABLE;
      return false;
    }
    bytes = bytes != 0 ? bytes : source.buffer;
    uint64_t end = at + static_cast<uint64_t>(got);
    if (with_crc) {
      sum = crc32c_update(sum, bytes, static_cast<size_t>(got));
    }
    // The header being gathered starts at walk.next - have.
    while (walk.next + static_cast<uint64_t>(have) < end) {
      uint64_t from = walk.next + static_cast<uint64_t>(have);
      int take = RECORD_SIZE - have;
      if (end - from < static_cast<uint64_t>(take)) {
        take = static_cast<int>(end - from);
      }
      memcpy(header + have, bytes + (from - at), static_cast<size_t>(take));
      have += take;
      if (have == RECORD_SIZE) {
        have = 0;
        uint64_t offset = walk.next;
        InstallRecord record;
        ScriptEntry entry;
        bool made = take_script_record(&walk, header, &record, &entry);
        if (source.record_seen != 0) {
          source.record_seen(source.context, offset, record, made ? &entry : 0);
        }
      }
    }
    at = end;
  }
  result->records = walk.records;
  result->encoded_files = walk.encoded_files;
  result->decoding_memory = LONG_PREFIXES_HELD * walk.long_prefix_memory;
  if (crc != 0) {
    *crc = sum;
  }
  *well_formed = have == 0 && script_walk_well_formed(walk);
  return true;
}

// A large script is checksummed in parts, each read and summed on a thread
// of its own, while the headers are walked on the calling one; the parts'
// sums are then combined. Parts are never smaller than PART_SIZE_MIN, and
// there are never more than PARTS_MAX or processors to run them.
static const uint64_t PART_SIZE_MIN = 8 << 20;
static const int PARTS_MAX = 4;
static const int PART_BUFFER_SIZE = 64 * 1024;
static unsigned char part_buffers[PARTS_MAX][PART_BUFFER_SIZE];

struct Part {
  const ScriptSource* source;
  uint64_t from;
  uint64_t to;
  unsigned char* buffer;
  uint32_t crc;
  bool readable;
  bool ended_early;  // a read found the file ended
};

static void* checksum_part(void* argument) {
  Part* part = static_cast<Part*>(argument);
  uint32_t crc = 0;
  for (uint64_t at = part->from; at < part->to;) {
    uint64_t left = part->to - at;
    int want = left < PART_BUFFER_SIZE ? static_cast<int>(left) : PART_BUFFER_SIZE;
    const ScriptSource& source = *part->source;
    const unsigned char* bytes = source.view_at != 0 ? source.view_at(source.context, at, want) : 0;
    int got = bytes != 0 ? want : source.read_at(source.context, at, part->buffer, want);
    if (got <= 0) {
      part->readable = false;
      part->ended_early = got == 0;
      return 0;
    }
    crc = crc32c_update(crc, bytes != 0 ? bytes : part->buffer, static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  part->crc = crc;
  part->readable = true;
  return 0;
}

static int part_count(uint64_t length) {
  int processors = usable_processors();
  uint64_t parts = length / PART_SIZE_MIN;
  if (parts > static_cast<uint64_t>(PARTS_MAX)) {
    parts = PARTS_MAX;
  }
  if (parts > static_cast<uint64_t>(processors)) {
    parts = static_cast<uint64_t>(processors);
  }
  return static_cast<int>(parts);
}

// Walks the headers from where the walk stands and checksums everything to
// the trailer; false when a read fails, the verdict set as walk_records
// sets it.
static bool walk_and_checksum(const ScriptSource& source, ScriptWalk* walk, uint32_t* crc,
                              bool* well_formed, ScriptCheck* result) {
  uint64_t start = walk->next;
  uint64_t script_end = walk->script_end;
  int parts = part_count(script_end - start);
  if (parts < 2) {
    return walk_records(source, walk, true, crc, well_formed, result);
  }
  Part part[PARTS_MAX];
  pthread_t thread[PARTS_MAX];
  bool started[PARTS_MAX];
  uint64_t size = (script_end - start) / static_cast<uint64_t>(parts);
  for (int i = 0; i < parts; i++) {
    part[i].source = &source;
    part[i].from = start + size * static_cast<uint64_t>(i);
    part[i].to = i + 1 == parts ? script_end : part[i].from + size;
    part[i].buffer = part_buffers[i];
    part[i].ended_early = false;
    started[i] = pthread_create(&thread[i], 0, checksum_part, &part[i]) == 0;
  }
  bool walked = walk_records(source, walk, false, 0, well_formed, result);
  bool readable = walked;
  uint32_t sum = 0;
  for (int i = 0; i < parts; i++) {
    if (started[i]) {
      pthread_join(thread[i], 0);
    } else {
      checksum_part(&part[i]);
    }
    if (walked && !part[i].readable) {
      result->verdict = part[i].ended_early ? SCRIPT_CUT_SHORT : SCRIPT_UNREADABLE;
    }
    readable = readable && part[i].readable;
    sum = i == 0 ? part[i].crc : crc32c_combine(sum, part[i].crc, part[i].to - part[i].from);
  }
  *crc = sum;
  return readable;
}

void check_script(const ScriptSource& source, ScriptCheck* result) {
  memset(result, 0, sizeof *result);
  result->image_end = source.image_end;
  uint64_t image_end = source.image_end;
  uint64_t length = source.file_length;
  if (length == image_end) {
    result->verdict = SCRIPT_NO_SCRIPT;
    return;
  }
  if (image_end == 0 || length < image_end + TRAILER_SIZE) {
    result->verdict = image_end == 0 ? SCRIPT_MALFORMED : SCRIPT_CUT_SHORT;
    return;
  }
  uint64_t script_end = length - TRAILER_SIZE;
  // A read that ends early (no error) finds the file shorter than it was
  // when its length was taken: cut short meanwhile.
  unsigned char trailer[TRAILER_SIZE];
  int got = source.read_at(source.context, script_end, trailer, TRAILER_SIZE);
  if (got != TRAILER_SIZE) {
    result->verdict = got >= 0 ? SCRIPT_CUT_SHORT : SCRIPT_UNREADABLE;
    return;
  }
  bool trailer_right = read_le32(trailer) == image_end;

  unsigned char first[RECORD_SIZE];
  uint64_t covered = 0;
  bool intact = false;
  if (script_end - image_end >= RECORD_SIZE) {
    got = source.read_at(source.context, image_end, first, RECORD_SIZE);
    if (got != RECORD_SIZE) {
      result->verdict = got >= 0 ? SCRIPT_CUT_SHORT : SCRIPT_UNREADABLE;
      return;
    }
    result->has_check_record = decode_check_record(first, &result->stored_crc, &covered, &intact);
  }
  if (!result->has_check_record) {
    if (!trailer_right) {
      result->verdict = SCRIPT_MALFORMED;
      return;
    }
    bool well_formed = false;
    ScriptWalk walk;
    begin_script_walk(&walk, image_end, script_end);
    if (!walk_records(source, &walk, false, 0, &well_formed, result)) {
      return;
    }
    result->verdict = well_formed ? SCRIPT_UNCHECKED : SCRIPT_MALFORMED;
    return;
  }
  uint64_t packed_length = image_end + RECORD_SIZE + covered + TRAILER_SIZE;
  if (length != packed_length) {
    result->verdict = length < packed_length ? SCRIPT_CUT_SHORT : SCRIPT_CHANGED;
    return;
  }
  if (!trailer_right || !intact) {
    result->verdict = SCRIPT_CHANGED;
    return;
  }
  // The check record is the walk's first, as it is the installation's.
  ScriptWalk walk;
  begin_script_walk(&walk, image_end, script_end);
  InstallRecord record;
  ScriptEntry entry;
  take_script_record(&walk, first, &record, &entry);
  if (source.record_seen != 0) {
    source.record_seen(source.context, image_end, record, &entry);
  }
  uint32_t crc = 0;
  bool well_formed = false;
  if (!walk_and_checksum(source, &walk, &crc, &well_formed, result)) {
    return;
  }
  result->computed_crc = crc;
  // A script packed as it stands but broken in itself was never an
  // installer's; one whose bytes no longer match was damaged since.
  result->verdict = crc != result->stored_crc ? SCRIPT_CHANGED
                    : well_formed             ? SCRIPT_INTACT
                                              : SCRIPT_MALFORMED;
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
