// mkinstaller: packs a manifest into a self-extracting installer (the stub
// image, the script of records with the file data among them, and the
// four-byte trailer), or lists or verifies the script of an existing one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "installer/crc32c.h"
#include "installer/record.h"
#include "installer/script_check.h"
#include "tools/listing.h"
#include "tools/manifest.h"

namespace {

const char VERSION[] = "mkinstaller 1.0";

const char USAGE[] =
    "usage: mkinstaller [--stub FILE] [--no-check] MANIFEST OUTPUT\n"
    "       mkinstaller --list INSTALLER\n"
    "       mkinstaller --verify INSTALLER\n"
    "\n"
    "Packs the records of MANIFEST behind the installer stub into OUTPUT, a\n"
    "self-extracting installer whose script opens with a check record (a\n"
    "CRC-32C of the rest), so that the installer refuses a damaged copy. The\n"
    "stub defaults to the installer program built beside mkinstaller.\n"
    "\n"
    "  --stub FILE     use FILE as the program image\n"
    "  --no-check      write no check record (for tests and comparisons)\n"
    "  --list FILE     print the script of an existing installer and whether\n"
    "                  it is intact\n"
    "  --verify FILE   check an installer without running it: status 0 when\n"
    "                  intact, else 1 and the reason\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "Manifest lines, one record each, in script order ('#' starts a comment):\n"
    "  replace | preserve\n"
    "  directory NAME\n"
    "  file NAME [SOURCE] [at=\"YYYY-MM-DD HH:MM:SS\"]\n"
    "  stamp NAME at=\"YYYY-MM-DD HH:MM:SS\"\n"
    "  delete NAME\n"
    "  execute COMMAND\n"
    "  record TYPE [name=TEXT] [time=WORD] [date=WORD] [length=N] [data=PATH]\n";

std::string default_stub() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return "installer";
  }
  return (self.parent_path() / "installer").string();
}

// What is written behind the check record, for its checksum.
struct Covered {
  uint32_t crc = 0;
  uint64_t count = 0;
  void add(const void* bytes, size_t size) {
    crc = crc32c_update(crc, bytes, size);
    count += size;
  }
};

// Appends the whole of source to out, expecting exactly size bytes, and
// adds it to covered when that is given.
bool copy_file_data(const std::string& source, uint64_t size, std::ofstream& out, Covered* covered,
                    std::string* error) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    *error = "cannot read " + source + ": " + std::strerror(errno);
    return false;
  }
  static char buffer[1 << 16];
  uint64_t copied = 0;
  while (in) {
    in.read(buffer, sizeof buffer);
    std::streamsize got = in.gcount();
    if (got <= 0) {
      break;
    }
    out.write(buffer, got);
    if (covered != nullptr) {
      covered->add(buffer, static_cast<size_t>(got));
    }
    copied += static_cast<uint64_t>(got);
  }
  if (copied != size) {
    *error = source + " changed size while it was packed";
    return false;
  }
  return true;
}

bool write_installer(const Manifest& manifest, const std::string& stub, uint64_t stub_size,
                     bool with_check, const std::string& temporary, std::string* error) {
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) {
    *error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  if (!copy_file_data(stub, stub_size, out, nullptr, error)) {
    return false;
  }
  unsigned char raw[RECORD_SIZE];
  if (with_check) {
    // A place for the check record, written once its checksum is known.
    std::memset(raw, 0, sizeof raw);
    out.write(reinterpret_cast<const char*>(raw), RECORD_SIZE);
  }
  Covered covered;
  for (const ManifestEntry& entry : manifest.entries) {
    encode_record(entry.record, raw);
    out.write(reinterpret_cast<const char*>(raw), RECORD_SIZE);
    covered.add(raw, RECORD_SIZE);
    if (!entry.source.empty() &&
        !copy_file_data(entry.source, entry.data_size, out, &covered, error)) {
      return false;
    }
  }
  unsigned char trailer[TRAILER_SIZE];
  write_le32(static_cast<uint32_t>(stub_size), trailer);
  out.write(reinterpret_cast<const char*>(trailer), TRAILER_SIZE);
  if (with_check) {
    encode_check_record(covered.crc, static_cast<uint32_t>(covered.count), raw);
    out.seekp(static_cast<std::streamoff>(stub_size));
    out.write(reinterpret_cast<const char*>(raw), RECORD_SIZE);
  }
  out.close();
  if (!out) {
    *error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int pack(const std::string& manifest_path, const std::string& output, const std::string& stub,
         bool with_check) {
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) {
    std::cerr << "mkinstaller: cannot read " << manifest_path << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string base = std::filesystem::path(manifest_path).parent_path().string();
  Manifest manifest;
  std::string error;
  struct stat stub_status;
  if (!parse_manifest(text.str(), manifest_path, base.empty() ? "." : base, &manifest, &error)) {
    std::cerr << error << "\n";
    return 1;
  }
  if (stat(stub.c_str(), &stub_status) != 0 || !S_ISREG(stub_status.st_mode)) {
    std::cerr << "mkinstaller: cannot read the stub " << stub << "\n";
    return 1;
  }
  uint64_t stub_size = static_cast<uint64_t>(stub_status.st_size);
  if (!check_layout(manifest, stub_size + (with_check ? RECORD_SIZE : 0), manifest_path, &error)) {
    std::cerr << error << "\n";
    return 1;
  }
  // Written beside the output and renamed into place, so that a failed run
  // never leaves a half-written installer or damages an existing one.
  std::string temporary = output + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    std::cerr << "mkinstaller: cannot create " << temporary << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  close(fd);
  mode_t mask = umask(0);
  umask(mask);
  bool written = write_installer(manifest, stub, stub_size, with_check, temporary, &error) &&
                 chmod(temporary.c_str(), 0777 & ~mask) == 0 &&
                 rename(temporary.c_str(), output.c_str()) == 0;
  if (!written) {
    if (error.empty()) {
      error = "cannot create " + output + ": " + std::strerror(errno);
    }
    unlink(temporary.c_str());
    std::cerr << "mkinstaller: " << error << "\n";
    return 1;
  }
  return 0;
}

int list(const std::string& path) {
  std::string problem;
  if (!list_installer(path, std::cout, &problem)) {
    std::cout.flush();
    std::cerr << "mkinstaller: " << path << ": " << problem << "\n";
    return 1;
  }
  return 0;
}

int verify(const std::string& path) {
  std::string problem;
  if (!verify_installer(path, &problem)) {
    std::cerr << "mkinstaller: " << path << ": " << problem << "\n";
    return 1;
  }
  std::cout << path << ": intact\n";
  return 0;
}

int usage_error(const std::string& message) {
  std::cerr << "mkinstaller: " << message << "\n" << USAGE;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string stub;
  bool with_check = true;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; i++) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << USAGE;
      return 0;
    }
    if (argument == "--version") {
      std::cout << VERSION << "\n";
      return 0;
    }
    if (argument == "--list") {
      if (i + 2 != argc) {
        return usage_error("--list takes one installer file");
      }
      return list(argv[i + 1]);
    }
    if (argument == "--verify") {
      if (i + 2 != argc) {
        return usage_error("--verify takes one installer file");
      }
      return verify(argv[i + 1]);
    }
    if (argument == "--no-check") {
      with_check = false;
      continue;
    }
    if (argument == "--stub") {
      if (i + 1 >= argc) {
        return usage_error("--stub needs a file");
      }
      stub = argv[++i];
      continue;
    }
    if (argument.size() > 1 && argument[0] == '-') {
      return usage_error("unknown option " + argument);
    }
    operands.push_back(argument);
  }
  if (operands.size() != 2) {
    return usage_error("expected a manifest and an output file");
  }
  return pack(operands[0], operands[1], stub.empty() ? default_stub() : stub, with_check);
}
