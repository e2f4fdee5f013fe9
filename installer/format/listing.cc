// The script listing's lines; see listing.h.
#include "installer/format/listing.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "installer/format/product_text.h"
#include "platform/cp437.h"
#include "platform/dos_stamp.h"

// The length of the UTF-8 sequence at text when it is a character that a
// terminal may be shown as it is: 0 for a byte that begins none, a
// sequence that is not the shortest form, a surrogate or a code point past
// U+10FFFF, and for a C1 control, a format character (the soft hyphen, the
// zero-width ones, the marks and embeddings that turn text around, the
// byte order mark) and the line and paragraph separators.
static int printable_utf8_length(const unsigned char* text) {
  int length = text[0] >= 0xF0 ? 4 : text[0] >= 0xE0 ? 3 : text[0] >= 0xC2 ? 2 : 0;
  unsigned code = text[0] & (0x7F >> length);
  for (int i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80) {
      return 0;
    }
    code = code << 6 | (text[i] & 0x3F);
  }
  unsigned shortest = length == 2 ? 0xA0 : length == 3 ? 0x800 : 0x10000;
  bool hidden = code == 0xAD || (code >= 0x200B && code <= 0x200F) ||
                (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x206F) ||
                (code >= 0xD800 && code <= 0xDFFF) || code == 0xFEFF || code > 0x10FFFF;
  return length > 0 && code >= shortest && !hidden ? length : 0;
}

void quote_name_into(const char* name, char* out, size_t size, bool utf8) {
  bool plain = name[0] != '\0';
  for (const char* at = name; *at != '\0'; at++) {
    unsigned char c = static_cast<unsigned char>(*at);
    int shown =
        utf8 && c >= 0x80 ? printable_utf8_length(reinterpret_cast<const unsigned char*>(at)) : 0;
    if (shown > 0) {
      at += shown - 1;
    } else if (c <= ' ' || c >= 0x7F || c == '"' || c == '#') {
      plain = false;
    }
  }
  if (plain) {
    snprintf(out, size, "%s", name);
    return;
  }
  // Room is kept for the closing quote and the NUL.
  size_t used = 0;
  out[used++] = '"';
  for (const char* at = name; *at != '\0'; at++) {
    unsigned char c = static_cast<unsigned char>(*at);
    char piece[5];
    int shown =
        utf8 && c >= 0x80 ? printable_utf8_length(reinterpret_cast<const unsigned char*>(at)) : 0;
    if (shown > 0) {
      memcpy(piece, at, static_cast<size_t>(shown));
      piece[shown] = '\0';
      at += shown - 1;
    } else if (c == '"' || c == '\\') {
      snprintf(piece, sizeof piece, "\\%c", c);
    } else if (c < ' ' || c >= 0x7F) {
      snprintf(piece, sizeof piece, "\\x%02X", c);
    } else {
      snprintf(piece, sizeof piece, "%c", c);
    }
    size_t length = 0;
    while (piece[length] != '\0') {
      length++;
    }
    if (used + length + 2 > size) {
      break;
    }
    for (size_t i = 0; i < length; i++) {
      out[used++] = piece[i];
    }
  }
  out[used++] = '"';
  out[used] = '\0';
}

// A row's fixed columns, then what it names: within LISTING_WIDTH columns,
// the name and what follows it go on lines of their own, indented, when
// they do not fit behind them.
static const int LISTING_WIDTH = 80;
static const int CONTINUATION_INDENT = 7;

void format_listing_heading(char* out, size_t size) {
  snprintf(out, size, "%5s %10s  %-9s %10s  %-20s  %s\n", "#", "offset", "type", "length", "stamp",
           "path");
}

// The columns text takes on a terminal: a UTF-8 character's bytes are one.
static int columns_of(const char* text, size_t length) {
  int columns = 0;
  for (size_t i = 0; i < length; i++) {
    columns += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 ? 1 : 0;
  }
  return columns;
}

// Appends a row's words (its name, then each of what follows it) to out,
// where column is: each behind the last, two blanks between, while they
// fit within LISTING_WIDTH, else on a line of its own, indented; a word
// too long for any line (a long path) broken after a '/' where one lies
// within the width, else at it, never inside a UTF-8 character.
struct RowOut {
  char* out;
  size_t used;
  size_t size;
  int column;
};

static void add_text(RowOut* row, const char* text, size_t length) {
  if (row->used + length + 1 < row->size) {
    memcpy(row->out + row->used, text, length);
    row->used += length;
    row->out[row->used] = '\0';
  }
  row->column += columns_of(text, length);
}

static void new_line(RowOut* row) {
  static const char INDENT[] = "\n       ";
  static_assert(sizeof INDENT - 2 == CONTINUATION_INDENT, "the indent's blanks");
  add_text(row, INDENT, sizeof INDENT - 1);
  row->column = CONTINUATION_INDENT;
}

static void add_word(RowOut* row, const char* word, size_t length) {
  int width = columns_of(word, length);
  if (row->column > CONTINUATION_INDENT && row->column + 2 + width > LISTING_WIDTH) {
    new_line(row);
  }
  if (row->column > CONTINUATION_INDENT) {
    add_text(row, "  ", 2);
  }
  while (row->column + columns_of(word, length) > LISTING_WIDTH) {
    size_t cut = 0;
    size_t fits = 0;
    for (int column = row->column; fits < length; fits++) {
      bool lead = (static_cast<unsigned char>(word[fits]) & 0xC0) != 0x80;
      if (lead && column == LISTING_WIDTH) {
        break;
      }
      column += lead ? 1 : 0;
      cut = word[fits] == '/' ? fits + 1 : cut;
    }
    cut = cut > 0 ? cut : fits;
    add_text(row, word, cut);
    new_line(row);
    word += cut;
    length -= cut;
  }
  add_text(row, word, length);
}

void begin_listing(ListingState* state, bool utf8) {
  state->index = 0;
  default_product_texts(&state->texts);
  memset(state->text_seen, 0, sizeof state->text_seen);
  state->license_pieces = 0;
  state->license_length = 0;
  state->destination[0] = '\0';
  state->linux_names = false;
  state->utf8 = utf8;
}

static const char* listed_type(const InstallRecord& record, char* type, size_t size) {
  static const char* const TEXT_KINDS[] = {"text",  "banner", "copyright",
                                           "start", "marker", "marker"};
  const char* type_name = record_type_name(record.type);
  if (record.type == REC_TEXT) {
    int kind = record_piece_kind(record);
    type_name = TEXT_KINDS[kind <= TEXT_MARKER_REQUIRED ? kind : 0];
  }
  if (type_name != 0) {
    snprintf(type, size, "%s", type_name);
  } else {
    snprintf(type, size, "type %u", record.type);
  }
  return type;
}

bool format_listing_record(ListingState* state, uint64_t offset, const InstallRecord& record,
                           const ScriptEntry* made, char* out, size_t size) {
  state->index++;
  if (made == 0) {
    return false;
  }
  if (record.type == REC_LICENSE) {
    char piece[TEXT_PIECE_SIZE + 1];
    text_piece(record, piece);
    state->license_length += static_cast<int>(strlen(piece));
    if (state->license_pieces++ > 0) {
      return false;
    }
  }
  const ScriptEntry& entry = *made;
  char type[16];
  listed_type(record, type, sizeof type);
  // A text record's name column shows its piece of the text; a link's,
  // its name and target.
  static char name[QUOTED_PATH_SIZE * 2 + 8];
  if (record.type == REC_LICENSE) {
    snprintf(name, sizeof name, "its pieces from here");
  } else if (record.type == REC_TEXT) {
    int kind = record_piece_kind(record);
    snprintf(name, sizeof name, kind == TEXT_MARKER_REQUIRED ? "required" : "piece %d",
             record_piece_index(record) + 1);
    if (take_product_text(record, &state->texts) && kind <= TEXT_MARKER_REQUIRED) {
      state->text_seen[kind] = true;
    }
  } else {
    // A file, link or stamp is shown by its path: in the destination the
    // last directory record named, unless that is the first one, ".".
    state->linux_names =
        state->linux_names || (record.type == REC_NAMES && strcmp(record.name, NAMES_EXACT) == 0);
    bool linux_name = state->linux_names || entry.long_name;
    bool in_destination =
        record.type == REC_FILE || record.type == REC_LINK || record.type == REC_STAMP;
    const char* destination = state->destination;
    bool joined = in_destination && entry.name[0] != '\0' && destination[0] != '\0' &&
                  strcmp(destination, ".") != 0 && entry.name[0] != '/' &&
                  (linux_name || entry.name[0] != '\\');
    static char path[2 * (LONG_TEXT_MAX_LENGTH + 1)];
    if (joined) {
      snprintf(path, sizeof path, "%s%c%s", destination, linux_name ? '/' : '\\', entry.name);
    } else {
      snprintf(path, sizeof path, "%s", entry.name);
    }
    quote_name_into(path, name, sizeof name, state->utf8);
    if (record.type == REC_DIRECTORY) {
      snprintf(state->destination, sizeof state->destination, "%s", entry.name);
    }
  }
  if (record.type == REC_LINK) {
    size_t used = strlen(name);
    snprintf(name + used, sizeof name - used, " -> ");
    used += 4;
    quote_name_into(entry.link_target, name + used, sizeof name - used, state->utf8);
  }
  if (entry.damaged) {
    size_t used = strlen(name);
    snprintf(name + used, sizeof name - used, " (attributes damaged)");
  }
  char stamp[80] = "-";
  DosDateTime when;
  struct tm utc;
  time_t seconds = static_cast<time_t>(entry.time.seconds);
  // An exact time in UTC, to the second ("Z"); a DOS stamp as it stands,
  // local time.
  if (entry.exact_time && gmtime_r(&seconds, &utc) != 0) {
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02dZ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  } else if (record.type == REC_FILE || record.type == REC_STAMP) {
    if (decode_dos_stamp(record.dos_time, record.dos_date, &when)) {
      snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month,
               when.day, when.hour, when.minute, when.second);
    } else {
      snprintf(stamp, sizeof stamp, "invalid (time 0x%04X, date 0x%04X)", record.dos_time,
               record.dos_date);
    }
  }
  // A check record's length is the count it covers.
  long long length = record.type == REC_CHECK ? static_cast<long long>(record_check_covered(record))
                     : record.type == REC_TEXT || record.type == REC_LICENSE ? 0
                     : entry.extents[0] != '\0' ? static_cast<long long>(entry.file_size)
                     : entry.encoded            ? static_cast<long long>(entry.decoded_length)
                     : entry.reused_offset >= 0 ? static_cast<long long>(entry.reused_size)
                                                : static_cast<long long>(entry.length);
  // An encoded file's stored size and codec follow its stamp, and the
  // earlier bytes its frames decode with.
  char stored[160] = "";
  int used = 0;
  // A group's member has no bytes of its own: they are in the frame the
  // group's first file holds.
  if (entry.encoded && entry.in_group) {
    used = snprintf(stored, sizeof stored, "  zstd, in its group's frame");
  } else if (entry.encoded) {
    used = snprintf(stored, sizeof stored, "  zstd, %lld stored",
                    static_cast<long long>(entry.reused_offset >= 0 ? 0 : entry.length));
  }
  if (entry.extents[0] != '\0') {
    used +=
        snprintf(stored + used, sizeof stored - static_cast<size_t>(used), "  sparse, %lld of data",
                 static_cast<long long>(entry.encoded ? entry.decoded_length : entry.length));
  }
  if (entry.reused_offset >= 0) {
    used +=
        snprintf(stored + used, sizeof stored - static_cast<size_t>(used),
                 "  the bytes at script offset %lld", static_cast<long long>(entry.reused_offset));
  }
  if (entry.prefix_length > 0) {
    used += snprintf(stored + used, sizeof stored - static_cast<size_t>(used),
                     "  after the prefix at script offset %lld",
                     static_cast<long long>(entry.prefix_offset));
  }
  if (entry.prefix_inner_length > 0) {
    used += snprintf(stored + used, sizeof stored - static_cast<size_t>(used),
                     "  itself after the one at %lld",
                     static_cast<long long>(entry.prefix_inner_offset));
  }
  int mode =
      record.type == REC_DIRECTORY ? record_directory_mode(record) : record_file_mode(record);
  if (mode >= 0) {
    used += snprintf(stored + used, sizeof stored - static_cast<size_t>(used), "  mode=%04o", mode);
  }
  if (record_file_keep(record)) {
    used += snprintf(stored + used, sizeof stored - static_cast<size_t>(used), "  keep");
  }
  if (record_execute_required(record)) {
    used += snprintf(stored + used, sizeof stored - static_cast<size_t>(used),
                     record_execute_before(record) ? "  required before" : "  required");
  }
  if (record_execute_takes_arguments(record)) {
    snprintf(stored + used, sizeof stored - static_cast<size_t>(used), "  arguments");
  }
  int head = snprintf(out, size, "%5d %10llu  %-9s %10lld  %-20s", state->index,
                      static_cast<unsigned long long>(offset), type, length, stamp);
  RowOut row = {out, head > 0 && static_cast<size_t>(head) < size ? static_cast<size_t>(head) : 0,
                size, head};
  add_word(&row, name, strlen(name));
  // What follows the name: words of their own, two blanks apart.
  for (const char* word = stored + strspn(stored, " "); *word != '\0';) {
    size_t length = 0;
    while (word[length] != '\0' && (word[length] != ' ' || word[length + 1] != ' ')) {
      length++;
    }
    add_word(&row, word, length);
    word += length + strspn(word + length, " ");
  }
  add_text(&row, "\n", 1);
  return true;
}

bool format_listing_texts(const ListingState& state, char* out, size_t size) {
  static const char* const LABELS[] = {"", "banner", "copyright", "start", "marker"};
  const char* const texts[] = {"", state.texts.banner, state.texts.copyright, state.texts.start,
                               state.texts.marker};
  // Behind an 11-column label, so that each line stays within 80 columns.
  const size_t WIDTH = 80 - 11;
  size_t used = 0;
  out[0] = '\0';
  for (int kind = TEXT_BANNER; kind <= TEXT_MARKER; kind++) {
    if (!state.text_seen[kind]) {
      continue;
    }
    const char* text = texts[kind] + strspn(texts[kind], " ");
    const char* label = LABELS[kind];
    do {
      size_t part = strlen(text);
      if (part > WIDTH) {
        part = WIDTH;
        while (part > 0 && text[part] != ' ') {
          part--;
        }
        part = part > 0 ? part : WIDTH;
      }
      char cp437[BANNER_MAX_LENGTH + 1];
      memcpy(cp437, text, part);
      cp437[part] = '\0';
      char shown[BANNER_MAX_LENGTH * 4 + 1];
      cp437_to_plain_text(cp437, state.utf8, shown, sizeof shown);
      used += static_cast<size_t>(snprintf(out + used, size - used, "%-11s%s\n", label, shown));
      if (used >= size) {
        return true;
      }
      label = "";
      text += part + strspn(text + part, " ");
    } while (*text != '\0');
  }
  if (state.license_pieces > 0) {
    used += static_cast<size_t>(snprintf(
        out + used, size - used, "%-11s%d bytes in %d pieces, to accept before installing\n",
        "license", state.license_length, state.license_pieces));
  }
  if (marker_required(state.texts)) {
    used += static_cast<size_t>(snprintf(
        out + used, size - used, "%-11sthe release installs only where the marker is\n", ""));
  }
  return used > 0;
}

bool format_listing_verdict(const ScriptCheck& check, char* out, size_t size) {
  // What the files' decoding takes, where long prefixes make it more than
  // a few MiB, on a line before the verdict.
  int used = 0;
  if (check.decoding_memory > 0 &&
      (check.verdict == SCRIPT_INTACT || check.verdict == SCRIPT_UNCHECKED)) {
    used = snprintf(out, size, "decoding: up to %lld MiB of memory for the files' long prefixes\n",
                    static_cast<long long>((check.decoding_memory + (1 << 20) - 1) >> 20));
  }
  switch (check.verdict) {
    case SCRIPT_INTACT:
      snprintf(out + used, size - used, "intact: the CRC-32C 0x%08X of the check record matches\n",
               check.stored_crc);
      return true;
    case SCRIPT_UNCHECKED:
      snprintf(out + used, size - used,
               "well-formed, but with no check record its contents cannot be verified\n");
      return true;
    default:
      snprintf(out, size, "%s", script_verdict_text(check.verdict));
      return false;
  }
}
