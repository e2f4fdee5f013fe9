// How a manifest line is spelled; see manifest_words.h.
#include "tools/manifest_words.h"

#include <cctype>
#include <cstdio>
#include <exception>

#include "installer/format/listing.h"
#include "platform/dos_stamp.h"

// Turns one manifest line into words, and turns values back into text for a manifest or a message.
// split_words undoes the quoting that manifest_word applies, so the escapes of the two must change
// together, or a spelled word no longer reads back as it was. quoted_word is for messages and
// takes its escapes from the listing instead. No state is kept between calls, and bad input is
// reported through the return value.
std::string split_words(const std::string& line, std::vector<Word>* words) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
      i++;
    }
    if (i >= line.size() || line[i] == '#') {
      break;
    }
    Word word;
    bool seen_equals = false;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      char c = line[i];
      // The first '=' outside quotes ends the key and later ones belong to the value: a=b=c has
      // key a and value b=c. In "a=b", quoted whole, the '=' is taken by the loop below and key
      // stays empty.
      if (c == '=' && !seen_equals) {
        seen_equals = true;
        word.key = word.text;
        word.text += c;
        i++;
        continue;
      }
      if (c != '"') {
        word.text += c;
        i++;
        continue;
      }
      i++;
      std::string quoted;
      for (;;) {
        if (i >= line.size()) {
          return "unterminated quote";
        }
        c = line[i++];
        if (c == '"') {
          break;
        }
        if (c != '\\') {
          quoted += c;
          continue;
        }
        if (i >= line.size()) {
          return "unterminated quote";
        }
        char escaped = line[i++];
        switch (escaped) {
          case '\\':
          case '"':
            quoted += escaped;
            break;
          case 't':
            quoted += '\t';
            break;
          case 'n':
            quoted += '\n';
            break;
          case 'x': {
            // The length is tested first, so that neither digit is read past the end; two checked
            // digits also keep std::stoi from throwing.
            if (i + 2 > line.size() || !isxdigit(static_cast<unsigned char>(line[i])) ||
                !isxdigit(static_cast<unsigned char>(line[i + 1]))) {
              return "\\x needs two hexadecimal digits";
            }
            quoted += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            i += 2;
            break;
          }
          default:
            return std::string("unknown escape \\") + escaped;
        }
      }
      // Quoted and plain pieces join into one word: a"b c"d gives ab cd, and "" alone gives an
      // empty word.
      word.text += quoted;
    }
    if (seen_equals) {
      word.value = word.text.substr(word.key.size() + 1);
    }
    words->push_back(word);
  }
  return "";
}

std::optional<int64_t> parse_number(const std::string& text, int64_t low, int64_t high) {
  if (text.empty()) {
    return std::nullopt;
  }
  size_t used = 0;
  int64_t value;
  try {
    value = std::stoll(text, &used, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // std::stoll stops at the first character it cannot use, so 12k ends with used at 2 of 3 and is
  // refused.
  if (used != text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::string quoted_word(const std::string& text) {
  std::vector<char> quoted(text.size() * 4 + 3);
  quote_name_into(text.c_str(), quoted.data(), quoted.size());
  return quoted[0] == '"' ? std::string(quoted.data()) : "\"" + std::string(quoted.data()) + "\"";
}

std::string located(const std::string& file_name, int line, const std::string& message) {
  return file_name + ":" + std::to_string(line) + ": " + message;
}

// How many bytes from at make one UTF-8 character (a shortest form, no
// surrogate); 0 when those there make none.
namespace {

size_t utf8_length(const std::string& text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  // C0 and C1 could only begin an overlong form, and F5 upwards would pass 10FFFF, so they fall to
  // 99, the mark for no valid lead.
  size_t extra = lead < 0x80                    ? 0
                 : lead >= 0xC2 && lead <= 0xDF ? 1
                 : lead >= 0xE0 && lead <= 0xEF ? 2
                 : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                : 99;
  if (extra == 0) {
    return 1;
  }
  if (extra == 99 || at + extra >= text.size()) {
    return 0;
  }
  uint32_t code = lead & (0x7F >> extra);
  for (size_t k = 1; k <= extra; k++) {
    unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    // Each further byte adds six bits: E2 82 AC starts as 2, becomes 82 and ends as 20AC, all in
    // hexadecimal.
    code = code << 6 | (next & 0x3F);
  }
  static const uint32_t SMALLEST[] = {0, 0x80, 0x800, 0x10000};
  // The shape alone does not settle it: E0 80 80 yields 0, below the 0x800 that three bytes must
  // reach, and ED A0 80 yields the surrogate D800.
  if (code < SMALLEST[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return extra + 1;
}

}  // namespace

std::string manifest_word(const std::string& word) {
  bool plain = !word.empty() && word[0] != '-';
  for (size_t i = 0; i < word.size(); i++) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    if (c <= ' ' || c >= 0x7F || c == '#' || c == '=' || c == '"' || c == '\\') {
      plain = false;
    }
  }
  if (plain) {
    return word;
  }
  std::string quoted = "\"";
  for (size_t i = 0; i < word.size();) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    size_t character = c >= 0x80 ? utf8_length(word, i) : 1;
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < ' ' || c == 0x7F || character == 0) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      quoted += escape;
    } else {
      quoted += word.substr(i, character);
      i += character;
      continue;
    }
    // An escape uses up one byte even where a longer sequence was broken, so the next byte is
    // tried as a lead of its own.
    i++;
  }
  return quoted + "\"";
}

std::string parse_stamp(const std::string& text, uint16_t* dos_time, uint16_t* dos_date) {
  DosDateTime when = {0, 0, 0, 0, 0, 0};
  char separator = 0;
  char rest = 0;
  int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &when.year, &when.month,
                           &when.day, &separator, &when.hour, &when.minute, &when.second, &rest);
  // Six conversions are a stamp without seconds, whose second stays 0; seven include them.
  // Anything after the seconds fills rest, makes eight and is refused.
  bool shaped = (fields == 6 || fields == 7) && (separator == ' ' || separator == 'T');
  if (!shaped) {
    return "stamp " + quoted_word(text) + " is not a date-time YYYY-MM-DD HH:MM[:SS]";
  }
  if (when.year < DOS_FIRST_YEAR || when.year > DOS_LAST_YEAR) {
    return "stamp " + quoted_word(text) + " is outside the DOS range 1980-2107";
  }
  if (!encode_dos_stamp(when, dos_time, dos_date)) {
    return "stamp " + quoted_word(text) + " is not a valid date-time";
  }
  return "";
}
