// Packing and unpacking of DOS time and date words; see dos_stamp.h.
#include "platform/dos_stamp.h"

#include <string.h>

// Decoding and encoding share one range check but apply it at opposite ends: decoding fills the
// fields and then checks them, while encoding checks first, so that no oversized field can spill
// into its neighbour's bits. The local-time conversion decodes first and goes on to mktime only
// with fields that passed. No state is kept between calls.
static bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static int days_in_month(int year, int month) {
  static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) {
    return 29;
  }
  return DAYS[month - 1];
}

static bool fields_valid(const DosDateTime& when) {
  if (when.year < DOS_FIRST_YEAR || when.year > DOS_LAST_YEAR) {
    return false;
  }
  if (when.month < 1 || when.month > 12) {
    return false;
  }
  // The month check must come before this one: days_in_month indexes its table with month - 1, and
  // a decoded month can be 0 or 13 to 15.
  if (when.day < 1 || when.day > days_in_month(when.year, when.month)) {
    return false;
  }
  return when.hour >= 0 && when.hour <= 23 && when.minute >= 0 && when.minute <= 59 &&
         when.second >= 0 && when.second <= 59;
}

bool decode_dos_stamp(uint16_t dos_time, uint16_t dos_date, DosDateTime* when) {
  when->hour = dos_time >> 11;
  when->minute = (dos_time >> 5) & 0x3F;
  // Five bits count two-second units, so 30 and 31 become 60 and 62, which fields_valid refuses.
  when->second = (dos_time & 0x1F) * 2;
  when->year = DOS_FIRST_YEAR + (dos_date >> 9);
  when->month = (dos_date >> 5) & 0x0F;
  when->day = dos_date & 0x1F;
  return fields_valid(*when);
}

bool encode_dos_stamp(const DosDateTime& when, uint16_t* dos_time, uint16_t* dos_date) {
  if (!fields_valid(when)) {
    return false;
  }
  *dos_time = static_cast<uint16_t>((when.hour << 11) | (when.minute << 5) | (when.second / 2));
  *dos_date =
      static_cast<uint16_t>(((when.year - DOS_FIRST_YEAR) << 9) | (when.month << 5) | when.day);
  return true;
}

bool dos_stamp_local_time(uint16_t dos_time, uint16_t dos_date, time_t* seconds) {
  DosDateTime when;
  if (!decode_dos_stamp(dos_time, dos_date, &when)) {
    return false;
  }
  struct tm local;
  memset(&local, 0, sizeof local);
  local.tm_year = when.year - 1900;
  local.tm_mon = when.month - 1;
  local.tm_mday = when.day;
  local.tm_hour = when.hour;
  local.tm_min = when.minute;
  local.tm_sec = when.second;
  // A negative value has mktime work out whether daylight saving applies; the 0 left by memset
  // would declare standard time.
  local.tm_isdst = -1;
  *seconds = mktime(&local);
  return true;
}
