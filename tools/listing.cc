// The script listing; see listing.h.
#include "tools/listing.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "installer/format/listing.h"
#include "installer/format/record.h"
#include "platform/cp437.h"
#include "platform/elf_image.h"
#include "tools/targets.h"

// Checks, lists and hashes an installer file without running it. check_installer opens the file,
// finds where its image ends and hands check_script a source whose callbacks lead back here:
// read_at fetches bytes, and tell_record passes each record to the caller's function. Listing and
// verifying are both built on that one walk, the listing printing as records arrive and the
// verification looking only at the verdict. The checksum reads the whole file by itself and takes
// no part in the walk.
std::string quote_name(const std::string& name) {
  // An escaped byte takes four characters, as \x1B does; the 3 more are for two quotes and the
  // final NUL, which is all that an empty name needs.
  std::vector<char> quoted(name.size() * 4 + 3);
  quote_name_into(name.c_str(), quoted.data(), quoted.size());
  return quoted.data();
}

namespace {

struct OpenInstaller {
  int fd = -1;
  const RecordSeenFunction* record_seen = nullptr;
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

void tell_record(void* context, uint64_t offset, const InstallRecord& record,
                 const ScriptEntry* entry) {
  (*static_cast<OpenInstaller*>(context)->record_seen)(offset, record, entry);
}

}  // namespace

bool check_installer(const std::string& path, const RecordSeenFunction& record_seen,
                     ScriptCheck* check, std::string* problem) {
  OpenInstaller file;
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here and never reach the test
  // for a regular file.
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
  uint64_t image_end = installer_file_script_start(file.fd, length);
  // The buffer is static and so shared by all calls: two checks must not run at the same time.
  static unsigned char buffer[1 << 16];
  ScriptSource source;
  source.image_end = image_end;
  source.file_length = length;
  source.read_at = read_at;
  source.view_at = nullptr;
  source.context = &file;
  // verify_installer passes no function, and calling an empty std::function throws, so the walk
  // gets a null callback then.
  source.record_seen = record_seen ? tell_record : nullptr;
  source.buffer = buffer;
  source.buffer_size = sizeof buffer;
  check_script(source, check);
  return true;
}

bool list_installer(const std::string& path, std::ostream& out, std::string* problem) {
  auto listing = std::make_unique<ListingState>();
  begin_listing(listing.get(),
                locale_is_utf8(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG")));
  std::vector<char> buffer(LISTING_LINE_SIZE);
  char* line = buffer.data();
  size_t size = buffer.size();
  auto show = [&](uint64_t offset, const InstallRecord& record, const ScriptEntry* entry) {
    // The heading waits for the first record, so a file whose walk yields none prints no heading.
    if (listing->index == 0) {
      format_listing_heading(line, size);
      out << line;
    }
    if (format_listing_record(listing.get(), offset, record, entry, line, size)) {
      out << line;
    }
  };
  ScriptCheck check;
  if (!check_installer(path, show, &check, problem)) {
    return false;
  }
  if (!format_listing_verdict(check, line, size)) {
    *problem = line;
    return false;
  }
  if (format_listing_texts(*listing, line, size)) {
    out << line;
  }
  // Formatted a second time because format_listing_texts has written over the same line buffer
  // since the first.
  format_listing_verdict(check, line, size);
  out << line;
  return true;
}

bool checksum_line(const std::string& path, std::string* line, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  struct sha256_ctx context;
  sha256_init(&context);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // gcount, not the buffer's size: the last read is usually short, and the rest of the buffer
    // still holds older bytes.
    sha256_update(&context, static_cast<size_t>(in.gcount()),
                  reinterpret_cast<const uint8_t*>(buffer.data()));
  }
  // A file read to its end leaves eof set. One that did not open skips the loop without it and is
  // reported here.
  if (!in.eof()) {
    *problem = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static const char HEX[] = "0123456789abcdef";
  *line = "SHA-256: ";
  for (uint8_t byte : digest) {
    *line += HEX[byte >> 4];
    *line += HEX[byte & 15];
  }
  *line += "\n";
  return true;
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
  StubKind kind;
  if (check.encoded_files > 0 && read_stub_kind(path, check.image_end, &kind, problem) &&
      !kind.decodes) {
    *problem = "it cannot install what it carries: compressed files (" +
               std::to_string(check.encoded_files) + "), and its stub has no decoder";
    return false;
  }
  return true;
}
