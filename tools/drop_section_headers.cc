// drop_section_headers: removes what an ELF executable carries for linkers
// and debuggers alone — the section header table, the section names and
// any non-loaded section behind the last segment — by cutting the file at
// the end of its last segment and clearing the header fields that point
// there. The loader reads program headers only, so the program runs the
// same. Used on the installer stub, whose size is part of its job.
//
//   drop_section_headers FILE
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: drop_section_headers FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  if (image.size() < sizeof header) {
    std::fprintf(stderr, "drop_section_headers: %s: not an ELF file\n", argv[1]);
    return 1;
  }
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr) > image.size()) {
    std::fprintf(stderr, "drop_section_headers: %s: not a 64-bit ELF file\n", argv[1]);
    return 1;
  }
  uint64_t end = header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  for (int i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr segment;
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_offset + segment.p_filesz > end) {
      end = segment.p_offset + segment.p_filesz;
    }
  }
  if (end > image.size()) {
    std::fprintf(stderr, "drop_section_headers: %s: segments run past the file\n", argv[1]);
    return 1;
  }
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = SHN_UNDEF;
  std::memcpy(image.data(), &header, sizeof header);
  image.resize(end);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  return out ? 0 : 1;
}
