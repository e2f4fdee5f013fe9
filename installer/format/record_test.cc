// Tests of install record decoding and encoding.
#include "installer/format/record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A raw record with the given name bytes copied into the 14-byte field.
void make_raw(const char* name, size_t name_bytes, unsigned char raw[RECORD_SIZE]) {
  // Zeroes the padding behind a short name; name_bytes may be at most 14, or the name would run
  // into the time field.
  std::memset(raw, 0, RECORD_SIZE);
  raw[0] = 0x07;
  // The two bytes of each field differ, so a decoder that swapped them would fail: AA 55 must read
  // as 0x55AA.
  raw[2] = 0xAA;
  raw[3] = 0x55;
  std::memcpy(raw + 4, name, name_bytes);
  raw[18] = 0x60;
  raw[19] = 0x14;
  raw[20] = 0x3B;
  raw[21] = 0x1C;
  // 0x311E is 12574, the value of COPY_CHUNK that the first test expects.
  raw[22] = 0x1E;
  raw[23] = 0x31;
  raw[24] = 0x00;
  raw[25] = 0x00;
}

TEST(RecordTest, DecodesLittleEndianFields) {
  unsigned char raw[RECORD_SIZE];
  make_raw("FSHELP.BBS", 10, raw);
  InstallRecord record;
  decode_record(raw, &record);
  EXPECT_EQ(record.type, REC_FILE);
  EXPECT_EQ(record.reserved, 0x55AA);
  EXPECT_STREQ(record.name, "FSHELP.BBS");
  EXPECT_EQ(record.dos_time, 0x1460);
  EXPECT_EQ(record.dos_date, 0x1C3B);
  EXPECT_EQ(record.length, COPY_CHUNK);
}

TEST(RecordTest, NameLengths) {
  struct Case {
    const char* bytes;
    size_t count;
    const char* expected;
  };
  // The count is given apart from the text because the last case has a NUL inside: five bytes go
  // in, and the name must end at "AB".
  const Case cases[] = {
      {"ABCDEFGHIJKLM", 13, "ABCDEFGHIJKLM"},    // 13 characters and one NUL: read whole
      {"ABCDEFGHIJKLMN", 14, "ABCDEFGHIJKLMN"},  // no NUL: all 14 bytes, never further
      {"", 0, ""},
      {"AB\0CD", 5, "AB"},
  };
  for (const Case& c : cases) {
    unsigned char raw[RECORD_SIZE];
    make_raw(c.bytes, c.count, raw);
    raw[18] = 'X';  // the byte behind the name field must not leak into it
    InstallRecord record;
    decode_record(raw, &record);
    EXPECT_STREQ(record.name, c.expected);
  }
}

// Guards the signed reading of the length field, whose four 0xFF bytes must not come out as
// 4294967295.
TEST(RecordTest, LengthWithTopBitSetIsNegative) {
  unsigned char raw[RECORD_SIZE];
  make_raw("X", 1, raw);
  raw[22] = 0xFF;
  raw[23] = 0xFF;
  raw[24] = 0xFF;
  raw[25] = 0xFF;
  InstallRecord record;
  decode_record(raw, &record);
  EXPECT_EQ(record.length, -1);
}

TEST(RecordTest, EncodeRoundTripsAndPadsTheName) {
  InstallRecord record;
  // Fills the bytes behind the name's NUL with 0x5A, so that an encoder copying the whole array
  // would leave them in the padding.
  std::memset(&record, 0x5A, sizeof record);
  record.type = REC_STAMP;
  record.reserved = 0;
  std::strcpy(record.name, "TARN.OVL");
  record.dos_time = 0x1460;
  record.dos_date = 0x1C3B;
  record.length = -2;
  unsigned char raw[RECORD_SIZE];
  encode_record(record, raw);
  // The field starts at byte 4 and the name takes 8, which leaves bytes 12 to 17 to be zero.
  for (int i = 4 + 8; i < 18; i++) {
    EXPECT_EQ(raw[i], 0) << "name padding at byte " << i;
  }
  // Decoding again shows that both directions agree, a negative length among the fields.
  InstallRecord decoded;
  decode_record(raw, &decoded);
  EXPECT_EQ(decoded.type, REC_STAMP);
  EXPECT_STREQ(decoded.name, "TARN.OVL");
  EXPECT_EQ(decoded.dos_time, 0x1460);
  EXPECT_EQ(decoded.dos_date, 0x1C3B);
  EXPECT_EQ(decoded.length, -2);
}

}  // namespace
