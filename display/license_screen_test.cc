// Tests of the license's layout and keys.
#include "display/license_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The lines a text wraps into, each as the view shows it.
std::vector<std::string> wrapped(const std::string& text, int width) {
  std::vector<int> starts(text.size() + 1);
  int count = wrap_license(text.data(), static_cast<int>(text.size()), width, starts.data(),
                           static_cast<int>(starts.size()));
  std::vector<std::string> lines;
  for (int i = 0; i < count; i++) {
    size_t end =
        i + 1 < count ? static_cast<size_t>(starts[static_cast<size_t>(i) + 1]) : text.size();
    std::string line = text.substr(static_cast<size_t>(starts[static_cast<size_t>(i)]),
                                   end - static_cast<size_t>(starts[static_cast<size_t>(i)]));
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
      line.pop_back();
    }
    lines.push_back(line);
  }
  return lines;
}

// Lines end at LF, else at the last blank within the width, else after
// the width's bytes; blank lines stay, and none is wider than the width.
TEST(LicenseScreenTest, TheTextWrapsAtTheColumnsShown) {
  struct Case {
    const char* text;
    int width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one\ntwo\n", 80, {"one", "two"}},
      {"a\n\nb\n", 80, {"a", "", "b"}},
      {"the quick brown fox", 10, {"the quick", "brown fox"}},
      {"abcdefghijklmnop", 5, {"abcde", "fghij", "klmno", "p"}},
      {"word    spaced", 6, {"word", "spaced"}},
      {"exactly10c\nnext", 10, {"exactly10c", "next"}},
      {"", 80, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> lines = wrapped(c.text, c.width);
    EXPECT_EQ(lines, c.lines);
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), static_cast<size_t>(c.width));
    }
  }
  // A page of text never loses a word at any width a view may have.
  std::string text;
  for (int i = 0; i < 300; i++) {
    text += "word" + std::to_string(i) + (i % 17 == 0 ? "\n" : " ");
  }
  for (int width : {40, 57, 80}) {
    std::string joined;
    for (const std::string& line : wrapped(text, width)) {
      joined += line + " ";
    }
    for (int i = 0; i < 300; i++) {
      EXPECT_NE(joined.find("word" + std::to_string(i) + " "), std::string::npos) << width;
    }
  }
}

// Every key a pager takes, its escape sequence taken whole whether it
// comes in one read or byte by byte; anything else does nothing.
TEST(LicenseScreenTest, KeysAndTheirSequences) {
  struct Case {
    const char* keys;
    LicenseKey key;
  };
  const Case cases[] = {
      {"y", LICENSE_ACCEPT},         {"Y", LICENSE_ACCEPT},        {"n", LICENSE_DECLINE},
      {"q", LICENSE_DECLINE},        {"\x03", LICENSE_DECLINE},    {" ", LICENSE_PAGE_DOWN},
      {"b", LICENSE_PAGE_UP},        {"\r", LICENSE_LINE_DOWN},    {"\x1b[B", LICENSE_LINE_DOWN},
      {"\x1bOB", LICENSE_LINE_DOWN}, {"\x1b[A", LICENSE_LINE_UP},  {"\x1b[6~", LICENSE_PAGE_DOWN},
      {"\x1b[5~", LICENSE_PAGE_UP},  {"\x1b[H", LICENSE_TOP},      {"\x1b[1~", LICENSE_TOP},
      {"\x1b[F", LICENSE_BOTTOM},    {"\x1b[4~", LICENSE_BOTTOM},  {"G", LICENSE_BOTTOM},
      {"x", LICENSE_NOTHING},        {"\x1b[2~", LICENSE_NOTHING}, {"\x1b[C", LICENSE_NOTHING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    int state = 0;
    std::string keys = c.keys;
    for (size_t i = 0; i + 1 < keys.size(); i++) {
      EXPECT_EQ(license_key(static_cast<unsigned char>(keys[i]), &state), LICENSE_NOTHING);
    }
    EXPECT_EQ(license_key(static_cast<unsigned char>(keys.back()), &state), c.key);
    EXPECT_EQ(state, 0) << "the sequence is over";
  }
  // A y inside a sequence accepts nothing; after it, it does.
  int state = 0;
  for (char c : std::string("\x1b[y")) {
    EXPECT_EQ(license_key(static_cast<unsigned char>(c), &state), LICENSE_NOTHING);
  }
  EXPECT_EQ(license_key('y', &state), LICENSE_ACCEPT);
}

}  // namespace
