// Tests of the attributes carried in front of an entry.
#include "installer/format/entry_attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives take_entry_record with hand-made records and checks the entry it makes, then checks the
// value parsers and writers against each other. entry_record, attribute and time_record build the
// input, and walk feeds it in order and hands back the entry made by the last record. A test
// clears one EntryAttributes at its start and shares it among its walks, so whatever one entry
// left behind would show in the next. Names in the result point into that shared state, so they
// are compared before the next walk.
InstallRecord entry_record(uint16_t type, const char* name, int32_t length) {
  InstallRecord record;
  std::memset(&record, 0, sizeof record);
  record.type = type;
  std::strcpy(record.name, name);
  record.length = length;
  return record;
}

std::vector<InstallRecord> attribute(int kind, const std::string& text) {
  // Room for the longest text first, then cut to the number of records the encoder reports.
  std::vector<InstallRecord> records(LONG_TEXT_PIECES_MAX);
  records.resize(
      static_cast<size_t>(encode_entry_attribute(kind, text.data(), text.size(), records.data())));
  return records;
}

// Feeds records to the walk's accumulator; the entry made by the last one.
ScriptEntry walk(const std::vector<InstallRecord>& records, EntryAttributes* attributes) {
  ScriptEntry entry;
  std::memset(&entry, 0, sizeof entry);
  for (size_t i = 0; i < records.size(); i++) {
    bool made = take_entry_record(records[i], attributes, &entry);
    // Only the last record may make an entry, so a list has to end in a record that is neither an
    // attribute nor a time.
    EXPECT_EQ(made, i + 1 == records.size()) << "record " << i;
  }
  return entry;
}

// What every walk sees: the carried name (any length up to the limit, a
// piece boundary or not), target and length in place of the fields, and
// nothing of them left for the entry after.
TEST(EntryAttributesTest, CarriedValuesReachTheirEntryAlone) {
  EntryAttributes attributes;
  clear_entry_attributes(&attributes);
  // With 22 bytes a piece, these lie below, on and just above one full piece, on two, and at the
  // longest text allowed.
  for (size_t length : {1u, 21u, 22u, 23u, 44u, 4095u}) {
    SCOPED_TRACE(length);
    std::string name(length, 'a');
    // A last letter unlike the rest shows a lost or misplaced tail, which a run of equal letters
    // could hide.
    name[length - 1] = 'z';
    std::vector<InstallRecord> records = attribute(ATTRIBUTE_NAME, name);
    // The length divided by 22, rounded up: 22 bytes make one piece, 23 make two, 4,095 make 187.
    EXPECT_EQ(records.size(), (length + 21) / 22);
    std::vector<InstallRecord> target = attribute(ATTRIBUTE_LINK_TARGET, "/etc/../lib/x");
    // More than the record's 32-bit length field can hold, so the value can only have come from
    // the attribute.
    std::vector<InstallRecord> big = attribute(ATTRIBUTE_LENGTH, "5000000000");
    records.insert(records.end(), target.begin(), target.end());
    records.insert(records.end(), big.begin(), big.end());
    records.push_back(entry_record(REC_FILE, "", -1));
    ScriptEntry entry = walk(records, &attributes);
    EXPECT_FALSE(entry.damaged);
    EXPECT_TRUE(entry.long_name);
    EXPECT_EQ(entry.name, name);
    EXPECT_STREQ(entry.link_target, "/etc/../lib/x");
    EXPECT_EQ(entry.length, 5000000000);
    EXPECT_EQ(entry_data_length(entry), 5000000000u);

    // Same accumulator, no attributes: the name, target and length must now come from the record
    // or be empty, although the old texts still lie in the buffers.
    ScriptEntry next = walk({entry_record(REC_FILE, "A.TXT", 7)}, &attributes);
    EXPECT_FALSE(next.long_name);
    EXPECT_STREQ(next.name, "A.TXT");
    EXPECT_STREQ(next.link_target, "");
    EXPECT_EQ(next.length, 7);
  }
}

// Pieces out of order, a piece given twice, a kind no walk knows and a
// length that is no number damage the entry; only a file's length is data.
TEST(EntryAttributesTest, DamagedAttributesAndDataLengths) {
  // Fifty bytes make three pieces of 22, 22 and 6, enough to drop the middle one or swap two.
  std::vector<InstallRecord> name = attribute(ATTRIBUTE_NAME, std::string(50, 'x'));
  struct Case {
    const char* what;
    std::vector<InstallRecord> records;
  };
  // The kinds run from 1 to 7, so slot_of has no place for 9.
  std::vector<InstallRecord> unknown = attribute(9, "x");
  const Case cases[] = {
      {"a piece missing", {name[0], name[2]}},
      {"pieces swapped", {name[1], name[0]}},
      {"a text given twice", {name[0], name[1], name[2], name[0]}},
      {"an unknown kind", unknown},
      {"a length that is no number", attribute(ATTRIBUTE_LENGTH, "12x")},
      {"a length past 2^63", attribute(ATTRIBUTE_LENGTH, "9223372036854775808")},
      {"a codec no walk knows", attribute(ATTRIBUTE_ENCODING, "lzma 5")},
      {"an encoding with no length", attribute(ATTRIBUTE_ENCODING, "zstd x")},
      {"a group smaller than its first file", attribute(ATTRIBUTE_ENCODING, "zstd 5 +3")},
      {"a reuse with no size", attribute(ATTRIBUTE_REUSE, "12")},
      {"a prefix with no length", attribute(ATTRIBUTE_PREFIX, "12 3")},
      {"a prefix with a fourth number", attribute(ATTRIBUTE_PREFIX, "12 3 5 1")},
      {"a prefix past 128 MiB", attribute(ATTRIBUTE_PREFIX, "0 3 134217729")},
      {"a prefix's own prefix past 128 MiB", attribute(ATTRIBUTE_PREFIX, "9 3 5 0 3 134217729")},
      {"a prefix of its own behind a prefix stored as it is",
       attribute(ATTRIBUTE_PREFIX, "9 5 5 0 3 7")},
      {"a prefix of five numbers", attribute(ATTRIBUTE_PREFIX, "9 3 5 0 3")},
      {"a prefix stored in more than it holds", attribute(ATTRIBUTE_PREFIX, "0 9 5")},
      {"an empty prefix", attribute(ATTRIBUTE_PREFIX, "0 0 0")},
  };
  EntryAttributes attributes;
  clear_entry_attributes(&attributes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<InstallRecord> records = c.records;
    records.push_back(entry_record(REC_FILE, "", 0));
    EXPECT_TRUE(walk(records, &attributes).damaged);
    // A good entry straight afterwards shows that the damage stayed with the entry it belonged to.
    EXPECT_FALSE(walk({entry_record(REC_FILE, "A", 0)}, &attributes).damaged);
  }
  // An encoding or a reuse is a file's alone, with its stored length.
  std::vector<InstallRecord> encoded = attribute(ATTRIBUTE_ENCODING, "zstd 5");
  encoded.push_back(entry_record(REC_EXECUTE, "", 0));
  EXPECT_TRUE(walk(encoded, &attributes).damaged) << "on a command";
  // The same encoding, now in front of a file. What is still lacking is an ATTRIBUTE_LENGTH, which
  // an encoded file must carry even when its length field holds a number.
  encoded.back() = entry_record(REC_FILE, "", 0);
  EXPECT_TRUE(walk(encoded, &attributes).damaged) << "without the stored length";
  std::vector<InstallRecord> prefixed = attribute(ATTRIBUTE_PREFIX, "0 3 5");
  prefixed.push_back(entry_record(REC_FILE, "", 3));
  EXPECT_TRUE(walk(prefixed, &attributes).damaged) << "a prefix of a file stored as it is";
  // Builds a file that is well formed but for one thing: it has its length, a group leader's
  // encoding (9 is at least 4) and a prefix that parses, and only the prefix and the group do not
  // go together.
  prefixed = attribute(ATTRIBUTE_LENGTH, "3");
  for (const char* text : {"zstd 4 +9", "0 3 5"}) {
    std::vector<InstallRecord> more =
        attribute(text[0] == 'z' ? ATTRIBUTE_ENCODING : ATTRIBUTE_PREFIX, text);
    prefixed.insert(prefixed.end(), more.begin(), more.end());
  }
  prefixed.push_back(entry_record(REC_FILE, "", -1));
  EXPECT_TRUE(walk(prefixed, &attributes).damaged) << "a prefix of a group";
  // A group's member takes its bytes from the group: bytes of its own
  // behind its record would be records to a walk that did not honour
  // their length.
  std::vector<InstallRecord> member = attribute(ATTRIBUTE_LENGTH, "52");
  std::vector<InstallRecord> member_encoding = attribute(ATTRIBUTE_ENCODING, "zstd 4 =");
  member.insert(member.end(), member_encoding.begin(), member_encoding.end());
  member.push_back(entry_record(REC_FILE, "M", -1));
  EXPECT_TRUE(walk(member, &attributes).damaged) << "a group's member with a length";

  // One accepted combination of encoding, reuse and prefix, with the fields the entry must show
  // for it.
  struct Encoded {
    const char* encoding;
    const char* reuse;   // 0: none
    const char* prefix;  // 0: none
    int64_t decoded;
    int64_t group;
    bool in_group;
    int64_t reused_offset;
    int64_t prefix_offset;
    int64_t prefix_size;
    int64_t prefix_length;
  };
  // An offset of -1 stands for none, as 0 is a real offset. The rows include a reuse and a prefix
  // together, a prefix stored as it is (4194304 for both sizes), one of the full 128 MiB, and one
  // with a prefix of its own.
  const Encoded taken[] = {
      {"zstd 10", 0, 0, 10, 0, false, -1, -1, 0, 0},
      {"zstd 10 +30", 0, 0, 10, 30, false, -1, -1, 0, 0},
      {"zstd 4 =", 0, 0, 4, 0, true, -1, -1, 0, 0},
      {"zstd 7", "26 3", 0, 7, 0, false, 26, -1, 0, 0},
      {"zstd 9", 0, "52 7 9", 9, 0, false, -1, 52, 7, 9},
      {"zstd 9", "26 3", "0 4194304 4194304", 9, 0, false, 26, 0, 4194304, 4194304},
      {"zstd 9", 0, "0 4194305 134217728", 9, 0, false, -1, 0, 4194305, 134217728},
      {"zstd 9", 0, "20 5 8 0 3 7", 9, 0, false, -1, 20, 5, 8},
  };
  for (const Encoded& c : taken) {
    SCOPED_TRACE(c.encoding);
    // A reuse and a group's member have no bytes behind their record, so their carried length must
    // be 0; the others get 3, which entry_data_length has to return below.
    bool none_stored = c.reuse != 0 || c.in_group;
    std::vector<InstallRecord> records = attribute(ATTRIBUTE_LENGTH, none_stored ? "0" : "3");
    std::vector<InstallRecord> encoding = attribute(ATTRIBUTE_ENCODING, c.encoding);
    records.insert(records.end(), encoding.begin(), encoding.end());
    if (c.reuse != 0) {
      std::vector<InstallRecord> reuse = attribute(ATTRIBUTE_REUSE, c.reuse);
      records.insert(records.end(), reuse.begin(), reuse.end());
    }
    if (c.prefix != 0) {
      std::vector<InstallRecord> prefix = attribute(ATTRIBUTE_PREFIX, c.prefix);
      records.insert(records.end(), prefix.begin(), prefix.end());
    }
    records.push_back(entry_record(REC_FILE, "A", -1));
    ScriptEntry entry = walk(records, &attributes);
    EXPECT_FALSE(entry.damaged);
    EXPECT_TRUE(entry.encoded);
    EXPECT_EQ(entry.decoded_length, c.decoded);
    EXPECT_EQ(entry.group_length, c.group);
    EXPECT_EQ(entry.in_group, c.in_group);
    EXPECT_EQ(entry.reused_offset, c.reused_offset);
    EXPECT_EQ(entry.prefix_offset, c.prefix_offset);
    EXPECT_EQ(entry.prefix_size, c.prefix_size);
    EXPECT_EQ(entry.prefix_length, c.prefix_length);
    EXPECT_EQ(entry_data_length(entry), none_stored ? 0u : 3u);
  }
  // A negative length counts as no data, and so does a positive one on a record that is no file.
  EXPECT_EQ(entry_data_length(walk({entry_record(REC_FILE, "A", -5)}, &attributes)), 0u);
  EXPECT_EQ(entry_data_length(walk({entry_record(REC_EXECUTE, "A", 9)}, &attributes)), 0u);
  EXPECT_EQ(entry_data_length(walk({entry_record(REC_FILE, "A", 9)}, &attributes)), 9u);
}

// A frame after a prefix sees the prefix and itself whole, in no larger a
// window than that; never less than what frames after a prefix had before
// long prefixes.
TEST(EntryAttributesTest, AFrameAfterAPrefixHasTheWindowThatCoversBoth) {
  // The steps fall where the prefix and a 4 MiB frame together pass a power of two: 12 MiB and 4
  // MiB are exactly 2^24, so one byte more asks for 25. A prefix of one byte would fit a smaller
  // window but still gets 23.
  const struct {
    int64_t prefix;
    int log;
  } windows[] = {
      {1, 23},
      {ENCODED_PREFIX_MAX, 23},
      {ENCODED_PREFIX_MAX + 1, 24},
      {12 << 20, 24},
      {(12 << 20) + 1, 25},
      {33 << 20, 26},
      {ENCODED_LONG_PREFIX_MAX, 28},
  };
  for (const auto& c : windows) {
    EXPECT_EQ(encoded_prefix_window_log(c.prefix), c.log) << c.prefix;
  }
}

InstallRecord time_record(const std::string& text) {
  InstallRecord record;
  // At most one piece and a kind of 0, because take_entry_record wants the reserved field of a
  // time record to be 0.
  encode_text_pieces(REC_TIME, 0, text.data(), text.size(), &record, 1);
  return record;
}

// An exact time reaches the file, link, directory or stamp behind it, in
// front of its other attributes; anywhere else, twice, or not a time, it
// damages the entry. Taken by a walk that does not know it (an entry of an
// unknown type, as an older installer takes it), it leaves the entry's
// own attributes to the entry.
TEST(EntryAttributesTest, AnExactTimeStandsInFrontOfItsEntry) {
  EntryAttributes attributes;
  clear_entry_attributes(&attributes);
  // Forty bytes, so two pieces stand between the time and its entry.
  std::vector<InstallRecord> name = attribute(ATTRIBUTE_NAME, "share/doc/" + std::string(30, 'n'));
  for (uint16_t type : {REC_FILE, REC_LINK, REC_DIRECTORY, REC_STAMP}) {
    SCOPED_TRACE(type);
    std::vector<InstallRecord> records = {time_record("1700000000.123456789")};
    records.insert(records.end(), name.begin(), name.end());
    records.push_back(entry_record(type, "", 0));
    ScriptEntry entry = walk(records, &attributes);
    EXPECT_FALSE(entry.damaged);
    EXPECT_TRUE(entry.exact_time);
    EXPECT_EQ(entry.time.seconds, 1700000000);
    EXPECT_EQ(entry.time.nanoseconds, 123456789);
    EXPECT_EQ(std::string(entry.name), "share/doc/" + std::string(30, 'n'));
    // The time must not stay behind for an entry that carries none.
    EXPECT_FALSE(walk({entry_record(type, "A", 0)}, &attributes).exact_time) << "the next";

    // With a type the walk does not know, the time record is made into an entry of its own.
    // Nothing was gathered in front of it, so that entry is undamaged and takes no attribute away
    // from the real one, which is then walked without it.
    records.front().type = 0x7A7A;
    ScriptEntry passed = walk({records.front()}, &attributes);
    EXPECT_FALSE(passed.damaged);
    records.erase(records.begin());
    EXPECT_EQ(std::string(walk(records, &attributes).name), std::string(entry.name));
  }
  struct Case {
    const char* what;
    std::vector<InstallRecord> records;
  };
  // The time itself is valid; only its place behind the name's pieces is wrong.
  std::vector<InstallRecord> after_name = name;
  after_name.push_back(time_record("5.000000000"));
  // A valid time again, marked as if it were a later piece of a longer text.
  InstallRecord indexed = time_record("5.000000000");
  indexed.reserved = 1;
  // The first three have the wrong place or number of records, the rest a text parse_exact_time
  // refuses: too few decimals, no point, or a whole part that is empty or not all digits.
  const Case cases[] = {
      {"after an attribute", after_name},
      {"twice", {time_record("5.000000000"), time_record("6.000000000")}},
      {"with a piece index", {indexed}},
      {"eight decimals", {time_record("5.00000000")}},
      {"no decimals", {time_record("5")}},
      {"no seconds", {time_record(".000000000")}},
      {"a sign alone", {time_record("-.000000000")}},
      {"a plus sign", {time_record("+5.000000000")}},
      {"a blank", {time_record("5 .000000000")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<InstallRecord> records = c.records;
    records.push_back(entry_record(REC_FILE, "A", 0));
    EXPECT_TRUE(walk(records, &attributes).damaged);
    EXPECT_FALSE(walk({entry_record(REC_FILE, "A", 0)}, &attributes).damaged);
  }
  // These records end the attributes like any entry, but have no modification time to set, so a
  // well-formed time in front of them is damage.
  for (uint16_t type : {REC_EXECUTE, REC_DELETE, REC_TEXT, REC_NAMES}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(
        walk({time_record("5.000000000"), entry_record(type, "A", 0)}, &attributes).damaged);
  }
}

// A sparse file's extents lie in order, apart, within its size and hold
// its data exactly; anything else damages the entry, as do extents on
// what is no file of its own (a group's, a reuse, a prefix).
TEST(EntryAttributesTest, ASparseFilesExtents) {
  struct Case {
    // The text after ATTRIBUTE_EXTENTS, then the stored length of the file and whether the two
    // should be accepted together.
    const char* extents;
    int64_t data;
    bool taken;
  };
  // "100 0 10 50 20" holds 10 + 20 bytes, so 30 is taken and 31 is not; "100 90 10" ends exactly
  // at the size, while "100 95 10" would end at 105. "100" alone is a file that is one hole, with
  // no data.
  const Case cases[] = {
      {"100 0 10 50 20", 30, true},  {"100 90 10", 10, true},       {"100", 0, true},
      {"100 0 10 50 20", 31, false}, {"100 50 20 0 10", 30, false}, {"100 0 10 5 10", 20, false},
      {"100 95 10", 10, false},      {"100 0 0", 0, false},         {"100 0 10 ", 10, false},
      {"100 0", 0, false},           {"x 0 10", 10, false},         {"", 0, false},
  };
  EntryAttributes attributes;
  clear_entry_attributes(&attributes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extents);
    std::vector<InstallRecord> records = attribute(ATTRIBUTE_EXTENTS, c.extents);
    // The file is not encoded, so its length field is the data length the extents have to add up
    // to.
    records.push_back(entry_record(REC_FILE, "A", static_cast<int32_t>(c.data)));
    ScriptEntry entry = walk(records, &attributes);
    EXPECT_EQ(entry.damaged, !c.taken);
    if (c.taken) {
      // Each accepted case has a SIZE of 100, holes included, however little data it holds.
      EXPECT_EQ(entry.file_size, 100);
      SparseLayout layout;
      int64_t size;
      // The walk checks the extents without keeping a layout; here the same text is parsed again
      // to fill one. entry.extents still points into the attributes, as no record has been taken
      // since.
      ASSERT_TRUE(parse_extents(entry.extents, c.data, &size, &layout));
      char text[LONG_TEXT_MAX_LENGTH + 1];
      format_extents(layout, text);
      EXPECT_STREQ(text, c.extents) << "written as read";
    }
  }
  std::string many = "100000";
  // Extents of one byte at 0, 2, 4 and so on, one more than the maximum. The record's length
  // equals their number, so the sum of the data is not what refuses them.
  for (int i = 0; i <= SPARSE_EXTENTS_MAX; i++) {
    many += " " + std::to_string(2 * i) + " 1";
  }
  std::vector<InstallRecord> records = attribute(ATTRIBUTE_EXTENTS, many);
  records.push_back(entry_record(REC_FILE, "A", SPARSE_EXTENTS_MAX + 1));
  EXPECT_TRUE(walk(records, &attributes).damaged) << "more extents than an installer holds";
  for (int kind : {ATTRIBUTE_REUSE, ATTRIBUTE_PREFIX}) {
    std::vector<InstallRecord> both = attribute(ATTRIBUTE_EXTENTS, "100 0 3");
    std::vector<InstallRecord> other = attribute(kind, kind == ATTRIBUTE_REUSE ? "0 3" : "0 3 3");
    both.insert(both.end(), other.begin(), other.end());
    // A file that reuses earlier bytes has none of its own, so its record says 0; the other one
    // has 3.
    both.push_back(entry_record(REC_FILE, "A", kind == ATTRIBUTE_REUSE ? 0 : 3));
    EXPECT_TRUE(walk(both, &attributes).damaged) << kind;
  }
  // "100" with no data parses on a file, as shown above, so here it is the link that makes it
  // damage.
  std::vector<InstallRecord> on_link = attribute(ATTRIBUTE_EXTENTS, "100");
  on_link.push_back(entry_record(REC_LINK, "A", 0));
  EXPECT_TRUE(walk(on_link, &attributes).damaged) << "a link";
}

// What the packer writes with the format_ writers, the walk reads back
// with the parsers, at the edges of every number.
TEST(EntryAttributesTest, EachValueReadsBackAsWritten) {
  // The largest value parse_length_text takes, nineteen digits long.
  const int64_t large = INT64_MAX;
  // Covers each form: no group, a member, a leader, and a leader whose group is no longer than
  // itself, with both numbers at their longest.
  const EntryEncoding encodings[] = {
      {0, 0, false}, {10, 0, false}, {4, 0, true}, {10, 30, false}, {large, large, false},
  };
  for (const EntryEncoding& written : encodings) {
    char text[ENCODING_TEXT_SIZE];
    format_encoding(written, text);
    SCOPED_TRACE(text);
    EntryEncoding read;
    ASSERT_TRUE(parse_encoding(text, &read));
    EXPECT_EQ(read.decoded_length, written.decoded_length);
    EXPECT_EQ(read.group_length, written.group_length);
    EXPECT_EQ(read.in_group, written.in_group);
  }
  const StoredBytes reuses[] = {{0, 0}, {26, 3}, {large, large}};
  for (const StoredBytes& written : reuses) {
    char text[REUSE_TEXT_SIZE];
    format_reuse(written, text);
    StoredBytes read;
    ASSERT_TRUE(parse_reuse(text, &read)) << text;
    EXPECT_EQ(read.offset, written.offset);
    EXPECT_EQ(read.size, written.size);
  }
  // Four values near their limits give the longest text of the table. The first stored size is one
  // below its length, since a prefix that has its own must be encoded; the inner one may be stored
  // as it is.
  const int64_t longest = ENCODED_LONG_PREFIX_MAX;
  const EntryPrefix prefixes[] = {
      {{0, 1}, 1, {-1, 0}, 0},
      {{large, 7}, 9, {-1, 0}, 0},
      {{52, 4194304}, 4194304, {-1, 0}, 0},
      {{large, longest - 1}, longest, {large, longest}, longest},
  };
  for (const EntryPrefix& written : prefixes) {
    char text[PREFIX_TEXT_SIZE];
    format_prefix(written, text);
    EntryPrefix read;
    ASSERT_TRUE(parse_prefix(text, &read)) << text;
    EXPECT_EQ(read.stored.offset, written.stored.offset);
    EXPECT_EQ(read.stored.size, written.stored.size);
    EXPECT_EQ(read.length, written.length);
    EXPECT_EQ(read.inner_length, written.inner_length);
    // Without an inner prefix the writer leaves its three numbers out, so there is nothing of it
    // to read back.
    if (written.inner_length > 0) {
      EXPECT_EQ(read.inner.offset, written.inner.offset);
      EXPECT_EQ(read.inner.size, written.inner.size);
    }
  }
  // The 5 needs its leading zeros to come back as 5 nanoseconds. The last time is written in 22
  // characters, which fills a text piece exactly.
  const ExactTime times[] = {{0, 0},
                             {1700000000, 999999999},
                             {-6, 500000000},
                             {99999999999, 5},
                             {-99999999999, 999999999}};
  for (const ExactTime& written : times) {
    char text[EXACT_TIME_TEXT_SIZE];
    format_exact_time(written, text);
    ExactTime read;
    ASSERT_TRUE(parse_exact_time(text, &read)) << text;
    EXPECT_EQ(read.seconds, written.seconds) << text;
    EXPECT_EQ(read.nanoseconds, written.nanoseconds) << text;
  }
  for (int64_t written : {int64_t{0}, int64_t{5000000000}, large}) {
    char text[LENGTH_TEXT_SIZE];
    format_length_text(written, text);
    // Starts at a value that none of those written has, so a parser that reported success without
    // setting it would fail the comparison.
    int64_t read = -1;
    ASSERT_TRUE(parse_length_text(text, &read)) << text;
    EXPECT_EQ(read, written);
  }
}

}  // namespace
