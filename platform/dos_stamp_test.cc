// Tests of DOS time and date words.
#include "platform/dos_stamp.h"

#include <gtest/gtest.h>

namespace {

// Worked through by shifts: 0x1460 is 2 * 2048 + 35 * 32 + 0, giving 02:35:00, and 0x1C3B is 14 *
// 512 + 1 * 32 + 27, giving year 1980 + 14, month 1, day 27.
TEST(DosStampTest, DecodesTheReleaseStamp) {
  DosDateTime when;
  ASSERT_TRUE(decode_dos_stamp(0x1460, 0x1C3B, &when));
  EXPECT_EQ(when.year, 1994);
  EXPECT_EQ(when.month, 1);
  EXPECT_EQ(when.day, 27);
  EXPECT_EQ(when.hour, 2);
  EXPECT_EQ(when.minute, 35);
  EXPECT_EQ(when.second, 0);
}

TEST(DosStampTest, FieldRanges) {
  struct Case {
    uint16_t time;
    uint16_t date;
    bool valid;
    const char* what;
  };
  // The time faults are paired with the valid date 0x0021 and the date faults with midnight, so
  // that a refusal can come only from the word under test.
  const Case cases[] = {
      {0x0000, 0x0021, true, "1980-01-01 00:00:00, the first stamp"},
      {0xBF7D, 0xFF9F, true, "2107-12-31 23:59:58, the last stamp"},
      {0x001E, 0x0021, false, "seconds field 30"},
      {0x0780, 0x0021, false, "minute 60"},
      {0xC000, 0x0021, false, "hour 24"},
      {0x0000, 0x0001, false, "month 0"},
      {0x0000, 0x01A1, false, "month 13"},
      {0x0000, 0x0020, false, "day 0"},
      {0x0000, 0x1E5D, false, "1995-02-29, not a leap year"},
      {0x0000, 0x205D, true, "1996-02-29, a leap year"},
      {0x0000, 0x18DF, false, "1992-06-31"},
      {0x0000, 0x0000, false, "all zero"},
  };
  for (const Case& c : cases) {
    DosDateTime when;
    EXPECT_EQ(decode_dos_stamp(c.time, c.date, &when), c.valid) << c.what;
  }
}

TEST(DosStampTest, EncodeRoundsOddSecondsDownAndChecksRanges) {
  uint16_t time = 0;
  uint16_t date = 0;
  // Second 1 halves to 0, so the words equal those of 02:35:00.
  ASSERT_TRUE(encode_dos_stamp({1994, 1, 27, 2, 35, 1}, &time, &date));
  EXPECT_EQ(time, 0x1460);
  EXPECT_EQ(date, 0x1C3B);
  // The years lie just outside either end of the range, and February 30 passes a plain 1-31 check
  // but not the month's own length.
  const DosDateTime bad[] = {
      {1979, 12, 31, 23, 59, 58}, {2108, 1, 1, 0, 0, 0},  {1994, 2, 30, 0, 0, 0},
      {1994, 1, 1, 24, 0, 0},     {1994, 1, 1, 0, 60, 0},
  };
  for (const DosDateTime& when : bad) {
    // Set again on each round, so that a refused call that wrote the time word would show.
    time = 0x1234;
    EXPECT_FALSE(encode_dos_stamp(when, &time, &date)) << when.year << "-" << when.month;
    EXPECT_EQ(time, 0x1234);
  }
}

}  // namespace
