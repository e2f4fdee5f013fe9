// Tests of the one walk: where each record's data lies, where the next
// record stands, and which placements damage an entry.
#include "installer/format/script_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A script built record by record, with the bytes behind a record where
// it has data.
class Script {
 public:
  // Writes one header and then data filler bytes. The length field and the bytes really written
  // are given apart, so that a test can make them disagree; returning the script lets records be
  // chained in order.
  Script& record(uint16_t type, const char* name, int32_t length, size_t data = 0) {
    InstallRecord record;
    std::memset(&record, 0, sizeof record);
    record.type = type;
    std::strcpy(record.name, name);
    record.length = length;
    unsigned char raw[RECORD_SIZE];
    encode_record(record, raw);
    bytes_.append(reinterpret_cast<const char*>(raw), RECORD_SIZE);
    bytes_.append(data, 'd');
    return *this;
  }
  Script& attribute(int kind, const std::string& text) {
    InstallRecord records[LONG_TEXT_PIECES_MAX];
    // A long text may be split over several records; each one moves what follows by RECORD_SIZE.
    int count = encode_entry_attribute(kind, text.data(), text.size(), records);
    for (int i = 0; i < count; i++) {
      unsigned char raw[RECORD_SIZE];
      encode_record(records[i], raw);
      bytes_.append(reinterpret_cast<const char*>(raw), RECORD_SIZE);
    }
    return *this;
  }
  // A file stored as `stored` bytes of an encoding, those bytes behind it.
  Script& encoded(const char* name, size_t stored, const std::string& encoding) {
    attribute(ATTRIBUTE_LENGTH, std::to_string(stored));
    attribute(ATTRIBUTE_ENCODING, encoding);
    // The length field is -1, which alone would mean no data, so the walk finds these bytes only
    // through the carried length.
    return record(REC_FILE, name, -1, stored);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct Walked {
  std::vector<ScriptEntry> entries;
  bool well_formed;
};

// Walks the script as every reader does: the record that stands at next.
Walked walk(const std::string& bytes) {
  ScriptWalk walk;
  // The script starts at 0 and the end of the string stands for the trailer, so offsets in the
  // tests index the string directly.
  begin_script_walk(&walk, 0, bytes.size());
  Walked walked;
  while (script_walk_has_record(walk)) {
    InstallRecord record;
    ScriptEntry entry;
    if (take_script_record(&walk, reinterpret_cast<const unsigned char*>(bytes.data()) + walk.next,
                           &record, &entry)) {
      walked.entries.push_back(entry);
    }
  }
  walked.well_formed = script_walk_well_formed(walk);
  return walked;
}

TEST(ScriptWalkTest, AFilesDataLiesBehindItsRecordAndNothingElseHasAny) {
  Script script;
  script.record(REC_DIRECTORY, ".", 0)
      .record(REC_FILE, "A.TXT", 30, 30)
      .record(REC_STAMP, "A.TXT", 99)
      .record(REC_FILE, "B.TXT", -5)
      .record(REC_EXECUTE, "X", 1234)
      .attribute(ATTRIBUTE_LENGTH, "40")
      .record(REC_FILE, "C.TXT", -1, 40);
  Walked walked = walk(script.bytes());
  ASSERT_EQ(walked.entries.size(), 6u);
  EXPECT_TRUE(walked.well_formed);
  // Offset, data offset and data length of each entry. A.TXT's header at 26 puts its data at 52,
  // and 30 bytes of it put the stamp at 82. C.TXT stands at 186, not 160, because its length
  // attribute takes a header first.
  const uint64_t expected[][3] = {{0, 26, 0},    {26, 52, 30},  {82, 108, 0},
                                  {108, 134, 0}, {134, 160, 0}, {186, 212, 40}};
  for (size_t i = 0; i < walked.entries.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(walked.entries[i].offset, expected[i][0]);
    EXPECT_EQ(walked.entries[i].data_offset, expected[i][1]);
    EXPECT_EQ(walked.entries[i].data_length, expected[i][2]);
    EXPECT_FALSE(walked.entries[i].damaged);
  }
}

TEST(ScriptWalkTest, DataPlacedWhereNoPackerPutsItDamagesItsEntry) {
  struct Case {
    const char* what;
    Script script;
    bool damaged;
  };
  std::vector<Case> cases;
  cases.push_back({"a group and its members", Script(), false});
  // A's 5 of the frame's 11 bytes leave 6, just what B takes.
  cases.back().script.encoded("A", 10, "zstd 5 +11").encoded("B", 0, "zstd 6 =");
  cases.push_back({"a member with bytes of its own", Script(), true});
  // B's 6 decoded bytes would fit, so the 52 stored ones are what damages it.
  cases.back().script.encoded("A", 10, "zstd 5 +11").encoded("B", 52, "zstd 6 =");
  cases.push_back({"a member past what its group holds", Script(), true});
  cases.back().script.encoded("A", 10, "zstd 5 +11").encoded("B", 0, "zstd 7 =");
  cases.push_back({"a member with no group before it", Script(), true});
  // A plain file leads no group, so group_left is still -1 when B asks for 1 byte.
  cases.back().script.record(REC_FILE, "A", 3, 3).encoded("B", 0, "zstd 1 =");
  cases.push_back({"bytes reused from before the record", Script(), false});
  cases.back().script.record(REC_FILE, "A", 8, 8).attribute(ATTRIBUTE_LENGTH, "0");
  // A's data fills bytes 26 to 33, all of it before B's record.
  cases.back().script.attribute(ATTRIBUTE_REUSE, "26 8").record(REC_FILE, "B", -1);
  cases.push_back({"bytes reused from behind the record", Script(), true});
  cases.back().script.record(REC_FILE, "A", 8, 8).attribute(ATTRIBUTE_LENGTH, "0");
  cases.back().script.attribute(ATTRIBUTE_REUSE, "26 900").record(REC_FILE, "B", -1);
  cases.push_back({"a prefix from behind the record", Script(), true});
  cases.back().script.record(REC_FILE, "A", 8, 8);
  // B's record stands at 112, behind A's 34 bytes and three attribute records, so offset 200 lies
  // past it.
  cases.back().script.attribute(ATTRIBUTE_PREFIX, "200 8 8").encoded("B", 4, "zstd 9");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Walked walked = walk(c.script.bytes());
    ASSERT_FALSE(walked.entries.empty());
    EXPECT_EQ(walked.entries.back().damaged, c.damaged);
    // The last entry is the only one a case damages, so its state decides the whole walk's.
    EXPECT_EQ(walked.well_formed, !c.damaged);
  }
}

// Records behind a member's length are data to the walk, never records:
// the one fault two walks could not agree on.
TEST(ScriptWalkTest, RecordsHiddenBehindAMemberAreNeverWalked) {
  Script hidden;
  hidden.record(REC_EXECUTE, "touch PWNED", 0).record(REC_STAMP, "HIDDEN", 0);
  Script script;
  script.encoded("A", 10, "zstd 5 +11");
  script.encoded("B", hidden.bytes().size(), "zstd 6 =");
  std::string bytes = script.bytes();
  // The filler behind B is overwritten with two real headers of the same 52 bytes, so B's stored
  // length still covers them.
  bytes.replace(bytes.size() - hidden.bytes().size(), hidden.bytes().size(), hidden.bytes());
  Walked walked = walk(bytes);
  ASSERT_EQ(walked.entries.size(), 2u);
  EXPECT_TRUE(walked.entries[1].damaged);
  EXPECT_FALSE(walked.well_formed);
}

TEST(ScriptWalkTest, AScriptThatDoesNotEndAtItsTrailerIsNotWellFormed) {
  // Of 56 bytes, cutting 1 or 25 leaves the header whole and next at 56, past the end. Cutting 40
  // leaves 16 bytes, too few for a header, so next stays at 0.
  for (size_t cut : {1u, 25u, 40u}) {
    Script script;
    script.record(REC_FILE, "A", 30, 30);
    std::string bytes = script.bytes();
    bytes.resize(bytes.size() - cut);
    EXPECT_FALSE(walk(bytes).well_formed) << "cut by " << cut;
  }
  Script past;
  past.record(REC_FILE, "A", 0x7FFFFFFF);
  EXPECT_FALSE(walk(past.bytes()).well_formed) << "a length past the end";
  EXPECT_TRUE(walk("").well_formed) << "no records at all";
}

}  // namespace
