// The script listing; see listing.h.
#include "tools/listing.h"

#include <cstdio>
#include <fstream>
#include <iomanip>

#include "installer/record.h"
#include "platform/dos_stamp.h"

namespace {

std::string stamp_text(const InstallRecord& record) {
  if (record.type != REC_FILE && record.type != REC_STAMP) {
    return "-";
  }
  DosDateTime when;
  char text[64];
  if (decode_dos_stamp(record.dos_time, record.dos_date, &when)) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month,
                  when.day, when.hour, when.minute, when.second);
  } else {
    std::snprintf(text, sizeof text, "invalid (time 0x%04X, date 0x%04X)", record.dos_time,
                  record.dos_date);
  }
  return text;
}

std::string type_text(uint16_t type) {
  const char* name = record_type_name(type);
  return name != nullptr ? name : "type " + std::to_string(type);
}

}  // namespace

std::string quote_name(const std::string& name) {
  bool plain = !name.empty();
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7F || c == '"' || c == '#') {
      plain = false;
    }
  }
  if (plain) {
    return name;
  }
  std::string quoted = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < ' ' || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

bool list_installer(const std::string& path, std::ostream& out, std::string* problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *problem = "cannot open it";
    return false;
  }
  file.seekg(0, std::ios::end);
  int64_t length = file.tellg();
  if (length < TRAILER_SIZE) {
    *problem = "too short to hold an archive trailer";
    return false;
  }
  unsigned char trailer[TRAILER_SIZE];
  file.seekg(length - TRAILER_SIZE);
  file.read(reinterpret_cast<char*>(trailer), TRAILER_SIZE);
  int64_t script_end = length - TRAILER_SIZE;
  int64_t offset = read_le32(trailer);
  if (offset > script_end) {
    *problem = "the trailer points at offset " + std::to_string(offset) +
               ", past the end of the script at " + std::to_string(script_end) +
               ": not a plausible script";
    return false;
  }
  out << std::setw(5) << "#" << std::setw(12) << "offset"
      << "  " << std::left << std::setw(10) << "type" << std::setw(18) << "name" << std::right
      << std::setw(12) << "length"
      << "  stamp\n";
  int index = 0;
  while (script_end + TRAILER_SIZE - offset >= RECORD_SIZE) {
    unsigned char raw[RECORD_SIZE];
    file.seekg(offset);
    file.read(reinterpret_cast<char*>(raw), RECORD_SIZE);
    InstallRecord record;
    decode_record(raw, &record);
    out << std::setw(5) << ++index << std::setw(12) << offset << "  " << std::left << std::setw(10)
        << type_text(record.type) << std::setw(18) << quote_name(record.name) << std::right
        << std::setw(12) << record.length << "  " << stamp_text(record) << "\n";
    offset += RECORD_SIZE;
    if (record.type == REC_FILE && record.length > 0) {
      offset += record.length;
    }
  }
  if (offset != script_end) {
    *problem = "the script does not end where the trailer begins (the walk stops at offset " +
               std::to_string(offset) + ", the trailer is at " + std::to_string(script_end) +
               "): not a plausible script";
    return false;
  }
  return true;
}
