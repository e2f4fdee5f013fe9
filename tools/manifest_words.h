// How a manifest line is spelled: its words, numbers and stamps, a word
// shown in a message or spelled back for a manifest. Shared by the parser,
// its warnings and the scan.
#ifndef TOOLS_MANIFEST_WORDS_H_
#define TOOLS_MANIFEST_WORDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/format/entry_attributes.h"

// Room for a name of the manifest as clean_dos_path writes it.
const size_t CLEANED_NAME_SIZE = 2 * (LONG_TEXT_MAX_LENGTH + 1);

struct Word {
  std::string text;
  // The part before '=' when the word is key=value outside quotes.
  std::string key;
  std::string value;
};

// Splits a line into words, honouring quotes and dropping a comment.
// Returns an empty string on success, else what is wrong.
std::string split_words(const std::string& line, std::vector<Word>* words);

// A whole number in decimal or 0x-hexadecimal, within [low, high].
std::optional<int64_t> parse_number(const std::string& text, int64_t low, int64_t high);

// A word of the manifest in a message, in double quotes; control and
// non-ASCII bytes escaped as the listing shows them, so that none reaches
// a terminal raw.
std::string quoted_word(const std::string& text);

// A message about a line of the manifest: "FILE:LINE: message".
std::string located(const std::string& file_name, int line, const std::string& message);

// A word as a manifest line must spell it to be read back as it stands:
// in double quotes, with the escapes, when it is empty or starts with '-',
// or holds blanks, '#', '=', quotes, backslashes, control bytes or bytes
// that are not UTF-8 (those as \xHH).
std::string manifest_word(const std::string& word);

// Parses "YYYY-MM-DD HH:MM[:SS]" into DOS words; an odd second is rounded
// down. Returns an empty string on success, else what is wrong.
std::string parse_stamp(const std::string& text, uint16_t* dos_time, uint16_t* dos_date);

#endif  // TOOLS_MANIFEST_WORDS_H_
