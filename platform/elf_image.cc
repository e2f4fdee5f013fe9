// ELF image extent; see elf_image.h.
#include "platform/elf_image.h"

#include <elf.h>
#include <string.h>
#include <unistd.h>

// Gives the offset just past the program header table, or 0 for anything but a 64-bit ELF header
// with a plausible table. The result can exceed available, at most 4096 + 64 * 56 = 7680, so a
// caller compares the two before reading the table.
size_t elf_headers_size(const unsigned char* start, size_t available) {
  Elf64_Ehdr header;
  if (available < sizeof header) {
    return 0;
  }
  memcpy(&header, start, sizeof header);
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff < sizeof header ||
      header.e_phoff > 4096 || header.e_phnum > 64) {
    return 0;
  }
  return header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr);
}

uint64_t installer_script_start(const unsigned char* start, size_t available,
                                const unsigned char* trailer, uint64_t length) {
  uint64_t end = elf_image_end(start, available);
  if (end != 0 || trailer == 0) {
    return end;
  }
  // Little-endian: 00 10 02 00 gives 0x21000. The top byte is widened before its shift, or 0x80
  // and above would reach an int's sign bit.
  uint64_t stated =
      trailer[0] | trailer[1] << 8 | trailer[2] << 16 | static_cast<uint64_t>(trailer[3]) << 24;
  return stated < length ? stated : length;
}

uint64_t installer_file_script_start(int handle, uint64_t length) {
  unsigned char start[4096];
  // pread leaves the handle's read position alone. A failed read counts as no bytes, which leaves
  // the trailer to decide.
  ssize_t got = pread(handle, start, sizeof start, 0);
  unsigned char trailer[4];
  bool has_trailer =
      length >= sizeof trailer &&
      pread(handle, trailer, sizeof trailer, static_cast<off_t>(length - sizeof trailer)) ==
          static_cast<ssize_t>(sizeof trailer);
  return installer_script_start(start, got > 0 ? static_cast<size_t>(got) : 0,
                                has_trailer ? trailer : 0, length);
}

uint64_t elf_image_end(const unsigned char* start, size_t available) {
  size_t size = elf_headers_size(start, available);
  if (size == 0 || size > available) {
    return 0;
  }
  Elf64_Ehdr header;
  memcpy(&header, start, sizeof header);
  uint64_t end = 0;
  for (int i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr segment;
    memcpy(&segment, start + header.e_phoff + i * sizeof segment, sizeof segment);
    // Segments may come in any order, so the furthest end wins; p_filesz leaves out zero-filled
    // memory, which takes no room in the file.
    if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > end) {
      end = segment.p_offset + segment.p_filesz;
    }
  }
  return end;
}
