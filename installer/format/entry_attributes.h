// What an entry's own 26 bytes cannot hold, carried in records in front of
// it: a long name or path, a command line, a link's target, a length past
// 2 GiB. An installer that does not know these records passes over them
// (text pieces, no data behind them) and acts on the entry's own record as
// it stands; so a packer leaves the name field of an entry with a long
// name empty, and writes "exit 1" for a long command, which fails where it
// cannot run as written.
//
//   REC_ATTRIBUTE  text pieces (record.h) of one attribute of the entry
//                  that follows: the kind ATTRIBUTE_NAME (the name field's
//                  text in full: a path, "/" between its components, or a
//                  command line), ATTRIBUTE_LINK_TARGET (a link's target,
//                  any text), ATTRIBUTE_LENGTH (the entry's data length in
//                  decimal; its length field then holds -1),
//                  ATTRIBUTE_ENCODING (how a file's data is stored:
//                  "zstd N", independent zstd frames that decode to its N
//                  bytes; "zstd N +G", one frame that decodes to G bytes,
//                  its own N and then those of the small files after it
//                  that say "zstd N =" and have no data of their own; its
//                  length field then holds -1 too, so that an installer
//                  that cannot decode refuses the whole file rather than
//                  write a file's stored bytes), ATTRIBUTE_REUSE ("O S":
//                  the file's stored bytes are the S bytes at offset O of
//                  the script, from its first byte, an earlier file's;
//                  it has none of its own), ATTRIBUTE_PREFIX ("O S L": an
//                  encoded file's frames, not a group's, each decode with
//                  the L bytes, at most ENCODED_LONG_PREFIX_MAX, of an
//                  earlier file in front of them as if they had come
//                  first; those are that file's S stored bytes at offset O
//                  of the script, zstd frames of no prefix of their own
//                  when S is less than L, else the bytes themselves; or
//                  "O S L O2 S2 L2": those frames decode in their turn
//                  after the L2 bytes stored as S2 at O2, an earlier
//                  file's with no prefix of its own; a prefix longer than
//                  ENCODED_PREFIX_MAX or with one of its own, a long one,
//                  is refused by installers from before long prefixes),
//                  ATTRIBUTE_EXTENTS ("SIZE O1 L1 O2 L2 ...": a sparse
//                  file of SIZE bytes whose data are the Ln bytes at each
//                  offset On, in order and apart, and the rest holes; its
//                  stored bytes, or what they decode to, are those data
//                  one after the other, and an installer that does not
//                  know the attribute refuses the script rather than write
//                  them as the file). Each at most once, its pieces in
//                  order. Every other record ends the
//                  attributes and takes them: a text or check record
//                  between them and their entry discards them.
//   REC_TIME       one piece: the exact modification time of the file,
//                  link, directory or stamp that follows, in UTC,
//                  "SECONDS.NANOSECONDS" (seconds since 1970, "-" before
//                  an earlier time; nine digits of nanoseconds); it wins
//                  over the entry's DOS stamp. It stands before the
//                  entry's attributes, so that an installer that does not
//                  know it takes it for an entry of its own, with nothing
//                  to take from in front of it, and passes over it; one
//                  after an attribute, or twice, damages the entry.
//   The values' texts have a writer beside each parser below
//   (format_... / parse_...), so that the packer writes exactly what the
//   walks read.
#ifndef INSTALLER_FORMAT_ENTRY_ATTRIBUTES_H_
#define INSTALLER_FORMAT_ENTRY_ATTRIBUTES_H_

#include <stddef.h>
#include <stdint.h>

#include "installer/format/record.h"
#include "platform/decoding.h"

enum EntryAttributeKind {
  ATTRIBUTE_NAME = 1,
  ATTRIBUTE_LINK_TARGET = 2,
  ATTRIBUTE_LENGTH = 3,
  ATTRIBUTE_ENCODING = 4,
  ATTRIBUTE_REUSE = 5,
  ATTRIBUTE_PREFIX = 6,
  ATTRIBUTE_EXTENTS = 7,
};

// The one encoding: zstd frames, each of at most ENCODED_FRAME_SIZE bytes
// of content and a window no larger, so that decoding needs little memory.
const char ENCODING_ZSTD[] = "zstd";
const int ENCODED_FRAME_SIZE = 4 << 20;
const int ENCODED_WINDOW_LOG_MAX = 22;
// An earlier file whose bytes a file's frames may refer to: one frame's
// worth, or, for a release packed for size, a long one of up to 128 MiB,
// a whole earlier program a later one shares most of its bytes with. A
// frame after a prefix has a window that covers the prefix and the frame
// together, and no larger (encoded_prefix_window_log).
const int ENCODED_PREFIX_MAX = ENCODED_FRAME_SIZE;
const int ENCODED_LONG_PREFIX_MAX = 128 << 20;
// An installer holds at most this many long prefixes at once, each for
// every frame decoded after it meanwhile, so that what a release's long
// prefixes take can be told before it runs.
const int LONG_PREFIXES_HELD = 2;

// A path or a link's target: at most 4,095 bytes (a Linux path), a
// component at most 255.
const int LONG_TEXT_MAX_LENGTH = 4095;
const int LONG_COMPONENT_MAX_LENGTH = 255;
const int LONG_TEXT_PIECES_MAX = (LONG_TEXT_MAX_LENGTH + TEXT_PIECE_SIZE - 1) / TEXT_PIECE_SIZE;
// What a long command stands for in its name field.
const char LONG_COMMAND_STAND_IN[] = "exit 1";

// The values of ATTRIBUTE_ENCODING, ATTRIBUTE_REUSE and ATTRIBUTE_PREFIX.
struct EntryEncoding {
  int64_t decoded_length;  // N
  int64_t group_length;    // G of a group's leader, else 0
  bool in_group;           // "=": a group's member
};
struct StoredBytes {
  int64_t offset;  // O, from the script's first byte
  int64_t size;    // S
};
struct EntryPrefix {
  StoredBytes stored;
  int64_t length;  // L
  // What the prefix's own frames decode after (inner_length 0: none).
  StoredBytes inner;
  int64_t inner_length;  // L2
};

// Room for each value's text, its NUL included; a longer text is damaged.
const int LENGTH_TEXT_SIZE = 24;
const int ENCODING_TEXT_SIZE = 48;
const int REUSE_TEXT_SIZE = 48;
const int PREFIX_TEXT_SIZE = 128;
const int EXACT_TIME_TEXT_SIZE = TEXT_PIECE_SIZE + 1;

// A length in decimal, at most 2^63 - 1.
bool parse_length_text(const char* text, int64_t* length);
void format_length_text(int64_t length, char out[LENGTH_TEXT_SIZE]);
// "zstd N", "zstd N +G" (G at least N) or "zstd N =".
bool parse_encoding(const char* text, EntryEncoding* encoding);
void format_encoding(const EntryEncoding& encoding, char out[ENCODING_TEXT_SIZE]);
// "O S".
bool parse_reuse(const char* text, StoredBytes* reused);
void format_reuse(const StoredBytes& reused, char out[REUSE_TEXT_SIZE]);
// "O S L", S and L at least 1, S at most L, L at most
// ENCODED_LONG_PREFIX_MAX; or "O S L O2 S2 L2", S then less than L, S2 and
// L2 as S and L.
bool parse_prefix(const char* text, EntryPrefix* prefix);
void format_prefix(const EntryPrefix& prefix, char out[PREFIX_TEXT_SIZE]);
// Whether a prefix of length bytes, with one of inner_length bytes of its
// own (0: none), is a long one, which installers hold LONG_PREFIXES_HELD
// of at most.
inline bool is_long_prefix(int64_t length, int64_t inner_length) {
  return length > ENCODED_PREFIX_MAX || inner_length > 0;
}
// What loading a prefix takes at most: its decoded bytes, its stored ones
// while they are decoded, and likewise its own prefix's.
inline int64_t prefix_memory(int64_t length, int64_t size, int64_t inner_length,
                             int64_t inner_size) {
  return length + (size < length ? size : 0) + inner_length +
         (inner_size < inner_length ? inner_size : 0);
}
// The window log of a frame that decodes after a prefix of length bytes:
// the least that covers the prefix and a whole frame, and at least that of
// a prefix of a frame's worth (23), which every frame after a prefix had
// before long prefixes.
int encoded_prefix_window_log(int64_t length);
// "SIZE O1 L1 ...": whether there are at most SPARSE_EXTENTS_MAX extents,
// in order, apart, each of at least a byte, within SIZE, holding
// data_length bytes in all; the layout set where it is not null (and its
// size either way).
bool parse_extents(const char* text, int64_t data_length, int64_t* size, SparseLayout* layout);
void format_extents(const SparseLayout& layout, char out[LONG_TEXT_MAX_LENGTH + 1]);

// "SECONDS.NANOSECONDS", nanoseconds below 10^9 in nine digits.
struct ExactTime {
  int64_t seconds;
  int32_t nanoseconds;
};
bool parse_exact_time(const char* text, ExactTime* time);
void format_exact_time(const ExactTime& time, char out[EXACT_TIME_TEXT_SIZE]);

// An entry as the walk (script_walk.h) makes it: its own record with what
// the attributes in front of it carry, and where it and its data lie.
// name and link_target point into the EntryAttributes that made it (or
// into record) and hold until its next record is taken.
struct ScriptEntry {
  InstallRecord record;
  const char* name;         // the carried name, else the name field
  const char* link_target;  // "" when none is carried
  int64_t length;           // the carried length, else the length field
  bool encoded;             // the data is zstd frames
  int64_t decoded_length;   // what they decode to, the file's length
  int64_t group_length;     // a group's leader: what its frame decodes to
  bool in_group;            // a group's member: its bytes come from there
  // Its stored bytes are an earlier file's: reused_size bytes at
  // reused_offset of the script (-1: its own, behind its record).
  int64_t reused_offset;
  int64_t reused_size;
  // The earlier file's bytes its frames decode with: prefix_length bytes
  // (0: none) stored as prefix_size bytes at prefix_offset of the script.
  int64_t prefix_offset;
  int64_t prefix_size;
  int64_t prefix_length;
  // What the prefix's own frames decode with, likewise (0: none).
  int64_t prefix_inner_offset;
  int64_t prefix_inner_size;
  int64_t prefix_inner_length;
  bool long_name;  // the name was carried
  // A sparse file's data extents ("": none, the data are the whole file)
  // and its size, holes included.
  const char* extents;
  int64_t file_size;
  // The exact modification time carried in front of it, which wins over
  // the record's DOS stamp.
  bool exact_time;
  ExactTime time;
  // An attribute's pieces out of order or too long, a value that does not
  // parse or fit its record, or (told by the walk) data placed where no
  // packer puts it. A script with a damaged entry is refused whole.
  bool damaged;
  // Set by the walk: where its record stands in the file, and the extent
  // of the data behind it (entry_data_length bytes from data_offset).
  uint64_t offset;
  uint64_t data_offset;
  uint64_t data_length;
};

// The attributes gathered for the entry to come.
struct EntryAttributes {
  char name[LONG_TEXT_MAX_LENGTH + 1];
  char link_target[LONG_TEXT_MAX_LENGTH + 1];
  char length[LENGTH_TEXT_SIZE];
  char encoding[ENCODING_TEXT_SIZE];
  char reuse[REUSE_TEXT_SIZE];
  char prefix[PREFIX_TEXT_SIZE];
  char time[EXACT_TIME_TEXT_SIZE];
  char extents[LONG_TEXT_MAX_LENGTH + 1];
  bool has_name;
  bool has_link_target;
  bool has_length;
  bool has_encoding;
  bool has_reuse;
  bool has_prefix;
  bool has_time;
  bool has_extents;
  bool damaged;
};

void clear_entry_attributes(EntryAttributes* attributes);

// Takes record into the attributes or, for any other record, makes entry
// of it with the attributes gathered and clears them for the next. True
// when entry was made, false for an attribute or time record (taken).
bool take_entry_record(const InstallRecord& record, EntryAttributes* attributes,
                       ScriptEntry* entry);

// The records of one attribute, at most LONG_TEXT_PIECES_MAX; returns how
// many.
int encode_entry_attribute(int kind, const char* text, size_t length, InstallRecord* records);

// The data behind an entry's record that a walk passes over: the carried
// length of a file, else its length field; nothing for a negative one or
// any other record.
uint64_t entry_data_length(const ScriptEntry& entry);

#endif  // INSTALLER_FORMAT_ENTRY_ATTRIBUTES_H_
