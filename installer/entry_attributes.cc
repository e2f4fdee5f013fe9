// An entry's attributes carried in front of it; see entry_attributes.h.
#include "installer/entry_attributes.h"

#include <string.h>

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
  attributes->damaged = false;
}

// Adds a piece to one attribute's text: the first piece starts it, each
// later one must follow the text so far, which must have filled every
// piece before it. A piece that does not damages the entry.
static void take_piece(const InstallRecord& record, char* text, size_t size, bool* has,
                       bool* damaged) {
  int index = record.reserved & 0xFF;
  size_t at = static_cast<size_t>(index) * TEXT_PIECE_SIZE;
  if ((index == 0 && *has) || (index > 0 && (!*has || strlen(text) != at))) {
    *damaged = true;
    return;
  }
  char piece[TEXT_PIECE_SIZE + 1];
  text_piece(record, piece);
  size_t length = strlen(piece);
  if (at + length >= size) {
    *damaged = true;
    return;
  }
  memcpy(text + at, piece, length + 1);
  *has = true;
}

// A length in decimal, at most 2^63 - 1; -1 for anything else.
static int64_t parse_length(const char* text) {
  if (text[0] == '\0' || strlen(text) > 19) {
    return -1;
  }
  uint64_t value = 0;
  for (const char* at = text; *at != '\0'; at++) {
    if (*at < '0' || *at > '9') {
      return -1;
    }
    value = value * 10 + static_cast<uint64_t>(*at - '0');
  }
  return value > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(value);
}

// Where an attribute of a kind gathers: its text, the text's room, and
// whether it was given; a text of 0 for a kind no walk knows.
struct AttributeSlot {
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
    default:
      return {0, 0, 0};
  }
}

// "zstd N", "zstd N +G" or "zstd N =": a codec this walk knows, the length
// it decodes to, and the group it leads or belongs to; false when the text
// is none of those.
static bool take_encoding(char* words, ScriptEntry* entry) {
  size_t codec = sizeof ENCODING_ZSTD - 1;
  bool known = strncmp(words, ENCODING_ZSTD, codec) == 0 && words[codec] == ' ';
  char* group = known ? strchr(words + codec + 1, ' ') : 0;
  if (group != 0) {
    *group++ = '\0';
    entry->in_group = strcmp(group, "=") == 0;
    entry->group_length = group[0] == '+' ? parse_length(group + 1) : 0;
    known = entry->in_group || entry->group_length > 0;
  }
  entry->decoded_length = known ? parse_length(words + codec + 1) : -1;
  return entry->decoded_length >= 0 &&
         (entry->group_length == 0 || entry->group_length >= entry->decoded_length);
}

// Numbers in decimal, one space between them, as many as count; false
// when the text is not that.
static bool take_numbers(char* words, int count, int64_t* numbers) {
  for (int i = 0; i < count; i++) {
    char* next = strchr(words, ' ');
    if ((next == 0) != (i == count - 1)) {
      return false;
    }
    if (next != 0) {
      *next++ = '\0';
    }
    numbers[i] = parse_length(words);
    if (numbers[i] < 0) {
      return false;
    }
    words = next;
  }
  return true;
}

// "O S": the offset and size of an earlier file's stored bytes.
static bool take_reuse(char* words, ScriptEntry* entry) {
  int64_t numbers[2];
  if (!take_numbers(words, 2, numbers)) {
    return false;
  }
  entry->reused_offset = numbers[0];
  entry->reused_size = numbers[1];
  return true;
}

// "O S L": where the bytes of a prefix are stored, and how many they are.
static bool take_prefix(char* words, ScriptEntry* entry) {
  int64_t numbers[3];
  if (!take_numbers(words, 3, numbers) || numbers[2] == 0 || numbers[2] > ENCODED_PREFIX_MAX ||
      numbers[1] == 0 || numbers[1] > numbers[2]) {
    return false;
  }
  entry->prefix_offset = numbers[0];
  entry->prefix_size = numbers[1];
  entry->prefix_length = numbers[2];
  return true;
}

bool take_entry_record(const InstallRecord& record, EntryAttributes* attributes,
                       ScriptEntry* entry) {
  if (record.type == REC_ATTRIBUTE) {
    AttributeSlot slot = slot_of(attributes, record.reserved >> 8);
    if (slot.text == 0) {
      attributes->damaged = true;
    } else {
      take_piece(record, slot.text, slot.size, slot.given, &attributes->damaged);
    }
    return false;
  }
  entry->record = record;
  entry->long_name = attributes->has_name;
  entry->name = attributes->has_name ? attributes->name : entry->record.name;
  entry->link_target = attributes->has_link_target ? attributes->link_target : "";
  entry->length = record.length;
  entry->damaged = attributes->damaged;
  if (attributes->has_length) {
    entry->length = parse_length(attributes->length);
    entry->damaged = entry->damaged || entry->length < 0;
  }
  entry->encoded = attributes->has_encoding;
  entry->decoded_length = entry->length;
  entry->group_length = 0;
  entry->in_group = false;
  bool file = record.type == REC_FILE;
  if (attributes->has_encoding) {
    entry->damaged = entry->damaged || !take_encoding(attributes->encoding, entry) || !file ||
                     !attributes->has_length;
  }
  entry->reused_offset = -1;
  entry->reused_size = 0;
  if (attributes->has_reuse) {
    entry->damaged = entry->damaged || !take_reuse(attributes->reuse, entry) || !file ||
                     entry->length != 0 || entry->in_group || entry->group_length > 0;
  }
  entry->prefix_offset = -1;
  entry->prefix_size = 0;
  entry->prefix_length = 0;
  if (attributes->has_prefix) {
    entry->damaged = entry->damaged || !take_prefix(attributes->prefix, entry) || !entry->encoded ||
                     entry->in_group || entry->group_length > 0;
  }
  // The texts stay where they are for the entry; the next attribute
  // record starts afresh.
  attributes->has_name = false;
  attributes->has_link_target = false;
  attributes->has_length = false;
  attributes->has_encoding = false;
  attributes->has_reuse = false;
  attributes->has_prefix = false;
  attributes->damaged = false;
  return true;
}

int encode_entry_attribute(int kind, const char* text, size_t length, InstallRecord* records) {
  return encode_text_pieces(REC_ATTRIBUTE, kind, text, length, records, LONG_TEXT_PIECES_MAX);
}

uint64_t entry_data_length(const ScriptEntry& entry) {
  return entry.record.type == REC_FILE && entry.length > 0 ? static_cast<uint64_t>(entry.length)
                                                           : 0;
}
