// An entry's attributes carried in front of it; see entry_attributes.h.
#include "installer/format/entry_attributes.h"

#include <stdio.h>
#include <string.h>

// Gathers the attribute and time records in front of an entry and folds them into the ScriptEntry
// made from the next record of another type. The state between calls is one EntryAttributes,
// cleared before the first record; take_entry_record then gets the records in script order, and
// joins text pieces through slot_of and take_piece until an entry comes. Only then are the
// gathered values parsed and checked against one another and against the entry's type. Damage sets
// a flag that the next entry made carries, and the walk goes on. The format_ writers produce the
// texts that the parse_ functions read.
void clear_entry_attributes(EntryAttributes* attributes) {
  attributes->name[0] = '\0';
  attributes->link_target[0] = '\0';
  attributes->length[0] = '\0';
  attributes->encoding[0] = '\0';
  attributes->has_name = false;
  attributes->has_link_target = false;
  attributes->has_length = false;
  attributes->reuse[0] = '\0';
  attributes->has_encoding = false;
  attributes->has_reuse = false;
  attributes->prefix[0] = '\0';
  attributes->has_prefix = false;
  attributes->time[0] = '\0';
  attributes->has_time = false;
  attributes->extents[0] = '\0';
  attributes->has_extents = false;
  attributes->damaged = false;
}

// Adds a piece to one attribute's text: the first piece starts it, each
// later one must follow the text so far, which must have filled every
// piece before it. A piece that does not damages the entry.
static void take_piece(const InstallRecord& record, char* text, size_t size, bool* has,
                       bool* damaged) {
  int index = record_piece_index(record);
  size_t at = static_cast<size_t>(index) * TEXT_PIECE_SIZE;
  // With pieces of 22 bytes, piece 2 is taken only when the text is 44 bytes long, so a gap, a
  // swap or a short piece in the middle shows as a wrong length. *has is tested before strlen
  // because the buffer may still hold the text of an earlier entry.
  if ((index == 0 && *has) || (index > 0 && (!*has || strlen(text) != at))) {
    *damaged = true;
    return;
  }
  char piece[TEXT_PIECE_SIZE + 1];
  text_piece(record, piece);
  size_t length = strlen(piece);
  // Equality is refused too, since the NUL needs a byte: in a room of 4,096, piece 186 starts at
  // 4,092 and may bring 3 bytes but not 4.
  if (at + length >= size) {
    *damaged = true;
    return;
  }
  // The copy takes the NUL along, which keeps the text terminated after every piece and lets
  // strlen above measure it.
  memcpy(text + at, piece, length + 1);
  *has = true;
}

bool parse_length_text(const char* text, int64_t* length) {
  // Nineteen digits stay below 10^19, which a uint64_t holds, so the loop cannot wrap round; the
  // comparison with INT64_MAX then refuses 9223372036854775808 and up. Leading zeros count towards
  // the nineteen. *length is written only on success, so a caller's default survives a bad text.
  if (text[0] == '\0' || strlen(text) > 19) {
    return false;
  }
  uint64_t value = 0;
  for (const char* at = text; *at != '\0'; at++) {
    if (*at < '0' || *at > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(*at - '0');
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  *length = static_cast<int64_t>(value);
  return true;
}

// The room holds any int64_t, but a negative one gets a sign that parse_length_text refuses.
void format_length_text(int64_t length, char out[LENGTH_TEXT_SIZE]) {
  snprintf(out, LENGTH_TEXT_SIZE, "%lld", static_cast<long long>(length));
}

// Numbers in decimal, one space between them, as many as count, all of
// the text; false when the text is not that.
static bool parse_numbers(const char* text, int count, int64_t* numbers) {
  char words[PREFIX_TEXT_SIZE];
  if (strlen(text) >= sizeof words) {
    return false;
  }
  // Cut up in a copy, because the caller's text has to stay whole: parse_prefix reads the same
  // text a second time when it does not hold three numbers.
  strcpy(words, text);
  char* word = words;
  for (int i = 0; i < count; i++) {
    char* next = strchr(word, ' ');
    // A blank must follow each number but the last, and none the last. For a count of 2, "12"
    // fails at the first number and "1 2 3" at the second; two blanks in a row leave an empty
    // word, which parse_length_text refuses.
    if ((next == 0) != (i == count - 1)) {
      return false;
    }
    if (next != 0) {
      *next++ = '\0';
    }
    if (!parse_length_text(word, &numbers[i])) {
      return false;
    }
    word = next;
  }
  return true;
}

bool parse_encoding(const char* text, EntryEncoding* encoding) {
  size_t codec = sizeof ENCODING_ZSTD - 1;
  // The blank is part of the match, so a longer codec name that merely begins with "zstd" is
  // refused.
  if (strncmp(text, ENCODING_ZSTD, codec) != 0 || text[codec] != ' ') {
    return false;
  }
  char words[ENCODING_TEXT_SIZE];
  if (strlen(text + codec + 1) >= sizeof words) {
    return false;
  }
  strcpy(words, text + codec + 1);
  encoding->group_length = 0;
  encoding->in_group = false;
  char* group = strchr(words, ' ');
  if (group != 0) {
    *group++ = '\0';
    encoding->in_group = strcmp(group, "=") == 0;
    // "+0" is refused because a group_length of 0 means that the file leads no group. Anything
    // behind the number, as in "+30 4", fails in parse_length_text.
    if (!encoding->in_group &&
        (group[0] != '+' || !parse_length_text(group + 1, &encoding->group_length) ||
         encoding->group_length == 0)) {
      return false;
    }
  }
  // A leader's frame holds its own bytes first, so G is at least N: "zstd 5 +3" fails here, "zstd
  // 5 +5" passes.
  return parse_length_text(words, &encoding->decoded_length) &&
         (encoding->group_length == 0 || encoding->group_length >= encoding->decoded_length);
}

void format_encoding(const EntryEncoding& encoding, char out[ENCODING_TEXT_SIZE]) {
  int used = snprintf(out, ENCODING_TEXT_SIZE, "%s %lld", ENCODING_ZSTD,
                      static_cast<long long>(encoding.decoded_length));
  // in_group is looked at first, so a group_length set beside it is not written.
  if (encoding.in_group) {
    snprintf(out + used, static_cast<size_t>(ENCODING_TEXT_SIZE - used), " =");
  } else if (encoding.group_length > 0) {
    snprintf(out + used, static_cast<size_t>(ENCODING_TEXT_SIZE - used), " +%lld",
             static_cast<long long>(encoding.group_length));
  }
}

// Only the form is checked: a size of 0 passes, and whether the bytes lie within the script is not
// known here.
bool parse_reuse(const char* text, StoredBytes* reused) {
  int64_t numbers[2];
  if (!parse_numbers(text, 2, numbers)) {
    return false;
  }
  reused->offset = numbers[0];
  reused->size = numbers[1];
  return true;
}

void format_reuse(const StoredBytes& reused, char out[REUSE_TEXT_SIZE]) {
  snprintf(out, REUSE_TEXT_SIZE, "%lld %lld", static_cast<long long>(reused.offset),
           static_cast<long long>(reused.size));
}

// "O S L": S and L at least 1, S at most L, L at most a long prefix.
static bool parse_stored_prefix(const int64_t numbers[3], StoredBytes* stored, int64_t* length) {
  // Sizes are settled before anything is stored, so a refused triple leaves *stored and *length as
  // they were.
  if (numbers[2] == 0 || numbers[2] > ENCODED_LONG_PREFIX_MAX || numbers[1] == 0 ||
      numbers[1] > numbers[2]) {
    return false;
  }
  stored->offset = numbers[0];
  stored->size = numbers[1];
  *length = numbers[2];
  return true;
}

bool parse_prefix(const char* text, EntryPrefix* prefix) {
  int64_t numbers[6];
  // Set before either form is tried, so that the three-number form reports no inner prefix; an
  // offset of 0 is a real place in the script, hence -1.
  prefix->inner = {-1, 0};
  prefix->inner_length = 0;
  if (parse_numbers(text, 3, numbers)) {
    return parse_stored_prefix(numbers, &prefix->stored, &prefix->length);
  }
  // The last condition asks for a first prefix that is itself encoded, since only frames can
  // decode after another prefix: "20 5 8 0 3 7" passes (5 < 8), "9 5 5 0 3 7" does not.
  return parse_numbers(text, 6, numbers) &&
         parse_stored_prefix(numbers, &prefix->stored, &prefix->length) &&
         parse_stored_prefix(numbers + 3, &prefix->inner, &prefix->inner_length) &&
         prefix->stored.size < prefix->length;
}

void format_prefix(const EntryPrefix& prefix, char out[PREFIX_TEXT_SIZE]) {
  int used = snprintf(
      out, PREFIX_TEXT_SIZE, "%lld %lld %lld", static_cast<long long>(prefix.stored.offset),
      static_cast<long long>(prefix.stored.size), static_cast<long long>(prefix.length));
  if (prefix.inner_length > 0) {
    snprintf(out + used, static_cast<size_t>(PREFIX_TEXT_SIZE - used), " %lld %lld %lld",
             static_cast<long long>(prefix.inner.offset), static_cast<long long>(prefix.inner.size),
             static_cast<long long>(prefix.inner_length));
  }
}

int encoded_prefix_window_log(int64_t length) {
  // Starts at 23, 8 MiB, which covers a prefix of up to 4 MiB and a 4 MiB frame. One byte more of
  // prefix needs 24, and the longest, 128 MiB, makes 132 MiB and needs 28.
  int log = ENCODED_WINDOW_LOG_MAX + 1;
  while ((int64_t(1) << log) < length + ENCODED_FRAME_SIZE) {
    log++;
  }
  return log;
}

bool parse_exact_time(const char* text, ExactTime* time) {
  bool before = text[0] == '-';
  const char* seconds = text + (before ? 1 : 0);
  const char* point = strchr(seconds, '.');
  char whole[LENGTH_TEXT_SIZE];
  int64_t nanoseconds;
  // The whole part is measured before it is copied into its fixed room. Exactly nine decimals are
  // asked for, so the digits are nanoseconds as they stand and below 10^9.
  if (point == 0 || point - seconds >= LENGTH_TEXT_SIZE || strlen(point + 1) != 9) {
    return false;
  }
  memcpy(whole, seconds, static_cast<size_t>(point - seconds));
  whole[point - seconds] = '\0';
  // The sign was taken off above, so a second one, a plus or an empty whole part fails as a
  // non-digit or an empty text.
  if (!parse_length_text(whole, &time->seconds) || !parse_length_text(point + 1, &nanoseconds)) {
    return false;
  }
  time->seconds = before ? -time->seconds : time->seconds;
  time->nanoseconds = static_cast<int32_t>(nanoseconds);
  return true;
}

void format_exact_time(const ExactTime& time, char out[EXACT_TIME_TEXT_SIZE]) {
  // Zeros fill the nanoseconds to the nine digits the parser demands: 5 becomes "000000005". The
  // room is one text piece and a NUL, so with 22-byte pieces the seconds may take 12 characters,
  // sign included.
  snprintf(out, EXACT_TIME_TEXT_SIZE, "%lld.%09d", static_cast<long long>(time.seconds),
           static_cast<int>(time.nanoseconds));
}

// A number in decimal at *at, moved behind it and one blank; false when
// none stands there.
static bool take_number(const char** at, int64_t* number) {
  char digits[LENGTH_TEXT_SIZE];
  size_t length = strcspn(*at, " ");
  if (length == 0 || length >= sizeof digits) {
    return false;
  }
  memcpy(digits, *at, length);
  digits[length] = '\0';
  *at += length + ((*at)[length] == ' ' ? 1 : 0);
  return parse_length_text(digits, number);
}

bool parse_extents(const char* text, int64_t data_length, int64_t* size, SparseLayout* layout) {
  const char* at = text;
  // take_number swallows one blank behind its number, so a blank at the very end would go unseen
  // in the loop; it is refused here. An empty text fails in take_number first, before its last
  // character is looked at.
  if (!take_number(&at, size) || text[strlen(text) - 1] == ' ') {
    return false;
  }
  int64_t end = 0;
  int64_t total = 0;
  int count = 0;
  while (*at != '\0') {
    int64_t offset;
    int64_t length;
    // offset is held against *size before the subtraction, which therefore cannot go negative, and
    // offset + length is never formed for an extent that would overflow. In "100 0 10 5 10" the
    // second offset, 5, lies before end, 10.
    if (count == SPARSE_EXTENTS_MAX || !take_number(&at, &offset) || !take_number(&at, &length) ||
        length == 0 || offset < end || offset > *size || length > *size - offset) {
      return false;
    }
    // Filled as the extents are read, so after a false return the layout may be partly written and
    // must not be used.
    if (layout != 0) {
      layout->extents[count] = {offset, length};
    }
    count++;
    end = offset + length;
    total += length;
  }
  if (layout != 0) {
    layout->size = *size;
    layout->count = count;
  }
  // The sum cannot overflow: the extents do not overlap and all lie within *size.
  return total == data_length;
}

void format_extents(const SparseLayout& layout, char out[LONG_TEXT_MAX_LENGTH + 1]) {
  int used = snprintf(out, LONG_TEXT_MAX_LENGTH + 1, "%lld", static_cast<long long>(layout.size));
  // snprintf returns the length it wanted, not what it wrote, so used can pass the limit; the test
  // stops the loop before the room left turns negative and is cast to a huge size.
  for (int i = 0; i < layout.count && used < LONG_TEXT_MAX_LENGTH; i++) {
    used += snprintf(out + used, static_cast<size_t>(LONG_TEXT_MAX_LENGTH + 1 - used), " %lld %lld",
                     static_cast<long long>(layout.extents[i].offset),
                     static_cast<long long>(layout.extents[i].length));
  }
}

// Whether any attribute was gathered for the entry to come.
static bool any_gathered(const EntryAttributes& attributes) {
  return attributes.has_name || attributes.has_link_target || attributes.has_length ||
         attributes.has_encoding || attributes.has_reuse || attributes.has_prefix ||
         attributes.has_time || attributes.has_extents;
}

// Where an attribute of a kind gathers: its text, the text's room, and
// whether it was given; a text of 0 for a kind no walk knows.
struct AttributeSlot {
  // Points into the EntryAttributes given to slot_of, as given does; size counts the NUL.
  char* text;
  size_t size;
  bool* given;
};

static AttributeSlot slot_of(EntryAttributes* attributes, int kind) {
  switch (kind) {
    case ATTRIBUTE_NAME:
      return {attributes->name, sizeof attributes->name, &attributes->has_name};
    case ATTRIBUTE_LINK_TARGET:
      return {attributes->link_target, sizeof attributes->link_target,
              &attributes->has_link_target};
    case ATTRIBUTE_LENGTH:
      return {attributes->length, sizeof attributes->length, &attributes->has_length};
    case ATTRIBUTE_ENCODING:
      return {attributes->encoding, sizeof attributes->encoding, &attributes->has_encoding};
    case ATTRIBUTE_REUSE:
      return {attributes->reuse, sizeof attributes->reuse, &attributes->has_reuse};
    case ATTRIBUTE_PREFIX:
      return {attributes->prefix, sizeof attributes->prefix, &attributes->has_prefix};
    case ATTRIBUTE_EXTENTS:
      return {attributes->extents, sizeof attributes->extents, &attributes->has_extents};
    default:
      return {0, 0, 0};
  }
}

bool take_entry_record(const InstallRecord& record, EntryAttributes* attributes,
                       ScriptEntry* entry) {
  if (record.type == REC_ATTRIBUTE) {
    AttributeSlot slot = slot_of(attributes, record_piece_kind(record));
    if (slot.text == 0) {
      attributes->damaged = true;
    } else {
      take_piece(record, slot.text, slot.size, slot.given, &attributes->damaged);
    }
    return false;
  }
  if (record.type == REC_TIME) {
    // The time must come first, and has_time is among the gathered flags, so a second time record
    // is caught by the same test. A time is a single piece, hence no index in reserved.
    attributes->damaged = attributes->damaged || any_gathered(*attributes) || record.reserved != 0;
    text_piece(record, attributes->time);
    attributes->has_time = true;
    return false;
  }
  entry->record = record;
  entry->long_name = attributes->has_name;
  // Without a carried name this points into the entry's own copy of the record, so it does not
  // depend on the caller's; a plain copy of the entry would still point into this one.
  entry->name = attributes->has_name ? attributes->name : entry->record.name;
  entry->link_target = attributes->has_link_target ? attributes->link_target : "";
  entry->length = record.length;
  entry->damaged = attributes->damaged;
  if (attributes->has_length && !parse_length_text(attributes->length, &entry->length)) {
    // With -1, entry_data_length gives 0, and no data is passed over on the strength of a length
    // that did not parse.
    entry->length = -1;
    entry->damaged = true;
  }
  bool file = record.type == REC_FILE;
  // For a file that is not encoded, the decoded length is thus its stored length.
  EntryEncoding encoding = {entry->length, 0, false};
  entry->encoded = attributes->has_encoding;
  if (attributes->has_encoding) {
    // Here and below the parser stands first in the chain, so the values are read even when the
    // entry is already damaged; the old flag stands last, so it is never lost.
    entry->damaged = !parse_encoding(attributes->encoding, &encoding) || !file ||
                     !attributes->has_length || entry->damaged;
  }
  entry->decoded_length = encoding.decoded_length;
  entry->group_length = encoding.group_length;
  entry->in_group = encoding.in_group;
  bool grouped = encoding.in_group || encoding.group_length > 0;
  // A group's member has no bytes of its own: any behind its record would
  // be data to a walk that honours its length and records to one that
  // takes its bytes from the group.
  entry->damaged = (encoding.in_group && entry->length != 0) || entry->damaged;
  StoredBytes reused = {-1, 0};
  if (attributes->has_reuse) {
    entry->damaged = !parse_reuse(attributes->reuse, &reused) || !file || entry->length != 0 ||
                     grouped || entry->damaged;
  }
  entry->reused_offset = reused.offset;
  entry->reused_size = reused.size;
  EntryPrefix prefix = {{-1, 0}, 0, {-1, 0}, 0};
  if (attributes->has_prefix) {
    // Only frames can decode after a prefix, so the file must be encoded, and a group's shared
    // frame takes none.
    entry->damaged =
        !parse_prefix(attributes->prefix, &prefix) || !entry->encoded || grouped || entry->damaged;
  }
  entry->prefix_offset = prefix.stored.offset;
  entry->prefix_size = prefix.stored.size;
  entry->prefix_length = prefix.length;
  entry->prefix_inner_offset = prefix.inner.offset;
  entry->prefix_inner_size = prefix.inner.size;
  entry->prefix_inner_length = prefix.inner_length;
  // A sparse file's data are its own, stored or encoded as a file's: no
  // group's, no earlier file's.
  entry->extents = attributes->has_extents ? attributes->extents : "";
  entry->file_size = entry->encoded ? entry->decoded_length : entry->length;
  if (attributes->has_extents) {
    // file_size goes in by value as the length of the data and comes back as SIZE: a file with 30
    // stored bytes and "100 0 10 50 20" ends with a file_size of 100.
    entry->damaged = !parse_extents(attributes->extents, entry->file_size, &entry->file_size, 0) ||
                     !file || grouped || attributes->has_reuse || attributes->has_prefix ||
                     entry->damaged;
  }
  entry->exact_time = attributes->has_time;
  entry->time = {0, 0};
  if (attributes->has_time) {
    uint16_t type = record.type;
    entry->damaged =
        !parse_exact_time(attributes->time, &entry->time) ||
        (type != REC_FILE && type != REC_LINK && type != REC_DIRECTORY && type != REC_STAMP) ||
        entry->damaged;
  }
  // The texts stay where they are for the entry; the next attribute
  // record starts afresh.
  attributes->has_name = false;
  attributes->has_link_target = false;
  attributes->has_length = false;
  attributes->has_encoding = false;
  attributes->has_reuse = false;
  attributes->has_prefix = false;
  attributes->has_time = false;
  attributes->has_extents = false;
  attributes->damaged = false;
  return true;
}

int encode_entry_attribute(int kind, const char* text, size_t length, InstallRecord* records) {
  // records needs room for LONG_TEXT_PIECES_MAX of them, whatever the length of the text.
  return encode_text_pieces(REC_ATTRIBUTE, kind, text, length, records, LONG_TEXT_PIECES_MAX);
}

uint64_t entry_data_length(const ScriptEntry& entry) {
  // A length of -1, as after a length that did not parse, counts as no data.
  return entry.record.type == REC_FILE && entry.length > 0 ? static_cast<uint64_t>(entry.length)
                                                           : 0;
}
