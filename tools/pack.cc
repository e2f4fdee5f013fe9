// Packing an installer; see pack.h.
#include "tools/pack.h"

#include <elf.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "installer/format/crc32c.h"
#include "installer/format/record.h"
#include "installer/format/script_check.h"
#include "platform/elf_image.h"
#include "tools/encode.h"
#include "tools/targets.h"

namespace {

// What is written behind the check record, for its checksum.
struct Covered {
  uint32_t crc = 0;
  uint64_t count = 0;
  void add(const void* bytes, size_t size) {
    crc = crc32c_update(crc, bytes, size);
    count += size;
  }
};

// Writes the output in whole blocks of BLOCK_SIZE at offsets that are
// multiples of it (only the last may be shorter), so that a freshly packed
// installer sits in the page cache in large aligned pieces and reads back
// fast; the bytes are the same.
class BlockWriter {
 public:
  static const size_t BLOCK_SIZE = 1 << 20;
  explicit BlockWriter(int fd) : fd_(fd), block_(BLOCK_SIZE) {}

  void write(const void* bytes, size_t size) {
    const char* from = static_cast<const char*>(bytes);
    while (size > 0 && !failed_) {
      size_t part = std::min(size, BLOCK_SIZE - used_);
      std::memcpy(block_.data() + used_, from, part);
      used_ += part;
      from += part;
      size -= part;
      if (used_ == BLOCK_SIZE) {
        flush();
      }
    }
  }
  // Writes what is left; then bytes written earlier may be written over.
  bool finish() {
    flush();
    return !failed_;
  }
  bool write_at(uint64_t offset, const void* bytes, size_t size) {
    return !failed_ &&
           pwrite(fd_, bytes, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
  }
  int error() const { return error_; }

 private:
  void flush() {
    for (size_t done = 0; done < used_ && !failed_;) {
      ssize_t written =
          pwrite(fd_, block_.data() + done, used_ - done, static_cast<off_t>(offset_ + done));
      if (written <= 0 && errno != EINTR) {
        failed_ = true;
        error_ = written == 0 ? ENOSPC : errno;
      } else if (written > 0) {
        done += static_cast<size_t>(written);
      }
    }
    offset_ += used_;
    used_ = 0;
  }

  int fd_;
  std::vector<char> block_;
  size_t used_ = 0;
  uint64_t offset_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

// Appends a sparse source's data, its extents' bytes one after the other.
bool copy_sparse_data(const ManifestEntry& entry, BlockWriter& out, Covered* covered,
                      std::string* error) {
  static char buffer[1 << 16];
  for (uint64_t copied = 0; copied < entry.data_size;) {
    size_t part = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, entry.data_size - copied));
    if (!read_sparse_data(entry, copied, buffer, part, error)) {
      return false;
    }
    out.write(buffer, part);
    covered->add(buffer, part);
    copied += part;
  }
  return true;
}

// Appends exactly size bytes of source to out, the size it had when the
// manifest was read, and adds them to covered when that is given. A source
// that ends sooner, or reads on past that size (a file under /proc, one
// that grows while it is packed), is an error: what was checked is what is
// packed.
bool copy_file_data(const std::string& source, uint64_t size, BlockWriter& out, Covered* covered,
                    std::string* error) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    *error = "cannot read " + source + ": " + std::strerror(errno);
    return false;
  }
  static char buffer[1 << 16];
  uint64_t copied = 0;
  while (copied < size) {
    uint64_t want = std::min<uint64_t>(sizeof buffer, size - copied);
    in.read(buffer, static_cast<std::streamsize>(want));
    std::streamsize got = in.gcount();
    if (got <= 0) {
      break;
    }
    out.write(buffer, static_cast<size_t>(got));
    if (covered != nullptr) {
      covered->add(buffer, static_cast<size_t>(got));
    }
    copied += static_cast<uint64_t>(got);
  }
  char more;
  if (copied != size || in.read(&more, 1).gcount() != 0) {
    *error = source + " is not " + std::to_string(size) +
             " bytes long as when it was checked (it changed while it was packed, or reads on "
             "past its size)";
    return false;
  }
  return true;
}

// Appends the size stored bytes of an encoded entry, found at offset in
// the file encoded_data, to out and to covered.
bool copy_encoded_data(int encoded_data, uint64_t offset, uint64_t size, BlockWriter& out,
                       Covered* covered, std::string* error) {
  static char buffer[1 << 16];
  for (uint64_t copied = 0; copied < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, size - copied));
    ssize_t got = pread(encoded_data, buffer, want, static_cast<off_t>(offset + copied));
    if (got <= 0) {
      *error = std::string("cannot read back the compressed data: ") +
               (got == 0 ? "it is cut short" : std::strerror(errno));
      return false;
    }
    out.write(buffer, static_cast<size_t>(got));
    if (covered != nullptr) {
      covered->add(buffer, static_cast<size_t>(got));
    }
    copied += static_cast<uint64_t>(got);
  }
  return true;
}

// The temporary output while it is written, removed when the packer is
// interrupted. The signals are blocked while it is made, so that it never
// exists unguarded; one ignored when the packer started (nohup) stays
// ignored.
char temporary_output[4096];
const int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction actions_before[3];

void remove_temporary_output(int signal_number) {
  unlink(temporary_output);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

sigset_t interrupting_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : INTERRUPTING_SIGNALS) {
    sigaddset(&signals, signal_number);
  }
  return signals;
}

// mkstemp on path, the new file guarded from the moment it exists.
int create_guarded_temporary(std::string* path) {
  sigset_t signals = interrupting_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &signals, &before);
  int fd = mkstemp(path->data());
  int error = errno;
  if (fd >= 0) {
    std::snprintf(temporary_output, sizeof temporary_output, "%s", path->c_str());
    for (int i = 0; i < 3; i++) {
      sigaction(INTERRUPTING_SIGNALS[i], nullptr, &actions_before[i]);
      if (actions_before[i].sa_handler != SIG_IGN) {
        signal(INTERRUPTING_SIGNALS[i], remove_temporary_output);
      }
    }
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return fd;
}

// Once the temporary output is renamed or removed: the actions as they were.
void unguard_temporary_output() {
  sigset_t signals = interrupting_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &signals, &before);
  for (int i = 0; i < 3; i++) {
    sigaction(INTERRUPTING_SIGNALS[i], &actions_before[i], nullptr);
  }
  temporary_output[0] = '\0';
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// What would make packing destroy its input or pack nothing sensible:
// checked before anything is written. Returns the reason, or "".
std::string refusal(const std::string& manifest_path, const std::string& stub,
                    const std::string& output, const Manifest* manifest) {
  struct stat status;
  if (manifest == nullptr) {
    if (stat(manifest_path.c_str(), &status) != 0) {
      return "cannot read " + manifest_path + ": " + std::strerror(errno);
    }
    if (S_ISDIR(status.st_mode)) {
      return manifest_path + " is a directory, not a manifest (to pack a tree, see --scan)";
    }
    if (!S_ISREG(status.st_mode)) {
      return manifest_path + " is not a regular file, not a manifest";
    }
    char start[4] = {0, 0, 0, 0};
    std::ifstream(manifest_path, std::ios::binary).read(start, sizeof start);
    if (std::memcmp(start, ELFMAG, SELFMAG) == 0) {
      return manifest_path + " is an installer, not a manifest: try `mkinstaller --list " +
             manifest_path + "`";
    }
    return "";
  }
  // An ELF stub is a program image and nothing behind it (a stub of
  // another kind, for tests and other systems, is taken as it is).
  char head[4096] = {};
  std::ifstream stub_in(stub, std::ios::binary);
  stub_in.read(head, sizeof head);
  uint64_t image_end = elf_image_end(reinterpret_cast<const unsigned char*>(head),
                                     static_cast<size_t>(stub_in.gcount()));
  if (stat(stub.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return "cannot read the stub " + stub;
  }
  if (std::memcmp(head, ELFMAG, SELFMAG) == 0 &&
      image_end != static_cast<uint64_t>(status.st_size)) {
    return stub + " is not an installer stub (an installer itself, or another program)";
  }
  // The output may not be any file the packer reads.
  struct stat out;
  if (stat(output.c_str(), &out) != 0) {
    return "";
  }
  auto same = [&](const std::string& path) {
    struct stat other;
    return stat(path.c_str(), &other) == 0 && other.st_dev == out.st_dev &&
           other.st_ino == out.st_ino;
  };
  if (same(manifest_path)) {
    return output + " is the manifest itself: writing it would lose it";
  }
  if (same(stub)) {
    return output + " is the stub itself: writing it would lose it";
  }
  for (const ManifestEntry& entry : manifest->entries) {
    if (!entry.source.empty() && same(entry.source)) {
      return manifest_path + ":" + std::to_string(entry.line) + ": " + output +
             " is this line's source: writing it would lose it";
    }
  }
  return "";
}

}  // namespace

bool write_installer(const Manifest& manifest, const std::string& stub, uint64_t stub_size,
                     bool with_check, int fd, const std::string& output, std::string* error) {
  BlockWriter out(fd);
  if (!copy_file_data(stub, stub_size, out, nullptr, error)) {
    return false;
  }
  unsigned char raw[RECORD_SIZE];
  if (with_check) {
    // A place for the check record, written once its checksum is known.
    std::memset(raw, 0, sizeof raw);
    out.write(raw, RECORD_SIZE);
  }
  Covered covered;
  for (const ManifestEntry& entry : manifest.entries) {
    for (const InstallRecord& attribute : entry.attributes) {
      encode_record(attribute, raw);
      out.write(raw, RECORD_SIZE);
      covered.add(raw, RECORD_SIZE);
    }
    encode_record(entry.record, raw);
    out.write(raw, RECORD_SIZE);
    covered.add(raw, RECORD_SIZE);
    bool copied = entry.reused    ? true
                  : entry.encoded ? copy_encoded_data(manifest.encoded_data, entry.encoded_offset,
                                                      entry.encoded_size, out, &covered, error)
                  : entry.source.empty() ? true
                  : entry.sparse
                      ? copy_sparse_data(entry, out, &covered, error)
                      : copy_file_data(entry.source, entry.data_size, out, &covered, error);
    if (!copied) {
      return false;
    }
  }
  // Every source read must still be the file it was checked as: one
  // written to meanwhile may have been read in a state it never had.
  for (const ManifestEntry& entry : manifest.entries) {
    if (!entry.source.empty()) {
      std::string changed = source_changed(entry);
      if (!changed.empty()) {
        *error = changed;
        return false;
      }
    }
  }
  unsigned char trailer[TRAILER_SIZE];
  write_le32(static_cast<uint32_t>(stub_size), trailer);
  out.write(trailer, TRAILER_SIZE);
  bool written = out.finish();
  if (written && with_check) {
    encode_check_record(covered.crc, covered.count, raw);
    written = out.write_at(stub_size, raw, RECORD_SIZE);
  }
  if (!written) {
    *error =
        "cannot write " + output + ": " + std::strerror(out.error() != 0 ? out.error() : errno);
    return false;
  }
  return true;
}

// Whether stub is one of our stubs that can install what the manifest
// carries (compressed files want one that decodes); a stub for another
// machine than target (when one was asked for) is told as a warning.
static bool stub_fits(const std::string& stub, const Manifest& manifest, const std::string& target,
                      std::ostream& diagnostics) {
  StubKind kind;
  std::string problem;
  if (!read_stub_kind(stub, 0, &kind, &problem)) {
    diagnostics << "mkinstaller: " << stub << " is not an installer stub: " << problem << "\n";
    return false;
  }
  bool any_encoded = std::any_of(manifest.entries.begin(), manifest.entries.end(),
                                 [](const ManifestEntry& entry) { return entry.encoded; });
  if (any_encoded && !kind.decodes) {
    diagnostics << "mkinstaller: the stub " << stub
                << " cannot decode compressed files: leave --stub out (the stub that decodes is "
                   "taken then), or give one that decodes\n";
    return false;
  }
  if (!target.empty() && kind.target != target) {
    diagnostics << "mkinstaller: the stub " << stub << " is for " << kind.target << ", not "
                << target << ": the installer runs where the stub does (warning)\n";
  }
  return true;
}

int pack(const std::string& manifest_path, const std::string& output, const PackOptions& options,
         std::ostream& diagnostics) {
  std::string stub = options.stub;
  const bool with_check = options.with_check;
  std::string refused = refusal(manifest_path, stub, output, nullptr);
  if (!refused.empty()) {
    diagnostics << "mkinstaller: " << refused << "\n";
    return 1;
  }
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) {
    diagnostics << "mkinstaller: cannot read " << manifest_path << ": " << std::strerror(errno)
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
    diagnostics << error << "\n";
    return 1;
  }
  std::vector<std::string> warnings = manifest_warnings(manifest, manifest_path, output);
  for (const std::string& warning : warnings) {
    diagnostics << warning << (options.strict ? "" : " (warning)") << "\n";
  }
  if (options.strict && !warnings.empty()) {
    return 1;
  }
  // Compressed into a scratch file that goes when the packer ends.
  std::unique_ptr<FILE, int (*)(FILE*)> scratch(nullptr, fclose);
  if (options.compress_level > 0) {
    scratch.reset(tmpfile());
    if (!scratch) {
      diagnostics << "mkinstaller: cannot make a scratch file: " << std::strerror(errno) << "\n";
      return 1;
    }
    if (!encode_entries(&manifest, options.compress_level, options.long_prefixes,
                        with_check ? RECORD_SIZE : 0, fileno(scratch.get()), &error)) {
      diagnostics << "mkinstaller: " << error << "\n";
      return 1;
    }
    bool encoded = std::any_of(manifest.entries.begin(), manifest.entries.end(),
                               [](const ManifestEntry& entry) { return entry.encoded; });
    if (encoded && !options.decoding_stub.empty()) {
      stub = options.decoding_stub;
    }
  }
  refused = refusal(manifest_path, stub, output, &manifest);
  if (!refused.empty()) {
    diagnostics << (refused.compare(0, manifest_path.size(), manifest_path) == 0 &&
                            refused[manifest_path.size()] == ':'
                        ? ""
                        : "mkinstaller: ")
                << refused << "\n";
    return 1;
  }
  if (stat(stub.c_str(), &stub_status) != 0 || !S_ISREG(stub_status.st_mode)) {
    diagnostics << "mkinstaller: cannot read the stub " << stub << "\n";
    return 1;
  }
  if (!stub_fits(stub, manifest, options.target, diagnostics)) {
    return 1;
  }
  uint64_t stub_size = static_cast<uint64_t>(stub_status.st_size);
  if (!check_layout(manifest, stub_size + (with_check ? RECORD_SIZE : 0), manifest_path, &error)) {
    diagnostics << error << "\n";
    return 1;
  }
  // Written beside the output and renamed into place, so that a failed run
  // never leaves a half-written installer or damages an existing one.
  std::string temporary = output + ".XXXXXX";
  int fd = create_guarded_temporary(&temporary);
  if (fd < 0) {
    diagnostics << "mkinstaller: cannot create " << output << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  mode_t mask = umask(0);
  umask(mask);
  bool written = write_installer(manifest, stub, stub_size, with_check, fd, output, &error);
  written = close(fd) == 0 && written && chmod(temporary.c_str(), 0777 & ~mask) == 0 &&
            rename(temporary.c_str(), output.c_str()) == 0;
  if (!written) {
    if (error.empty()) {
      error = "cannot create " + output + ": " + std::strerror(errno);
    }
    unlink(temporary.c_str());
    unguard_temporary_output();
    diagnostics << "mkinstaller: " << error << "\n";
    return 1;
  }
  unguard_temporary_output();
  return 0;
}
