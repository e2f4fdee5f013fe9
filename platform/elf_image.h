// Where an ELF executable's program image ends in its file: the script of
// an installer starts right there.
#ifndef PLATFORM_ELF_IMAGE_H_
#define PLATFORM_ELF_IMAGE_H_

#include <stddef.h>
#include <stdint.h>

// The end of the file region that the loadable segments occupy, from the
// ELF header and program headers (the first bytes of the file); 0 when
// they are not those of a 64-bit ELF executable.
uint64_t elf_image_end(const unsigned char* start, size_t available);

// Where an installer file's script starts: where the ELF image at start
// ends, or, for a file without ELF headers (a stub of another kind), where
// its four-byte trailer (little-endian; null when the file is too short to
// have one) says, never past length.
uint64_t installer_script_start(const unsigned char* start, size_t available,
                                const unsigned char* trailer, uint64_t length);
// The same for an open installer file of that length, read at its start
// and its end (the position of handle is left alone).
uint64_t installer_file_script_start(int handle, uint64_t length);

// How many bytes the ELF header and program headers at start take; 0 when
// start holds no 64-bit ELF header.
size_t elf_headers_size(const unsigned char* start, size_t available);

#endif  // PLATFORM_ELF_IMAGE_H_
