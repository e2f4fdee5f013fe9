// The manifest parser; see manifest.h.
#include "tools/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "installer/format/entry_attributes.h"
#include "installer/format/product_text.h"
#include "installer/format/script_check.h"
#include "platform/cp437.h"
#include "platform/dos_path.h"
#include "platform/dos_stamp.h"

namespace {

// Turns manifest text into a list of entries, each an install record with the attribute records
// that go in front of it and, for a file, its source and size. parse_manifest feeds one LineParser
// the lines in order, since the reading of a line can depend on those before it. License and
// product text lines may become several records, other lines one entry. A line that fails adds an
// error and the parse goes on. The functions at the end serve the packing: they read a sparse
// source's data, notice a source that changed, and bound the script's size.
const uint64_t MAX_SHORT_LENGTH = 2147483647;
const uint64_t MAX_OFFSET = 0xFFFFFFFF;
// About 3,000 years either side of 1970: what a time record's text holds.
const int64_t EXACT_SECONDS_MAX = 94672800000;

// What stands nearest in CP437 for a character it lacks: the letter
// without its accent, a plain dash or quote, a spelled-out sign; empty
// when nothing does.
std::string nearest_in_cp437(uint32_t code) {
  // U+00C0 to U+017F by their letters without accents ('?' where none).
  static const char LATIN[] =
      "AAAAAAACEEEEIIIIDNOOOOO?OUUUUYTsaaaaaaaceeeeiiiidnooooo?ouuuuyty"
      "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiIiJjKkkLlLlLlLlLlNnNnNnnNn"
      "OoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
  // The table is indexed by the distance from U+00C0 and needs one character for each of the 192
  // code points up to U+017F. U+00C3 is entry 3, an A; U+00D7, the multiplication sign, is entry
  // 23, where ? stands for no letter.
  if (code >= 0xC0 && code <= 0x17F) {
    char letter = LATIN[code - 0xC0];
    return letter == '?' ? "" : std::string(1, letter);
  }
  struct Near {
    uint32_t code;
    const char* text;
  };
  // The texts are UTF-8, like the message they end up in: the one for the bullet, U+2022, is the
  // two bytes of U+00B7. The no-break space maps to a plain blank, which refused_character spells
  // out, since a blank would not be seen in the message.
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
  return "the character " + (invisible ? quoted_word(character) : character) + " (" + point +
         ") has no place in CP437, the screen's set" +
         (nearest.empty() ? "" : "; the nearest it has: " + (nearest == " " ? "a blank" : nearest));
}

// A text of the manifest (UTF-8, or ASCII) as the screen shows it, in
// CP437; what is wrong when a character has no CP437 glyph, is a control
// character, or the text is not UTF-8.
std::string to_cp437(const std::string& text, std::string* cp437) {
  cp437->clear();
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes follow: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3. A byte
    // from 0x80 to 0xBF cannot begin a character and gives -1, which is refused below together
    // with a character cut off by the end of the text.
    int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (extra < 0 || (extra > 0 && i + static_cast<size_t>(extra) >= text.size())) {
      return "the text is not UTF-8";
    }
    // The mask leaves the lead byte's own bits, and each following byte adds six more. For C3 A9
    // the lead leaves 0x03; shifted by six and joined with 0x29 that makes U+00E9.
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
    // The search starts at 0x20 and passes over 0x7F, so the result never holds a control byte,
    // whatever glyph the table has there. U+00E9 is found at 0x82.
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
    // The end of the name counts as a separator, so the last component gets the same test as those
    // before it. The components . and .. pass, and so does an empty one between two separators,
    // while ... is refused for its last dot.
    if (i == name.size() || name[i] == '\\' || name[i] == '/') {
      std::string component = name.substr(start, i - start);
      if (component != "." && component != ".." && !component.empty() && component.back() == '.') {
        return quoted_word(component) + " ends in a dot, which a DOS name cannot";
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
    // strchr would also match a NUL, with the string's own terminator, but control characters have
    // been refused by now.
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
  // Thirteen characters leave room in the record's 14-byte field for the NUL that strcpy adds in
  // set_path_name. Separators count as well: DATA\FILE1.TXT has 14 characters and is too long.
  if (name.size() > static_cast<size_t>(NAME_MAX_LENGTH)) {
    return "name " + quoted_word(name) +
           " is longer than 13 characters, its directories included: give it a shorter name, "
           "or make its directory the destination with a directory record and name the file "
           "alone";
  }
  std::string problem = dos_name_problem(name);
  if (!problem.empty()) {
    return "name " + quoted_word(name) + ": " + problem;
  }
  // Only the verdict is wanted: the cleaned form is dropped, and the caller stores the name as it
  // was written.
  char clean[64];
  DosPathResult result = clean_dos_path(name.c_str(), clean, sizeof clean);
  if (result != DOS_PATH_OK) {
    return "name " + quoted_word(name) + ": " + dos_path_problem(result);
  }
  return "";
}

// Checks a Linux name that the installer takes as a path.
std::string check_linux_name(const std::string& name) {
  if (name.empty()) {
    return "a name is needed";
  }
  // clean_dos_path gets the name as a C string and would see nothing after a NUL, so the rest of
  // the name would go unchecked.
  if (name.find('\0') != std::string::npos) {
    return "name " + quoted_word(name) + " holds a NUL byte, which no Linux name can";
  }
  if (name.size() > static_cast<size_t>(LONG_TEXT_MAX_LENGTH)) {
    return "name " + quoted_word(name.substr(0, 40) + "...") + " is longer than 4095 bytes";
  }
  size_t start = 0;
  // Each pass measures one component, from start to the next slash or to the end of the name. The
  // loop stops only after the last one is measured, so a name without a slash is covered too. An
  // empty component, as in a//b, has length 0 and passes this test.
  for (size_t slash = name.find('/');; slash = name.find('/', start)) {
    size_t end = slash == std::string::npos ? name.size() : slash;
    if (end - start > static_cast<size_t>(LONG_COMPONENT_MAX_LENGTH)) {
      return "name " + quoted_word(name) + ": a component is longer than 255 bytes";
    }
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  std::vector<char> clean(CLEANED_NAME_SIZE);
  DosPathResult result = clean_dos_path(name.c_str(), clean.data(), clean.size(), LINUX_NAMES);
  if (result != DOS_PATH_OK) {
    return "name " + quoted_word(name) + ": " + dos_path_problem(result);
  }
  return "";
}

// A file is packed sparse when it is at least SPARSE_FILE_MIN bytes and
// its holes hold SPARSE_HOLES_MIN bytes or more; its data in at most
// SPARSE_EXTENTS_PACKED extents (the nearest ones joined, their holes
// packed as zeros), which keeps the attribute's text within its limit.
const uint64_t SPARSE_FILE_MIN = 1 << 20;
const uint64_t SPARSE_HOLES_MIN = 256 << 10;
const size_t SPARSE_EXTENTS_PACKED = 64;
static_assert(SPARSE_EXTENTS_PACKED <= SPARSE_EXTENTS_MAX, "the installer takes them all");

// The data extents of the file open as fd, size bytes, as SEEK_DATA and
// SEEK_HOLE find them; false where the file system tells none.
bool find_data_extents(int fd, uint64_t size, std::vector<std::pair<uint64_t, uint64_t>>* extents) {
  extents->clear();
  off_t at = 0;
  while (static_cast<uint64_t>(at) < size) {
    // SEEK_DATA finds the next byte of data at or after the position, and SEEK_HOLE below finds
    // where that data ends. The end of a file counts as a hole, so a file without any gives the
    // single extent from 0 to its size.
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO means that no data follows: the rest of the file is a hole and the list is complete,
      // even if empty. Any other error means that the extents are not known.
      return errno == ENXIO;
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      return false;
    }
    // A file that has grown since its stat can report a hole past size; the extent then ends at
    // size, the length that the entry was measured with.
    hole = static_cast<uint64_t>(hole) > size ? static_cast<off_t>(size) : hole;
    extents->push_back({static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data)});
    at = hole;
  }
  return true;
}

// Joins neighbours whose hole is smaller than a gap that doubles until no
// more than SPARSE_EXTENTS_PACKED are left.
void coarsen_extents(std::vector<std::pair<uint64_t, uint64_t>>* extents) {
  // A list that is short enough already is left as it is. Otherwise the passes close holes below 4
  // KiB, then below 8 KiB, 16 KiB and so on, so the holes that save least are given up first. The
  // gap grows until enough neighbours have been joined.
  for (uint64_t gap = 4096; extents->size() > SPARSE_EXTENTS_PACKED; gap *= 2) {
    std::vector<std::pair<uint64_t, uint64_t>> joined;
    for (const auto& extent : *extents) {
      if (!joined.empty() && extent.first - (joined.back().first + joined.back().second) < gap) {
        // The joined extent reaches to the end of the later one, with the hole inside it: (0,
        // 4096) and (6144, 2048) have 2048 bytes between them and become (0, 8192).
        joined.back().second = extent.first + extent.second - joined.back().first;
      } else {
        joined.push_back(extent);
      }
    }
    *extents = joined;
  }
}

// Whether the source is packed sparse, and its extents when it is.
void find_sparse_layout(ManifestEntry* entry) {
  const struct stat& status = entry->source_status;
  uint64_t size = static_cast<uint64_t>(status.st_size);
  // A cheap test before the file is opened. st_blocks counts units of 512 bytes, and what they
  // hold plus 256 KiB must not exceed the size. For a file of 1 MiB, 1536 blocks are 768 KiB and
  // just pass, while 1537 do not.
  if (size < SPARSE_FILE_MIN ||
      static_cast<uint64_t>(status.st_blocks) * 512 + SPARSE_HOLES_MIN > size) {
    return;
  }
  int fd = open(entry->source.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  bool found = fd >= 0 && find_data_extents(fd, size, &extents);
  if (fd >= 0) {
    close(fd);
  }
  coarsen_extents(&extents);
  // The data is summed after the joining, because a closed hole is packed as zeros and saves
  // nothing. If too little is left in holes, or the extents were not found, the entry stays
  // untouched and the file is packed whole.
  uint64_t data = 0;
  for (const auto& extent : extents) {
    data += extent.second;
  }
  if (!found || size - data < SPARSE_HOLES_MIN) {
    return;
  }
  // From here on data_size is the sum of the extents, the bytes to be packed, and file_size is the
  // source's length with its holes. Code that needs the one must not take the other.
  entry->sparse = true;
  entry->data_extents = extents;
  entry->file_size = size;
  entry->data_size = data;
}

// The stamp of a file's modification time. A time outside what a DOS
// stamp holds (1980 to 2107) is stamped as the nearest it holds, as zip
// does, and *clamped says what was done, for a warning.
std::string stamp_from_modification_time(const std::string& path, uint16_t* dos_time,
                                         uint16_t* dos_date, std::string* clamped) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    return "cannot read " + path + ": " + std::strerror(errno);
  }
  struct tm local;
  localtime_r(&status.st_mtime, &local);
  DosDateTime when = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour,        local.tm_min,     local.tm_sec};
  if (encode_dos_stamp(when, dos_time, dos_date)) {
    return "";
  }
  bool early = when.year < 1980;
  // The latest stamp ends in second 58, not 59, because a DOS time counts seconds in steps of two.
  DosDateTime nearest =
      early ? DosDateTime{1980, 1, 1, 0, 0, 0} : DosDateTime{2107, 12, 31, 23, 59, 58};
  encode_dos_stamp(nearest, dos_time, dos_date);
  char text[96];
  std::snprintf(text, sizeof text, "modified %04d-%02d-%02d, %s what a DOS stamp holds: stamped %s",
                when.year, when.month, when.day, early ? "before" : "after",
                early ? "1980-01-01 00:00:00" : "2107-12-31 23:59:58");
  *clamped = text;
  return "";
}

// Turns the words of a line into records and remembers what later lines depend on: whether names
// exact has been met, whether a name or command has, and which texts and license were given. One
// object must therefore see the whole manifest, from the first line to the last.
class LineParser {
 public:
  LineParser(const std::string& base_directory) : base_directory_(base_directory) {}

  // Parses one line's words into entry; returns what is wrong, if anything.
  std::string parse(const std::vector<Word>& words, ManifestEntry* entry) {
    const std::string& kind = words[0].text;
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    for (size_t i = 1; i < words.size(); i++) {
      // A key that the kind does not take is no error here. The word goes on to the positional
      // ones with its text whole, so a command may hold an equals sign.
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
        return quoted_word(words[i].text) + " follows " + before.text +
               ": a value that holds blanks goes in double quotes, as " + before.key + "=\"" +
               before.value + " " + words[i].text + "\"";
      }
      positional.push_back(words[i].text);
    }
    InstallRecord& record = entry->record;
    // A field that its kind does not set must be zero in the script. The zeros also pad the name:
    // parse_raw copies a short one without a NUL of its own.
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
      // Names met so far were checked and stored by DOS rules, so a switch after them would have
      // one manifest read its names in two ways.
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
      return problem.empty() ? set_exact_time(options, nullptr, entry) : problem;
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
        // The stamp must be in the record before set_exact_time runs, which derives the exact time
        // from those two fields when no mtime= is given.
        problem = parse_stamp(options["at"], &record.dos_time, &record.dos_date);
      }
      if (problem.empty() && kind == "directory" && options.count("mode") != 0) {
        problem = parse_directory_mode(options["mode"], &record.reserved);
      }
      if (problem.empty() && kind != "delete") {
        problem = set_exact_time(options, nullptr, entry);
      }
      return problem;
    }
    if (kind == "file") {
      record.type = REC_FILE;
      bool keep = false;
      // The flags are taken from the end, in either order, but the first word is left alone. So
      // "file keep store" packs a file named keep with the store flag, and "file store" packs one
      // named store.
      while (positional.size() >= 2 &&
             (positional.back() == "store" || positional.back() == "keep")) {
        (positional.back() == "store" ? entry->store : keep) = true;
        positional.pop_back();
      }
      std::string problem = expect_positional(kind, positional, 1, 2);
      if (problem.empty()) {
        problem = set_path_name(positional[0], entry);
      }
      if (!problem.empty()) {
        return problem;
      }
      // With a single word the name is also the path of the source. Its backslashes become slashes
      // so that the file is found here; under names exact a backslash is an ordinary byte of the
      // name and stays.
      std::string source = positional.size() > 1 ? positional[1] : positional[0];
      if (positional.size() == 1 && !linux_names_) {
        std::replace(source.begin(), source.end(), '\\', '/');
      }
      problem = set_source(source, entry);
      if (!problem.empty()) {
        return problem;
      }
      // Stored as it stands, holes and all; else sparse where it is.
      if (!entry->store) {
        find_sparse_layout(entry);
      }
      if (entry->sparse) {
        // The layout travels as text in an attribute in front of the file record, with the full
        // size and the extents in file order. coarsen_extents left at most SPARSE_EXTENTS_PACKED
        // of them, which the static_assert keeps within SPARSE_EXTENTS_MAX.
        SparseLayout layout;
        layout.size = static_cast<int64_t>(entry->file_size);
        layout.count = static_cast<int>(entry->data_extents.size());
        for (int i = 0; i < layout.count; i++) {
          layout.extents[i] = {
              static_cast<int64_t>(entry->data_extents[static_cast<size_t>(i)].first),
              static_cast<int64_t>(entry->data_extents[static_cast<size_t>(i)].second)};
        }
        char text[LONG_TEXT_MAX_LENGTH + 1];
        format_extents(layout, text);
        add_entry_attribute(ATTRIBUTE_EXTENTS, text, entry);
      }
      // This has to follow find_sparse_layout, which lowers data_size. A sparse file of 5 GiB with
      // 1 GiB of data then has a length that fits the record's field, and needs no length
      // attribute.
      set_length(entry);
      if (options.count("mode") != 0) {
        problem = parse_mode(options["mode"], &record.reserved);
        if (!problem.empty()) {
          return problem;
        }
      }
      // Added only after mode=, because parse_mode assigns the whole reserved field and would wipe
      // out the flag.
      if (keep) {
        record.reserved |= FILE_KEEP;
      }
      problem = options.count("at") != 0
                    ? parse_stamp(options["at"], &record.dos_time, &record.dos_date)
                    : stamp_from_modification_time(entry->source, &record.dos_time,
                                                   &record.dos_date, &entry->stamp_clamped);
      // With at= the source's own time is not carried. set_exact_time then gets a null source and
      // reads the stamp just parsed, unless mtime= overrides both.
      bool from_source = options.count("at") == 0;
      if (problem.empty()) {
        problem =
            set_exact_time(options, from_source ? &entry->source_status.st_mtim : nullptr, entry);
      }
      // Where the exact time is carried the DOS stamp is only an older
      // installer's: clamping it is nothing to warn of.
      if (linux_names_) {
        entry->stamp_clamped.clear();
      }
      return problem;
    }
    if (kind == "execute") {
      record.type = REC_EXECUTE;
      std::string problem = expect_positional(kind, positional, 1, 3);
      if (!problem.empty()) {
        return problem;
      }
      for (size_t i = 1; i < positional.size(); i++) {
        const std::string& word = positional[i];
        bool known = word == "required" || word == "before" || word == "arguments";
        // The search covers the words between the command and this one, so it finds a repeated
        // word. The test below finds required and before together in either order, since before
        // sets EXECUTE_REQUIRED too. The word arguments may go with either.
        bool twice = std::find(positional.begin() + 1, positional.begin() + static_cast<long>(i),
                               word) != positional.begin() + static_cast<long>(i);
        bool both =
            (word == "required" || word == "before") && (record.reserved & EXECUTE_REQUIRED) != 0;
        if (!known || twice || both) {
          return "unexpected " + quoted_word(word) +
                 " after execute (required or before, and arguments, may follow " +
                 "the command; quote a command line that holds blanks)";
        }
        // A check must succeed too: an installer that knows no checks
        // runs it in its place as a required command.
        record.reserved |= word == "arguments" ? EXECUTE_ARGUMENTS
                           : word == "before"  ? EXECUTE_REQUIRED | EXECUTE_BEFORE
                                               : EXECUTE_REQUIRED;
      }
      const std::string& command = positional[0];
      if (command.empty()) {
        return "execute needs a command";
      }
      // A NUL would cut the command short where strcpy copies it into the record below.
      if (command.find('\0') != std::string::npos ||
          command.size() > static_cast<size_t>(LONG_TEXT_MAX_LENGTH)) {
        return "command " + quoted_word(command.substr(0, 40)) +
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
    return "unknown record kind " + quoted_word(kind) +
           " (expected names, replace, preserve, directory, file, link, stamp, delete, execute, "
           "record, banner, copyright, start, marker or license)";
  }

  // license FILE: the file's text, UTF-8, as the license's records. Tabs
  // become blanks to the next of every eighth column, a CR before LF and a
  // form feed go, and every character must be one CP437 shows.
  std::string parse_license(const std::vector<Word>& words, int line,
                            std::vector<ManifestEntry>* entries) {
    if (words.size() != 2) {
      return words.size() < 2 ? "license needs a file"
                              : "unexpected " + quoted_word(words[2].text) +
                                    " after license (quote a file name that holds blanks)";
    }
    if (license_given_) {
      return "license is given twice";
    }
    // Set before the file is read, so a second license line is reported as a repeat even when the
    // first one failed.
    license_given_ = true;
    std::filesystem::path path(words[1].text);
    if (path.is_relative()) {
      path = std::filesystem::path(base_directory_) / path;
    }
    std::ifstream file(path, std::ios::binary);
    std::stringstream read;
    read << file.rdbuf();
    // The test is on file, not on the stream it was copied into. An empty file makes only the copy
    // fail, and is reported further down as empty; a file that could not be opened shows here.
    if (!file) {
      return "cannot read the license " + path.string() + ": " + std::strerror(errno);
    }
    std::istringstream lines(read.str());
    std::string text;
    std::string source_line;
    for (int number = 1; std::getline(lines, source_line); number++) {
      std::string expanded;
      for (char c : source_line) {
        if (c == '\t') {
          expanded.append(8 - expanded.size() % 8, ' ');
        } else if (c != '\r' && c != '\f') {
          expanded += c;
        }
      }
      std::string cp437;
      std::string problem = to_cp437(expanded, &cp437);
      if (!problem.empty()) {
        // The number is that of the line in the license file; parse_manifest puts the manifest's
        // own line in front.
        return "license " + path.string() + ", line " + std::to_string(number) + ": " + problem;
      }
      // Each line gets its newline, the last one too, whether or not the file ended with one.
      text += cp437 + "\n";
    }
    // Tabs are blanks by now, and carriage returns and form feeds are gone, so a text without any
    // character but blanks and newlines has nothing to show.
    if (text.find_first_not_of(" \n") == std::string::npos) {
      return "license " + path.string() + " is empty";
    }
    if (text.size() > static_cast<size_t>(LICENSE_MAX_LENGTH)) {
      return "license " + path.string() + " is " + std::to_string(text.size()) +
             " bytes, more than " + std::to_string(LICENSE_MAX_LENGTH);
    }
    std::vector<InstallRecord> records(LICENSE_PIECES_MAX);
    // encode_license is not told how many records there is room for, so the length limit has to be
    // tested before this call.
    int count = encode_license(text.data(), text.size(), records.data());
    for (int i = 0; i < count; i++) {
      ManifestEntry entry;
      entry.record = records[static_cast<size_t>(i)];
      // All records of the license carry the line that named it, which lets check_layout point
      // there.
      entry.line = line;
      entries->push_back(entry);
    }
    return "";
  }

  // Whether the manifest gave the text of a kind.
  bool text_given(int kind) const { return texts_given_[kind]; }

  // Zero means that the word begins no product text, and parse_manifest then leaves the line to
  // parse. Any other result also serves parse_text as an index into texts_given_ and DEFAULTS.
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
      return "unexpected " + quoted_word(words[required ? 3 : 2].text) + " after " + kind +
             (text == TEXT_MARKER ? " (a marker takes its name and, when the release installs "
                                    "only over an existing installation, required)"
                                  : " (quote a text that holds blanks)");
    }
    if (texts_given_[text]) {
      return kind + " is given twice";
    }
    texts_given_[text] = true;
    std::string cp437;
    std::string problem;
    if (text == TEXT_MARKER && linux_names_) {
      // A Linux name, its bytes as they stand.
      cp437 = words[1].text;
      problem = check_linux_name(cp437);
    } else {
      problem = to_cp437(words[1].text, &cp437);
    }
    // The name is checked as the manifest wrote it, not in its CP437 form. A marker with a letter
    // outside ASCII is thus refused, even if the conversion found a glyph for it.
    if (problem.empty() && text == TEXT_MARKER && !linux_names_) {
      problem = check_path_name(words[1].text);
    }
    if (problem.empty() && text == TEXT_START && cp437.find_first_of(" \t") != std::string::npos) {
      problem = "start needs one word";
    }
    // CP437 takes one byte for a character, so the size counts characters: U+00E9 is two bytes in
    // the manifest and one here. A marker under names exact was not converted and is measured in
    // bytes.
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
    // Indexed by text kind, so the order must follow the TEXT_ constants, with an empty string in
    // the place of 0.
    const char* const DEFAULTS[] = {"", defaults.banner, defaults.copyright, defaults.start,
                                    defaults.marker};
    // The one extra place is for the record that says required, which goes after the marker's
    // pieces. When the marker is the default one, count is 0 and that record stands alone.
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
  // Decides which key=value words are options for a kind. The kinds names, replace, preserve,
  // delete and execute have none, so with them such a word is positional.
  static bool is_option(const std::string& kind, const std::string& key) {
    if (kind == "file") {
      return key == "at" || key == "mode" || key == "mtime";
    }
    if (kind == "stamp") {
      return key == "at" || key == "mtime";
    }
    if (kind == "directory") {
      return key == "mode" || key == "mtime";
    }
    if (kind == "link") {
      return key == "mtime";
    }
    if (kind == "record") {
      return key == "name" || key == "time" || key == "date" || key == "length" || key == "data" ||
             key == "reserved";
    }
    return false;
  }

  // Both bounds are inclusive. With high at 1, positional[1] is the first word too many, and the
  // error names that one.
  static std::string expect_positional(const std::string& kind,
                                       const std::vector<std::string>& positional, size_t low,
                                       size_t high) {
    if (positional.size() < low) {
      return kind + " needs a name";
    }
    if (positional.size() > high) {
      return "unexpected " + quoted_word(positional[high]) + " after " + kind +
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
    // At most four octal digits get here, so stoul can neither throw nor overflow. 0755 is 493 and
    // passes, while 4755 is well formed but lies above 0777 and gets the message about setuid.
    unsigned long mode = std::stoul(text, nullptr, 8);
    if (mode > 0777) {
      return "mode=" + text + ": setuid, setgid and sticky bits are refused";
    }
    *reserved = file_mode_reserved(mode);
    return "";
  }

  // mode=NNNN for a directory: its permission bits, setgid and sticky
  // among them.
  static std::string parse_directory_mode(const std::string& text, uint16_t* reserved) {
    if (text.empty() || text.find_first_not_of("01234567") != std::string::npos ||
        text.size() > 5) {
      return "mode= needs octal mode bits, such as 0755 or 2775";
    }
    // A fifth digit leaves room for a leading zero, as in 02775. The largest value possible, 77777
    // in octal, is 32767, so the comparison sees the whole number before it is narrowed to 16
    // bits.
    unsigned long mode = std::stoul(text, nullptr, 8);
    if (mode > DIRECTORY_MODE_BITS) {
      return "mode=" + text + " is more than a directory's mode bits (07777)";
    }
    *reserved = static_cast<uint16_t>(DIRECTORY_MODE_GIVEN | mode);
    return "";
  }

  // Under names exact, the entry's exact time, in front of its attributes:
  // mtime= as given, else *source (a file's source's), else at= read as
  // local time; none for a link or directory without mtime=. The DOS
  // stamp stays for an installer that knows no exact time.
  std::string set_exact_time(std::map<std::string, std::string>& options,
                             const struct timespec* source, ManifestEntry* entry) {
    ExactTime time = {0, 0};
    if (options.count("mtime") != 0) {
      if (!linux_names_) {
        return "mtime= needs names exact (a DOS stamp has no room for it: use at=)";
      }
      if (!parse_mtime(options["mtime"], &time)) {
        return "mtime= needs seconds since 1970 in UTC, with up to nine decimals, such as "
               "1700000000.5 (date +%s.%N prints one)";
      }
    } else if (!linux_names_) {
      return "";
    } else if (source != nullptr) {
      time = {source->tv_sec, static_cast<int32_t>(source->tv_nsec)};
    } else if (options.count("at") != 0) {
      time_t seconds;
      // A stamp that gives no local time is not an error: the entry goes without an exact time and
      // keeps its DOS stamp.
      if (!dos_stamp_local_time(entry->record.dos_time, entry->record.dos_date, &seconds)) {
        return "";
      }
      time = {seconds, 0};
    } else {
      return "";
    }
    // Tested here for all sources of the time at once. parse_mtime lets eleven digits through, up
    // to 99,999,999,999, which is more than the limit of 94,672,800,000, and a file system may
    // report odd times of its own.
    if (time.seconds < -EXACT_SECONDS_MAX || time.seconds > EXACT_SECONDS_MAX) {
      return "a modification time more than 3,000 years from 1970 cannot be carried: give one "
             "nearer with mtime=";
    }
    char text[EXACT_TIME_TEXT_SIZE];
    format_exact_time(time, text);
    InstallRecord record;
    encode_text_pieces(REC_TIME, 0, text, std::strlen(text), &record, 1);
    // Inserted at the front because the name, extents and length may have been added already, and
    // add_entry_attribute puts its records at the end.
    entry->attributes.insert(entry->attributes.begin(), record);
    return "";
  }

  // SECONDS[.FRACTION], seconds since 1970 in UTC ("-" before), one to
  // nine decimals.
  static bool parse_mtime(const std::string& text, ExactTime* time) {
    size_t point = text.find('.');
    std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    bool before = !whole.empty() && whole[0] == '-';
    std::string digits = before ? whole.substr(1) : whole;
    // A digit is needed before the point and, if there is a point, after it: both .5 and 5. are
    // refused. Eleven digits cannot overflow stoll, and nine decimals are whole nanoseconds.
    if (digits.empty() || digits.size() > 11 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        (point != std::string::npos &&
         (fraction.empty() || fraction.size() > 9 ||
          fraction.find_first_not_of("0123456789") != std::string::npos))) {
      return false;
    }
    // The record holds the whole seconds at or before the moment and the
    // nanoseconds after them, as a timespec does.
    int64_t seconds = std::stoll(digits);
    // Padding with zeros turns the decimals into nanoseconds, 25 into 250000000. A time of -1.25
    // then becomes -2 seconds and 750000000 nanoseconds, and -0.5 becomes -1 and 500000000.
    int32_t nanoseconds = static_cast<int32_t>(std::stol((fraction + "000000000").substr(0, 9)));
    *time = before && nanoseconds > 0 ? ExactTime{-seconds - 1, 1000000000 - nanoseconds}
                                      : ExactTime{before ? -seconds : seconds, nanoseconds};
    return true;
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
      // A name that passes the DOS rules stays in the record's field as written, and linux_name is
      // not set for it. The reason why another name fails them is dropped, since it may still be
      // carried as a Linux name.
      if (check_path_name(name).empty()) {
        std::strcpy(entry->record.name, name.c_str());
        entry->name = name;
        return "";
      }
      // A name too long or too odd for the field must still be a path that clean_dos_path accepts
      // by its default rules. Only then do its backslashes become slashes, so docs\read me.txt is
      // carried as docs/read me.txt.
      std::vector<char> clean(CLEANED_NAME_SIZE);
      DosPathResult result = clean_dos_path(name.c_str(), clean.data(), clean.size());
      if (result != DOS_PATH_OK) {
        return "name " + quoted_word(name) + ": " + dos_path_problem(result);
      }
      std::replace(linux_name.begin(), linux_name.end(), '\\', '/');
    }
    std::string problem = check_linux_name(linux_name);
    if (!problem.empty()) {
      return problem;
    }
    entry->name = linux_name;
    entry->linux_name = true;
    // Under names exact the field is still used for a name that reads the same by both rules. A
    // backslash rules that out, because it separates directories in a DOS name but is a plain byte
    // in a Linux one.
    if (linux_names_ && linux_name.find('\\') == std::string::npos &&
        check_path_name(linux_name).empty()) {
      std::strcpy(entry->record.name, linux_name.c_str());
      return "";
    }
    add_entry_attribute(ATTRIBUTE_NAME, linux_name, entry);
    return "";
  }

  static std::string set_link_target(const std::string& target, ManifestEntry* entry) {
    // The target is not cleaned or checked as a path. It is carried as given, so it may begin with
    // a slash or lead upwards with .. components.
    if (target.empty() || target.find('\0') != std::string::npos ||
        target.size() > static_cast<size_t>(LONG_TEXT_MAX_LENGTH)) {
      return "link target " + quoted_word(target.substr(0, 40)) +
             " is empty, holds a NUL byte or is longer than 4095 bytes";
    }
    add_entry_attribute(ATTRIBUTE_LINK_TARGET, target, entry);
    return "";
  }

  // A length past the field's carried in front of the record, the field
  // -1.
  static void set_length(ManifestEntry* entry) {
    // The field is a signed 32-bit number. 2147483647 bytes still fit; one byte more is written as
    // text in an attribute, and the -1 below marks the field as not holding the length.
    if (entry->data_size <= MAX_SHORT_LENGTH) {
      entry->record.length = static_cast<int32_t>(entry->data_size);
      return;
    }
    char length[LENGTH_TEXT_SIZE];
    format_length_text(static_cast<int64_t>(entry->data_size), length);
    add_entry_attribute(ATTRIBUTE_LENGTH, length, entry);
    entry->record.length = -1;
  }

  std::string set_source(const std::string& source, ManifestEntry* entry) {
    std::filesystem::path path(source);
    if (path.is_relative()) {
      path = std::filesystem::path(base_directory_) / path;
    }
    entry->source = path.string();
    struct stat status;
    // stat follows symbolic links, so a link to a regular file packs the file it leads to. The
    // status is kept in the entry for the sparse test and the file's exact time, and for
    // source_changed to compare with later.
    if (stat(entry->source.c_str(), &status) != 0) {
      return "cannot read " + entry->source + ": " + std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
      return entry->source + " is not a regular file";
    }
    entry->data_size = static_cast<uint64_t>(status.st_size);
    entry->source_status = status;
    return "";
  }

  std::string parse_raw(const std::vector<std::string>& positional,
                        std::map<std::string, std::string>& options, ManifestEntry* entry) {
    InstallRecord& record = entry->record;
    if (positional.empty()) {
      return "record needs a type";
    }
    if (positional.size() > 1) {
      return "unexpected " + quoted_word(positional[1]) + " after record";
    }
    // A number is tried first, then the name of a kind, so a raw record can have a type that no
    // other manifest line makes.
    std::optional<int64_t> type = parse_number(positional[0], 0, 0xFFFF);
    uint16_t named = 0;
    if (!type && record_type_named(positional[0].c_str(), &named)) {
      type = named;
    }
    if (!type) {
      return "record type " + quoted_word(positional[0]) + " is neither 0-65535 nor a record kind";
    }
    record.type = static_cast<uint16_t>(*type);
    const std::string& name = options["name"];
    // A raw name may fill all 14 bytes and then has no NUL behind it, unlike the names set
    // elsewhere, which stop at 13.
    if (name.size() > static_cast<size_t>(NAME_FIELD_SIZE)) {
      return "name " + quoted_word(name) + " is longer than the 14-byte field";
    }
    std::memcpy(record.name, name.data(), name.size());
    static const char* const WORDS[] = {"time", "date", "reserved"};
    // The pointers stand in the same order as WORDS, and a change to one list needs the same
    // change to the other.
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
      // Both signed and unsigned spellings are taken and kept as the same 32 bits: -1 and
      // 0xFFFFFFFF give the same field. The value replaces the source's size in the record only,
      // while data_size stays as set_source found it.
      record.length = static_cast<int32_t>(static_cast<uint32_t>(*length));
    } else {
      record.length = static_cast<int32_t>(static_cast<uint32_t>(entry->data_size));
    }
    return "";
  }

  std::string base_directory_;
  // Indexed by the TEXT_ constants, so the element at 0 is not used.
  bool texts_given_[TEXT_MARKER + 1] = {};
  bool license_given_ = false;
  // After "names exact"; after the first record with a name.
  bool linux_names_ = false;
  // Set by set_path_name and by execute; the names line reads it to refuse coming too late.
  bool named_ = false;
};

}  // namespace

// Splits the text into as many records as it needs and appends them to the entry's attributes, so
// the order of the calls is the order in the script. The vector has room for the longest text, and
// callers check the length beforehand.
void add_entry_attribute(int kind, const std::string& text, ManifestEntry* entry) {
  std::vector<InstallRecord> records(LONG_TEXT_PIECES_MAX);
  int count = encode_entry_attribute(kind, text.data(), text.size(), records.data());
  entry->attributes.insert(entry->attributes.end(), records.begin(), records.begin() + count);
}

// Reads count bytes of the packed data, in which the extents follow one another without their
// holes; at is a position in that data, not in the file. With extents (0, 100) and (1000, 50),
// position 120 lies 20 bytes into the second and is read from offset 1020.
bool read_sparse_data(const ManifestEntry& entry, uint64_t at, char* buffer, size_t count,
                      std::string* error) {
  int fd = open(entry.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + entry.source + ": " + std::strerror(errno);
    return false;
  }
  uint64_t start = 0;
  for (const auto& [offset, length] : entry.data_extents) {
    // start is where this extent begins in the packed data. An extent that ends at or before the
    // position is passed over, so at is never below start here and the subtraction cannot wrap. A
    // read may cross into the next extent, which the outer loop then continues.
    for (; count > 0 && at < start + length;) {
      size_t part = static_cast<size_t>(std::min<uint64_t>(count, start + length - at));
      ssize_t got = pread(fd, buffer, part, static_cast<off_t>(offset + (at - start)));
      // Zero is the end of the file and a negative result a failed read; either way the promised
      // bytes are not there. A short read is no error, and the loop asks for the rest.
      if (got <= 0) {
        close(fd);
        *error = entry.source + " is shorter than when it was checked";
        return false;
      }
      buffer += got;
      count -= static_cast<size_t>(got);
      at += static_cast<uint64_t>(got);
    }
    start += length;
  }
  close(fd);
  if (count > 0) {
    *error = entry.source + " has less data than when it was checked";
    return false;
  }
  return true;
}

// Writes a time so that parse_mtime reads back the same one. A timespec counts its nanoseconds
// upwards from the second before, so -2 seconds and 750000000 is shown as -1.250000000. For -1 and
// 500000000 the whole part becomes 0, which prints no sign, so the minus is added by hand.
std::string format_mtime(const struct timespec& time) {
  bool before = time.tv_sec < 0 && time.tv_nsec > 0;
  long long seconds = before ? time.tv_sec + 1 : time.tv_sec;
  long nanoseconds = before ? 1000000000 - time.tv_nsec : time.tv_nsec;
  char text[40];
  std::snprintf(text, sizeof text, "%s%lld.%09ld", before && seconds == 0 ? "-" : "", seconds,
                nanoseconds);
  return text;
}

// Compares the source with the status taken when its line was parsed and returns an empty string
// when nothing differs. Device and inode show a file that was replaced, and the change time shows
// a write after which the modification time was set back. A source that can no longer be read
// counts as changed.
std::string source_changed(const ManifestEntry& entry) {
  const struct stat& was = entry.source_status;
  struct stat now;
  bool same =
      stat(entry.source.c_str(), &now) == 0 && now.st_dev == was.st_dev &&
      now.st_ino == was.st_ino && now.st_size == was.st_size &&
      now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
      now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
  return same ? ""
              : entry.source +
                    " changed while it was packed (its size, its times or the file itself are not "
                    "what they were when it was checked): nothing was written; pack again once it "
                    "stays as it is";
}

// Lets other files use the check for DOS path names, which is local to this one.
std::string manifest_name_problem(const std::string& name) {
  return check_path_name(name);
}

// Collects the entries and errors of all lines and succeeds only when there are no errors. After a
// failure the manifest still holds the entries of the lines that passed, so a caller must not pack
// it.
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
    // Counted before empty lines are skipped, so that the numbers in errors match the lines of the
    // text.
    number++;
    std::vector<Word> words;
    std::string problem = split_words(line, &words);
    if (problem.empty() && words.empty()) {
      continue;
    }
    ManifestEntry entry;
    entry.line = number;
    // License and text lines add their own entries, so a success goes straight to the next line.
    // After a failure problem stays set, which keeps the later parsers from running and leads to
    // the error list below.
    if (problem.empty() && words[0].text == "license") {
      problem = parser.parse_license(words, number, &manifest->entries);
      if (problem.empty()) {
        continue;
      }
    }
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
  // Taken from the parser and not from the entries, because a text that equals the default was
  // given but made no record.
  for (int kind = TEXT_BANNER; kind <= TEXT_MARKER; kind++) {
    manifest->texts_given[kind] = parser.text_given(kind);
  }
  // Every error of the manifest at once, so that one run shows what to mend.
  const size_t SHOWN_ERRORS = 20;
  error->clear();
  for (size_t i = 0; i < errors.size() && i < SHOWN_ERRORS; i++) {
    *error += (i > 0 ? "\n" : "") + errors[i];
  }
  // With 23 errors the first 20 are shown, followed by a line that says 3 more.
  if (errors.size() > SHOWN_ERRORS) {
    *error +=
        "\n" + file_name + ": and " + std::to_string(errors.size() - SHOWN_ERRORS) + " more errors";
  }
  return errors.empty();
}

bool check_layout(const Manifest& manifest, uint64_t stub_size, const std::string& file_name,
                  std::string* error) {
  // The trailer holds the script's start in 32 bits, so a stub of 4294967295 bytes is the largest
  // that passes.
  if (stub_size > MAX_OFFSET) {
    *error = file_name + ": the stub is larger than the trailer's 32-bit offset reaches";
    return false;
  }
  uint64_t covered = 0;
  for (const ManifestEntry& entry : manifest.entries) {
    // An entry takes one record for itself, one for each attribute record, and then its stored
    // bytes; with two attribute records that makes three records. The stub is not part of this
    // sum.
    covered += RECORD_SIZE * (entry.attributes.size() + 1) + entry.stored_size();
    // Tested after each entry and not once at the end, so the error can name the line that passes
    // the limit, and the sum stops growing there.
    if (covered > CHECK_COVERED_MAX) {
      *error = located(file_name, entry.line,
                       "the script would grow past 256 TiB, beyond what its check covers");
      return false;
    }
  }
  return true;
}
