// DOS time stamps: the 16-bit time and date words of a FAT directory entry,
// and the calendar fields they pack. Pure functions, shared by the installer
// (which applies stamps) and the packing tool (which writes and lists them).
#ifndef PLATFORM_DOS_STAMP_H_
#define PLATFORM_DOS_STAMP_H_

#include <stdint.h>
#include <time.h>

const int DOS_FIRST_YEAR = 1980;
const int DOS_LAST_YEAR = 2107;

struct DosDateTime {
  int year;    // 1980-2107
  int month;   // 1-12
  int day;     // 1-31, within the month
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-58, always even
};

// Unpacks the words. Returns false when a field is out of range (seconds
// field over 29, minute over 59, hour over 23, month outside 1-12, day 0 or
// past the end of its month); the fields are filled in either way.
bool decode_dos_stamp(uint16_t dos_time, uint16_t dos_date, DosDateTime* when);

// Packs the fields; an odd second is rounded down to the 2-second grain.
// Returns false, leaving the words alone, when a field is out of range.
bool encode_dos_stamp(const DosDateTime& when, uint16_t* dos_time, uint16_t* dos_date);

// The moment the words stand for, read as local time. False when a field
// is out of range.
bool dos_stamp_local_time(uint16_t dos_time, uint16_t dos_date, time_t* seconds);

// When a file was last written, as an entry gives it: its DOS stamp, read
// as local time, or where exact, the moment itself (seconds since 1970 in
// UTC and nanoseconds), whatever the time zone.
struct FileTime {
  uint16_t dos_time;
  uint16_t dos_date;
  bool exact;
  int64_t seconds;
  int32_t nanoseconds;
};

#endif  // PLATFORM_DOS_STAMP_H_
