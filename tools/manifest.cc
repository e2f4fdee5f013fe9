// The manifest parser; see manifest.h.
#include "tools/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "installer/entry_attributes.h"
#include "installer/listing.h"
#include "installer/product_text.h"
#include "installer/script_check.h"
#include "platform/cp437.h"
#include "platform/dos_path.h"
#include "platform/dos_stamp.h"

namespace {

const uint64_t MAX_SHORT_LENGTH = 2147483647;
const uint64_t MAX_OFFSET = 0xFFFFFFFF;
const size_t HOST_PATH_BUFFER = 2 * (LONG_TEXT_MAX_LENGTH + 1);

struct Word {
  std::string text;
  // The part before '=' when the word is key=value outside quotes.
  std::string key;
  std::string value;
};

// Splits a line into words, honouring quotes and dropping a comment.
// Returns an empty string on success, else what is wrong.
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
      word.text += quoted;
    }
    if (seen_equals) {
      word.value = word.text.substr(word.key.size() + 1);
    }
    words->push_back(word);
  }
  return "";
}

// A whole number in decimal or 0x-hexadecimal, within [low, high].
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
  if (used != text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// A word of the manifest in a message, in double quotes; control and
// non-ASCII bytes escaped as the listing shows them, so that none reaches
// a terminal raw.
std::string show(const std::string& text) {
  std::vector<char> quoted(text.size() * 4 + 3);
  quote_name_into(text.c_str(), quoted.data(), quoted.size());
  return quoted[0] == '"' ? std::string(quoted.data()) : "\"" + std::string(quoted.data()) + "\"";
}

// A text of the manifest (UTF-8, or ASCII) as the screen shows it, in
// CP437; what is wrong when a character has no CP437 glyph, is a control
// character, or the text is not UTF-8.
// What stands nearest in CP437 for a character it lacks: the letter
// without its accent, a plain dash or quote, a spelled-out sign; empty
// when nothing does.
std::string nearest_in_cp437(uint32_t code) {
  // U+00C0 to U+017F by their letters without accents ('?' where none).
  static const char LATIN[] =
      "AAAAAAACEEEEIIIIDNOOOOO?OUUUUYTsaaaaaaaceeeeiiiidnooooo?ouuuuyty"
      "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiIiJjKkkLlLlLlLlLlNnNnNnnNn"
      "OoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
  if (code >= 0xC0 && code <= 0x17F) {
    char letter = LATIN[code - 0xC0];
    return letter == '?' ? "" : std::string(1, letter);
  }
  struct Near {
    uint32_t code;
    const char* text;
  };
  static const Near NEAR[] = {
      {0x2010, "-"},   {0x2011, "-"},   {0x2012, "-"},  {0x2013, "-"},   {0x2014, "-"},
      {0x2015, "-"},   {0x2212, "-"},   {0x2018, "'"},  {0x2019, "'"},   {0x201A, "'"},
      {0x201C, "\""},  {0x201D, "\""},  {0x201E, "\""}, {0x2026, "..."}, {0x2022, "\xC2\xB7"},
      {0x00A9, "(c)"}, {0x00AE, "(R)"}, {0x2122, "TM"}, {0x20AC, "EUR"}, {0x00A0, " "},
  };
  for (const Near& near : NEAR) {
    if (near.code == code) {
      return near.text;
    }
  }
  return "";
}

// Why a character has no place in the screen's set: itself (escaped where
// it is an invisible one that could reorder or hide what a terminal shows),
// its code point, and what to use instead.
std::string refused_character(uint32_t code, const std::string& character) {
  char point[16];
  std::snprintf(point, sizeof point, "U+%04X", code);
  bool invisible = code < 0xA1 || (code >= 0x2000 && code <= 0x200F) ||
                   (code >= 0x2028 && code <= 0x202F) || (code >= 0x205F && code <= 0x206F) ||
                   code == 0xFEFF || code >= 0xFFF0;
  std::string nearest = nearest_in_cp437(code);
  return "the character " + (invisible ? show(character) : character) + " (" + point +
         ") has no place in CP437, the screen's set" +
         (nearest.empty() ? "" : "; the nearest it has: " + (nearest == " " ? "a blank" : nearest));
}

std::string to_cp437(const std::string& text, std::string* cp437) {
  cp437->clear();
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (extra < 0 || (extra > 0 && i + static_cast<size_t>(extra) >= text.size())) {
      return "the text is not UTF-8";
    }
    uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; k++) {
      unsigned char next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) {
        return "the text is not UTF-8";
      }
      code = code << 6 | (next & 0x3F);
    }
    std::string character = text.substr(i, static_cast<size_t>(extra) + 1);
    i += static_cast<size_t>(extra) + 1;
    if (code < 0x20 || code == 0x7F) {
      char shown[8];
      std::snprintf(shown, sizeof shown, "0x%02X", code);
      return std::string("the text holds the control character ") + shown;
    }
    int byte = -1;
    for (int candidate = 0x20; candidate < 256 && byte < 0; candidate++) {
      if (candidate != 0x7F && CP437_TO_UNICODE[candidate] == code) {
        byte = candidate;
      }
    }
    if (byte < 0) {
      return refused_character(code, character);
    }
    *cp437 += static_cast<char>(byte);
  }
  return "";
}

// Bytes that no DOS file name holds, besides controls and non-ASCII.
const char NOT_IN_DOS_NAMES[] = " *?\"<>|+,;=[]";

// What keeps name from being a DOS name: a byte no DOS name holds, or a
// component ending in a dot or a space; empty when there is nothing.
std::string dos_name_problem(const std::string& name) {
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); i++) {
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      std::string component = name.substr(start, i - start);
      if (component != "." && component != ".." && !component.empty() && component.back() == '.') {
        return show(component) + " ends in a dot, which a DOS name cannot";
      }
      start = i + 1;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(name[i]);
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", c);
    if (c < 0x20 || c == 0x7F) {
      return std::string("it holds the control character ") + code;
    }
    if (c >= 0x80) {
      return std::string("it holds the byte ") + code +
             ", outside ASCII (a raw record line can carry it)";
    }
    if (std::strchr(NOT_IN_DOS_NAMES, c) != nullptr) {
      return c == ' '
                 ? "it holds a space, which a DOS name cannot"
                 : std::string("it holds '") + static_cast<char>(c) + "', which a DOS name cannot";
    }
  }
  return "";
}

// Checks a name that the installer takes as a path.
std::string check_path_name(const std::string& name) {
  if (name.empty()) {
    return "a name is needed";
  }
  if (name.size() > static_cast<size_t>(NAME_MAX_LENGTH)) {
    return "name " + show(name) +
           " is longer than 13 characters, its directories included: give it a shorter name, "
           "or make its directory the destination with a directory record and name the file "
           "alone";
  }
  std::string problem = dos_name_problem(name);
  if (!problem.empty()) {
    return "name " + show(name) + ": " + problem;
  }
  char clean[64];
  DosPathResult result = clean_dos_path(name.c_str(), clean, sizeof clean);
  if (result != DOS_PATH_OK) {
    return "name " + show(name) + ": " + dos_path_problem(result);
  }
  return "";
}

// Checks a Linux name that the installer takes as a path.
std::string check_linux_name(const std::string& name) {
  if (name.empty()) {
    return "a name is needed";
  }
  if (name.find('\0') != std::string::npos) {
    return "name " + show(name) + " holds a NUL byte, which no Linux name can";
  }
  if (name.size() > static_cast<size_t>(LONG_TEXT_MAX_LENGTH)) {
    return "name " + show(name.substr(0, 40) + "...") + " is longer than 4095 bytes";
  }
  size_t start = 0;
  for (size_t slash = name.find('/');; slash = name.find('/', start)) {
    size_t end = slash == std::string::npos ? name.size() : slash;
    if (end - start > static_cast<size_t>(LONG_COMPONENT_MAX_LENGTH)) {
      return "name " + show(name) + ": a component is longer than 255 bytes";
    }
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  std::vector<char> clean(HOST_PATH_BUFFER);
  DosPathResult result = clean_dos_path(name.c_str(), clean.data(), clean.size(), LINUX_NAMES);
  if (result != DOS_PATH_OK) {
    return "name " + show(name) + ": " + dos_path_problem(result);
  }
  return "";
}

std::string stamp_from_modification_time(const std::string& path, uint16_t* dos_time,
                                         uint16_t* dos_date) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    return "cannot read " + path + ": " + std::strerror(errno);
  }
  struct tm local;
  localtime_r(&status.st_mtime, &local);
  DosDateTime when = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour,        local.tm_min,     local.tm_sec};
  if (!encode_dos_stamp(when, dos_time, dos_date)) {
    return "the modification time of " + path + " is outside the DOS range 1980-2107; give at=";
  }
  return "";
}

class LineParser {
 public:
  LineParser(const std::string& base_directory) : base_directory_(base_directory) {}

  // Parses one line's words into entry; returns what is wrong, if anything.
  std::string parse(const std::vector<Word>& words, ManifestEntry* entry) {
    const std::string& kind = words[0].text;
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    for (size_t i = 1; i < words.size(); i++) {
      if (!words[i].key.empty() && is_option(kind, words[i].key)) {
        if (options.count(words[i].key) != 0) {
          return words[i].key + "= is given twice";
        }
        options[words[i].key] = words[i].value;
        continue;
      }
      const Word& before = words[i - 1];
      if (i > 1 && !before.key.empty() && is_option(kind, before.key)) {
        // at=1994-01-27 02:35: the value was cut at the blank.
        return show(words[i].text) + " follows " + before.text +
               ": a value that holds blanks goes in double quotes, as " + before.key + "=\"" +
               before.value + " " + words[i].text + "\"";
      }
      positional.push_back(words[i].text);
    }
    InstallRecord& record = entry->record;
    std::memset(&record, 0, sizeof record);
    if (kind == "replace" || kind == "preserve") {
      record.type = kind == "replace" ? REC_REPLACE : REC_PRESERVE;
      return expect_positional(kind, positional, 0, 0);
    }
    if (kind == "names") {
      record.type = REC_NAMES;
      std::string problem = expect_positional(kind, positional, 1, 1);
      if (problem.empty() && positional[0] != NAMES_EXACT) {
        problem = "names takes exact alone (names exact: every name below is a Linux name)";
      }
      if (problem.empty() && named_) {
        problem = "names exact must come before the first record that names a file or command";
      }
      std::strcpy(record.name, NAMES_EXACT);
      linux_names_ = true;
      return problem;
    }
    if (kind == "link") {
      record.type = REC_LINK;
      std::string problem = expect_positional(kind, positional, 2, 2);
      if (problem.empty()) {
        problem = set_path_name(positional[0], entry);
      }
      if (problem.empty()) {
        problem = set_link_target(positional[1], entry);
      }
      return problem;
    }
    if (kind == "directory" || kind == "delete" || kind == "stamp") {
      record.type = kind == "directory" ? REC_DIRECTORY : kind == "delete" ? REC_DELETE : REC_STAMP;
      std::string problem = expect_positional(kind, positional, 1, 1);
      if (problem.empty()) {
        problem = set_path_name(positional[0], entry);
      }
      if (problem.empty() && kind == "stamp") {
        if (options.count("at") == 0) {
          return "stamp needs at=STAMP";
        }
        problem = parse_stamp(options["at"], &record.dos_time, &record.dos_date);
      }
      return problem;
    }
    if (kind == "file") {
      record.type = REC_FILE;
      if (positional.size() >= 2 && positional.back() == "store") {
        entry->store = true;
        positional.pop_back();
      }
      std::string problem = expect_positional(kind, positional, 1, 2);
      if (problem.empty()) {
        problem = set_path_name(positional[0], entry);
      }
      if (!problem.empty()) {
        return problem;
      }
      std::string source = positional.size() > 1 ? positional[1] : positional[0];
      if (positional.size() == 1 && !linux_names_) {
        std::replace(source.begin(), source.end(), '\\', '/');
      }
      problem = set_source(source, entry);
      if (!problem.empty()) {
        return problem;
      }
      set_length(entry);
      if (options.count("mode") != 0) {
        problem = parse_mode(options["mode"], &record.reserved);
        if (!problem.empty()) {
          return problem;
        }
      }
      if (options.count("at") != 0) {
        return parse_stamp(options["at"], &record.dos_time, &record.dos_date);
      }
      return stamp_from_modification_time(entry->source, &record.dos_time, &record.dos_date);
    }
    if (kind == "execute") {
      record.type = REC_EXECUTE;
      std::string problem = expect_positional(kind, positional, 1, 2);
      if (!problem.empty()) {
        return problem;
      }
      if (positional.size() == 2) {
        if (positional[1] != "required") {
          return "unexpected " + show(positional[1]) + " after execute (only required may follow " +
                 "the command; quote a command line that holds blanks)";
        }
        record.reserved = EXECUTE_REQUIRED;
      }
      const std::string& command = positional[0];
      if (command.empty()) {
        return "execute needs a command";
      }
      if (command.find('\0') != std::string::npos ||
          command.size() > static_cast<size_t>(LONG_TEXT_MAX_LENGTH)) {
        return "command " + show(command.substr(0, 40)) +
               " holds a NUL byte or is longer than 4095 bytes";
      }
      named_ = true;
      entry->name = command;
      entry->linux_name = linux_names_;
      if (command.size() > static_cast<size_t>(NAME_MAX_LENGTH)) {
        // Run as written through the shell; an installer that knows no
        // carried command fails the stand-in instead.
        add_entry_attribute(ATTRIBUTE_NAME, command, entry);
        entry->linux_name = true;
        std::strcpy(record.name, LONG_COMMAND_STAND_IN);
      } else {
        std::strcpy(record.name, command.c_str());
      }
      return "";
    }
    if (kind == "record") {
      return parse_raw(positional, options, entry);
    }
    return "unknown record kind " + show(kind) +
           " (expected names, replace, preserve, directory, file, link, stamp, delete, execute, "
           "record, banner, copyright, start or marker)";
  }

  // Whether the manifest gave the text of a kind.
  bool text_given(int kind) const { return texts_given_[kind]; }

  static int text_kind(const std::string& kind) {
    return kind == "banner"      ? TEXT_BANNER
           : kind == "copyright" ? TEXT_COPYRIGHT
           : kind == "start"     ? TEXT_START
           : kind == "marker"    ? TEXT_MARKER
                                 : 0;
  }

  // A line of the product's texts, which becomes one record or several.
  std::string parse_text(const std::vector<Word>& words, int line,
                         std::vector<ManifestEntry>* entries) {
    const std::string& kind = words[0].text;
    int text = text_kind(kind);
    if (words.size() < 2) {
      return kind + " needs " + (text == TEXT_MARKER ? "a name" : "a text");
    }
    bool required = text == TEXT_MARKER && words.size() == 3 && words[2].text == "required";
    if (words.size() > (required ? 3 : 2)) {
      return "unexpected " + show(words[required ? 3 : 2].text) + " after " + kind +
             (text == TEXT_MARKER ? " (a marker takes its name and, when the release installs "
                                    "only over an existing installation, required)"
                                  : " (quote a text that holds blanks)");
    }
    if (texts_given_[text]) {
      return kind + " is given twice";
    }
    texts_given_[text] = true;
    std::string cp437;
    std::string problem = to_cp437(words[1].text, &cp437);
    if (problem.empty() && text == TEXT_MARKER) {
      problem = check_path_name(words[1].text);
    }
    if (problem.empty() && text == TEXT_START && cp437.find_first_of(" \t") != std::string::npos) {
      problem = "start needs one word";
    }
    int longest = product_text_max_length(text);
    if (problem.empty() && cp437.size() > static_cast<size_t>(longest)) {
      problem = kind + " is " + std::to_string(cp437.size()) + " characters, more than " +
                std::to_string(longest);
    }
    if (!problem.empty()) {
      return problem;
    }
    // The example release's own text needs no records: the installer
    // shows it without them.
    ProductTexts defaults;
    default_product_texts(&defaults);
    const char* const DEFAULTS[] = {"", defaults.banner, defaults.copyright, defaults.start,
                                    defaults.marker};
    InstallRecord records[TEXT_PIECES_MAX + 1];
    int count = cp437 == DEFAULTS[text] ? 0 : encode_product_text(text, cp437.c_str(), records);
    if (required) {
      encode_product_text(TEXT_MARKER_REQUIRED, MARKER_REQUIRED_TEXT, records + count);
      count++;
    }
    for (int i = 0; i < count; i++) {
      ManifestEntry entry;
      entry.record = records[i];
      entry.line = line;
      entries->push_back(entry);
    }
    return "";
  }

 private:
  static bool is_option(const std::string& kind, const std::string& key) {
    if (kind == "file") {
      return key == "at" || key == "mode";
    }
    if (kind == "stamp") {
      return key == "at";
    }
    if (kind == "record") {
      return key == "name" || key == "time" || key == "date" || key == "length" || key == "data" ||
             key == "reserved";
    }
    return false;
  }

  static std::string expect_positional(const std::string& kind,
                                       const std::vector<std::string>& positional, size_t low,
                                       size_t high) {
    if (positional.size() < low) {
      return kind + " needs a name";
    }
    if (positional.size() > high) {
      return "unexpected " + show(positional[high]) + " after " + kind +
             " (a word or value that holds blanks goes in double quotes, as at=\"1994-01-27 "
             "02:35\")";
    }
    return "";
  }

  // mode=NNNN, octal permission bits: kept in the file record's reserved
  // field with FILE_MODE_GIVEN, so that zero still means no mode.
  static std::string parse_mode(const std::string& text, uint16_t* reserved) {
    if (text.empty() || text.find_first_not_of("01234567") != std::string::npos ||
        text.size() > 4) {
      return "mode= needs octal permission bits, such as 0755";
    }
    unsigned long mode = std::stoul(text, nullptr, 8);
    if (mode > 0777) {
      return "mode=" + text + ": setuid, setgid and sticky bits are refused";
    }
    *reserved = static_cast<uint16_t>(FILE_MODE_GIVEN | mode);
    return "";
  }

  // A name in the record's field when it is a DOS name that fits it (a
  // Linux one too, when it is spelled as one), else carried in front of
  // the record, its field left empty, and matched as a Linux name.
  std::string set_path_name(const std::string& name, ManifestEntry* entry) {
    named_ = true;
    if (name.empty()) {
      return "a name is needed";
    }
    std::string linux_name = name;
    if (!linux_names_) {
      if (check_path_name(name).empty()) {
        std::strcpy(entry->record.name, name.c_str());
        entry->name = name;
        return "";
      }
      std::vector<char> clean(HOST_PATH_BUFFER);
      DosPathResult result = clean_dos_path(name.c_str(), clean.data(), clean.size());
      if (result != DOS_PATH_OK) {
        return "name " + show(name) + ": " + dos_path_problem(result);
      }
      std::replace(linux_name.begin(), linux_name.end(), '\\', '/');
    }
    std::string problem = check_linux_name(linux_name);
    if (!problem.empty()) {
      return problem;
    }
    entry->name = linux_name;
    entry->linux_name = true;
    if (linux_names_ && linux_name.find('\\') == std::string::npos &&
        check_path_name(linux_name).empty()) {
      std::strcpy(entry->record.name, linux_name.c_str());
      return "";
    }
    add_entry_attribute(ATTRIBUTE_NAME, linux_name, entry);
    return "";
  }

  static std::string set_link_target(const std::string& target, ManifestEntry* entry) {
    if (target.empty() || target.find('\0') != std::string::npos ||
        target.size() > static_cast<size_t>(LONG_TEXT_MAX_LENGTH)) {
      return "link target " + show(target.substr(0, 40)) +
             " is empty, holds a NUL byte or is longer than 4095 bytes";
    }
    add_entry_attribute(ATTRIBUTE_LINK_TARGET, target, entry);
    return "";
  }

  // A length past the field's carried in front of the record, the field
  // -1.
  static void set_length(ManifestEntry* entry) {
    if (entry->data_size <= MAX_SHORT_LENGTH) {
      entry->record.length = static_cast<int32_t>(entry->data_size);
      return;
    }
    add_entry_attribute(ATTRIBUTE_LENGTH, std::to_string(entry->data_size), entry);
    entry->record.length = -1;
  }

  std::string set_source(const std::string& source, ManifestEntry* entry) {
    std::filesystem::path path(source);
    if (path.is_relative()) {
      path = std::filesystem::path(base_directory_) / path;
    }
    entry->source = path.string();
    struct stat status;
    if (stat(entry->source.c_str(), &status) != 0) {
      return "cannot read " + entry->source + ": " + std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
      return entry->source + " is not a regular file";
    }
    entry->data_size = static_cast<uint64_t>(status.st_size);
    return "";
  }

  std::string parse_raw(const std::vector<std::string>& positional,
                        std::map<std::string, std::string>& options, ManifestEntry* entry) {
    InstallRecord& record = entry->record;
    if (positional.empty()) {
      return "record needs a type";
    }
    if (positional.size() > 1) {
      return "unexpected " + show(positional[1]) + " after record";
    }
    std::optional<int64_t> type = parse_number(positional[0], 0, 0xFFFF);
    for (uint16_t known = 0; !type && known < 16; known++) {
      const char* name = record_type_name(known);
      if (name != nullptr && positional[0] == name) {
        type = known;
      }
    }
    if (!type) {
      return "record type " + show(positional[0]) + " is neither 0-65535 nor a record kind";
    }
    record.type = static_cast<uint16_t>(*type);
    const std::string& name = options["name"];
    if (name.size() > static_cast<size_t>(NAME_FIELD_SIZE)) {
      return "name " + show(name) + " is longer than the 14-byte field";
    }
    std::memcpy(record.name, name.data(), name.size());
    static const char* const WORDS[] = {"time", "date", "reserved"};
    uint16_t* fields[] = {&record.dos_time, &record.dos_date, &record.reserved};
    for (int i = 0; i < 3; i++) {
      if (options.count(WORDS[i]) == 0) {
        continue;
      }
      std::optional<int64_t> value = parse_number(options[WORDS[i]], 0, 0xFFFF);
      if (!value) {
        return std::string(WORDS[i]) + "= needs a number from 0 to 0xFFFF";
      }
      *fields[i] = static_cast<uint16_t>(*value);
    }
    if (options.count("data") != 0) {
      std::string problem = set_source(options["data"], entry);
      if (!problem.empty()) {
        return problem;
      }
    }
    if (options.count("length") != 0) {
      std::optional<int64_t> length = parse_number(options["length"], INT32_MIN, UINT32_MAX);
      if (!length) {
        return "length= needs a number from -2147483648 to 0xFFFFFFFF";
      }
      record.length = static_cast<int32_t>(static_cast<uint32_t>(*length));
    } else {
      record.length = static_cast<int32_t>(static_cast<uint32_t>(entry->data_size));
    }
    return "";
  }

  std::string base_directory_;
  bool texts_given_[TEXT_MARKER + 1] = {};
  // After "names exact"; after the first record with a name.
  bool linux_names_ = false;
  bool named_ = false;
};

std::string located(const std::string& file_name, int line, const std::string& message) {
  return file_name + ":" + std::to_string(line) + ": " + message;
}

}  // namespace

void add_entry_attribute(int kind, const std::string& text, ManifestEntry* entry) {
  std::vector<InstallRecord> records(LONG_TEXT_PIECES_MAX);
  int count = encode_entry_attribute(kind, text.data(), text.size(), records.data());
  entry->attributes.insert(entry->attributes.end(), records.begin(), records.begin() + count);
}

std::string manifest_name_problem(const std::string& name) {
  return check_path_name(name);
}

// How many bytes from at make one UTF-8 character (a shortest form, no
// surrogate); 0 when those there make none.
static size_t utf8_length(const std::string& text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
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
    code = code << 6 | (next & 0x3F);
  }
  static const uint32_t SMALLEST[] = {0, 0x80, 0x800, 0x10000};
  if (code < SMALLEST[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return extra + 1;
}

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
  bool shaped = (fields == 6 || fields == 7) && (separator == ' ' || separator == 'T');
  if (!shaped) {
    return "stamp " + show(text) + " is not a date-time YYYY-MM-DD HH:MM[:SS]";
  }
  if (when.year < DOS_FIRST_YEAR || when.year > DOS_LAST_YEAR) {
    return "stamp " + show(text) + " is outside the DOS range 1980-2107";
  }
  if (!encode_dos_stamp(when, dos_time, dos_date)) {
    return "stamp " + show(text) + " is not a valid date-time";
  }
  return "";
}

bool parse_manifest(const std::string& text, const std::string& file_name,
                    const std::string& base_directory, Manifest* manifest, std::string* error) {
  LineParser parser(base_directory);
  // A byte-order mark at the start, as some editors write, is no text.
  static const char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";
  std::istringstream lines(text.compare(0, 3, BYTE_ORDER_MARK) == 0 ? text.substr(3) : text);
  std::string line;
  int number = 0;
  std::vector<std::string> errors;
  while (std::getline(lines, line)) {
    number++;
    std::vector<Word> words;
    std::string problem = split_words(line, &words);
    if (problem.empty() && words.empty()) {
      continue;
    }
    ManifestEntry entry;
    entry.line = number;
    if (problem.empty() && LineParser::text_kind(words[0].text) != 0) {
      problem = parser.parse_text(words, number, &manifest->entries);
      if (problem.empty()) {
        continue;
      }
    }
    if (problem.empty()) {
      problem = parser.parse(words, &entry);
    }
    if (!problem.empty()) {
      errors.push_back(located(file_name, number, problem));
      continue;
    }
    manifest->entries.push_back(entry);
  }
  for (int kind = TEXT_BANNER; kind <= TEXT_MARKER; kind++) {
    manifest->texts_given[kind] = parser.text_given(kind);
  }
  // Every error of the manifest at once, so that one run shows what to mend.
  const size_t SHOWN_ERRORS = 20;
  error->clear();
  for (size_t i = 0; i < errors.size() && i < SHOWN_ERRORS; i++) {
    *error += (i > 0 ? "\n" : "") + errors[i];
  }
  if (errors.size() > SHOWN_ERRORS) {
    *error +=
        "\n" + file_name + ": and " + std::to_string(errors.size() - SHOWN_ERRORS) + " more errors";
  }
  return errors.empty();
}

namespace {

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// A path as the installer compares it: cleaned, in capitals for a DOS
// name, as it stands for a Linux one.
std::string comparable_path(const std::string& name, bool linux_name) {
  std::vector<char> clean(HOST_PATH_BUFFER);
  if (clean_dos_path(name.c_str(), clean.data(), clean.size(),
                     linux_name ? LINUX_NAMES : DOS_NAMES) != DOS_PATH_OK) {
    return linux_name ? name : upper(name);
  }
  return linux_name ? std::string(clean.data()) : upper(clean.data());
}

}  // namespace

namespace {

// Whether a command's word is a program of this machine's PATH or a word
// the shell knows itself, so that it need not be packed.
bool shell_command_here(const std::string& word) {
  static const char* const BUILT_INS[] = {"exit",  "return", "eval",   "exec", ".",      "command",
                                          "cd",    "echo",   "printf", "set",  "export", "test",
                                          "[",     "true",   "false",  "read", "shift",  "trap",
                                          "umask", "wait",   ":"};
  for (const char* built_in : BUILT_INS) {
    if (word == built_in) {
      return true;
    }
  }
  if (word.find('/') != std::string::npos) {
    return true;  // a path: where it leads is the user's machine's business
  }
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    std::string candidate = (directory.empty() ? "." : directory) + "/" + word;
    if (access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// The directory part of a cleaned path ("." for none).
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> manifest_warnings(const Manifest& manifest, const std::string& file_name,
                                           const std::string& output_name) {
  std::vector<std::string> warnings;
  std::vector<std::string> missing;
  for (int kind : {TEXT_BANNER, TEXT_COPYRIGHT, TEXT_START}) {
    static const char* const NAMES[] = {"", "banner", "copyright", "start"};
    if (!manifest.texts_given[kind]) {
      missing.push_back(NAMES[kind]);
    }
  }
  if (!missing.empty()) {
    std::string named = missing[0];
    for (size_t i = 1; i < missing.size(); i++) {
      named += (i + 1 == missing.size() ? " or " : ", ") + missing[i];
    }
    warnings.push_back(file_name + ": no " + named +
                       " line: the installer will show the example release's (TarnBBS-DOS "
                       "v2.35, type TARN to start) instead of your product's");
  }
  std::vector<std::string> created = {"."};
  auto is_created = [&](const std::string& directory) {
    return std::find(created.begin(), created.end(), directory) != created.end() ||
           std::find(created.begin(), created.end(), upper(directory)) != created.end();
  };
  std::string own = upper(std::filesystem::path(output_name).filename().string());
  bool own_is_program = dos_is_program_name(own.c_str());
  std::string own_stem = own_is_program ? own.substr(0, own.rfind('.')) : own;
  // Files by the path the installer matches (ignoring case), as spelled.
  std::map<std::string, std::pair<std::string, int>> files;
  // Programs packed (their names' stems, in capitals), by the directory
  // they went to.
  std::map<std::string, std::string> programs;
  std::string destination = ".";
  bool destination_linux = false;
  for (const ManifestEntry& entry : manifest.entries) {
    const InstallRecord& record = entry.record;
    if (record.type == REC_FILE && !entry.linux_name) {
      std::string spelled = destination == "." ? entry.name : destination + "\\" + entry.name;
      auto [known, added] =
          files.emplace(comparable_path(spelled, false), std::make_pair(spelled, entry.line));
      if (!added && known->second.first != spelled) {
        warnings.push_back(
            located(file_name, entry.line,
                    "file " + show(entry.name) + " differs from " + show(known->second.first) +
                        " (line " + std::to_string(known->second.second) +
                        ") only in case: the installer matches names ignoring case, so this one "
                        "replaces that one"));
      }
    }
    if (record.type == REC_FILE || record.type == REC_STAMP) {
      std::string joined = destination == "."
                               ? entry.name
                               : destination + (entry.linux_name ? "/" : "\\") + entry.name;
      std::string path = comparable_path(joined, entry.linux_name || destination_linux);
      std::string parent = parent_of(path);
      if (!is_created(parent)) {
        if (!entry.linux_name) {
          std::replace(parent.begin(), parent.end(), '/', '\\');
        }
        warnings.push_back(located(file_name, entry.line,
                                   std::string(record.type == REC_FILE ? "file " : "stamp ") +
                                       show(entry.name) + ": no earlier record creates " +
                                       show(parent) +
                                       ", so it must exist where the installer runs or the " +
                                       (record.type == REC_FILE ? "file is lost" : "stamp fails")));
      }
      std::string name = upper(path.substr(path.rfind('/') + 1));
      if (record.type == REC_FILE && dos_is_program_name(name.c_str())) {
        programs.emplace(name.substr(0, name.rfind('.')), upper(parent));
        programs.emplace(name, upper(parent));
      }
    }
    if (record.type == REC_DIRECTORY) {
      destination = entry.name;
      destination_linux = entry.linux_name;
      std::string path = comparable_path(entry.name, entry.linux_name);
      std::string parent = parent_of(path);
      if (!is_created(parent)) {
        if (!entry.linux_name) {
          std::replace(parent.begin(), parent.end(), '/', '\\');
        }
        warnings.push_back(located(file_name, entry.line,
                                   "directory " + show(entry.name) +
                                       ": no earlier record creates " + show(parent) +
                                       ", so it must exist where the installer runs or the "
                                       "directory and its files are lost"));
      }
      created.push_back(path);
    }
    if (record.type == REC_EXECUTE && !entry.name.empty()) {
      std::string spelled = entry.name.substr(0, entry.name.find(' '));
      std::string word = upper(spelled);
      if (!own.empty() && (word == own || (own_is_program && word == own_stem))) {
        warnings.push_back(located(
            file_name, entry.line,
            "execute " + show(entry.name) + ": the word names the installer itself (" + own +
                "), which never runs itself; the command runs another program of that name "
                "or none"));
        continue;
      }
      auto packed = programs.find(word);
      if (packed != programs.end() && packed->second != ".") {
        warnings.push_back(located(file_name, entry.line,
                                   "execute " + show(entry.name) + ": its program went into " +
                                       show(packed->second) +
                                       ", but commands run in the current directory"));
      } else if (packed == programs.end() && !shell_command_here(spelled)) {
        warnings.push_back(located(file_name, entry.line,
                                   "execute " + show(entry.name) + ": " + show(spelled) +
                                       " is neither packed nor a command of this machine"));
      }
    }
  }
  return warnings;
}

bool check_layout(const Manifest& manifest, uint64_t stub_size, const std::string& file_name,
                  std::string* error) {
  if (stub_size > MAX_OFFSET) {
    *error = file_name + ": the stub is larger than the trailer's 32-bit offset reaches";
    return false;
  }
  uint64_t covered = 0;
  for (const ManifestEntry& entry : manifest.entries) {
    covered += RECORD_SIZE * (entry.attributes.size() + 1) + entry.stored_size();
    if (covered > CHECK_COVERED_MAX) {
      *error = located(file_name, entry.line,
                       "the script would grow past 256 TiB, beyond what its check covers");
      return false;
    }
  }
  return true;
}
