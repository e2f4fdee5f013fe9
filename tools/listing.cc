// The script listing; see listing.h.
#include "tools/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>

#include "installer/record.h"
#include "platform/dos_stamp.h"
#include "platform/elf_image.h"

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
  if (type == REC_CHECK) {
    return "check";
  }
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

namespace {

struct OpenInstaller {
  int fd = -1;
  const std::function<void(uint64_t, const InstallRecord&)>* record_seen = nullptr;
  ~OpenInstaller() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

int read_at(void* context, uint64_t offset, void* buffer, int count) {
  int fd = static_cast<OpenInstaller*>(context)->fd;
  return static_cast<int>(
      pread(fd, buffer, static_cast<size_t>(count), static_cast<off_t>(offset)));
}

void tell_record(void* context, uint64_t offset, const InstallRecord& record) {
  (*static_cast<OpenInstaller*>(context)->record_seen)(offset, record);
}

}  // namespace

bool check_installer(const std::string& path,
                     const std::function<void(uint64_t, const InstallRecord&)>& record_seen,
                     ScriptCheck* check, std::string* problem) {
  OpenInstaller file;
  file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  struct stat status;
  if (file.fd < 0 || fstat(file.fd, &status) != 0) {
    *problem = std::string("cannot open it: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *problem = "not an installer: not a regular file";
    return false;
  }
  file.record_seen = &record_seen;
  uint64_t length = static_cast<uint64_t>(status.st_size);
  // The installer knows where its image ends; here the ELF headers tell,
  // and for a file that has none (a stub of another kind) the trailer.
  unsigned char start[4096];
  ssize_t got = pread(file.fd, start, sizeof start, 0);
  uint64_t image_end = got > 0 ? elf_image_end(start, static_cast<size_t>(got)) : 0;
  if (image_end == 0 && length >= TRAILER_SIZE) {
    unsigned char trailer[TRAILER_SIZE];
    if (pread(file.fd, trailer, TRAILER_SIZE, static_cast<off_t>(length - TRAILER_SIZE)) ==
        TRAILER_SIZE) {
      image_end = std::min<uint64_t>(read_le32(trailer), length);
    }
  }
  static unsigned char buffer[1 << 16];
  ScriptSource source;
  source.image_end = image_end;
  source.file_length = length;
  source.read_at = read_at;
  source.context = &file;
  source.record_seen = record_seen ? tell_record : nullptr;
  source.buffer = buffer;
  source.buffer_size = sizeof buffer;
  check_script(source, check);
  return true;
}

bool list_installer(const std::string& path, std::ostream& out, std::string* problem) {
  int index = 0;
  auto show = [&](uint64_t offset, const InstallRecord& record) {
    if (index == 0) {
      out << std::setw(5) << "#" << std::setw(12) << "offset"
          << "  " << std::left << std::setw(10) << "type" << std::setw(18) << "name" << std::right
          << std::setw(12) << "length"
          << "  stamp\n";
    }
    out << std::setw(5) << ++index << std::setw(12) << offset << "  " << std::left << std::setw(10)
        << type_text(record.type) << std::setw(18) << quote_name(record.name) << std::right
        << std::setw(12)
        << (record.type == REC_CHECK ? static_cast<int64_t>(static_cast<uint32_t>(record.length))
                                     : record.length)
        << "  " << stamp_text(record) << "\n";
  };
  ScriptCheck check;
  if (!check_installer(path, show, &check, problem)) {
    return false;
  }
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08X", check.stored_crc);
  switch (check.verdict) {
    case SCRIPT_INTACT:
      out << "intact: the CRC-32C " << crc << " of the check record matches\n";
      return true;
    case SCRIPT_UNCHECKED:
      out << "well-formed, but with no check record its contents cannot be verified\n";
      return true;
    default:
      *problem = script_verdict_text(check.verdict);
      return false;
  }
}

bool verify_installer(const std::string& path, std::string* problem) {
  ScriptCheck check;
  if (!check_installer(path, nullptr, &check, problem)) {
    return false;
  }
  if (check.verdict == SCRIPT_UNCHECKED) {
    *problem = "it carries no check record, so its contents cannot be verified";
    return false;
  }
  if (check.verdict != SCRIPT_INTACT) {
    *problem = script_verdict_text(check.verdict);
    return false;
  }
  return true;
}
