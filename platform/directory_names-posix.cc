// Reading a directory's names with getdents64; see directory_names.h.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/directory_names.h"

// The kernel's record of one entry.
struct KernelDirectoryEntry {
  uint64_t inode;
  int64_t next;
  unsigned short length;
  unsigned char type;
  // The NUL-terminated name runs on past this one declared element, within the record's length.
  char name[1];
};

// Equal used and filled mean an empty buffer, so the first next_directory_name call reads from fd.
void begin_directory_names(DirectoryNames* names, int fd) {
  names->fd = fd;
  names->used = 0;
  names->filled = 0;
  names->failed = false;
}

const char* next_directory_name(DirectoryNames* names) {
  for (;;) {
    if (names->used >= names->filled) {
      long got = syscall(SYS_getdents64, names->fd, names->buffer, sizeof names->buffer);
      // Zero is the end of the directory, a negative result a failure.
      if (got <= 0) {
        names->failed = got < 0;
        return 0;
      }
      names->filled = static_cast<int>(got);
      names->used = 0;
    }
    KernelDirectoryEntry* entry =
        reinterpret_cast<KernelDirectoryEntry*>(names->buffer + names->used);
    names->used += entry->length;
    if (strcmp(entry->name, ".") != 0 && strcmp(entry->name, "..") != 0) {
      // Points into the buffer, so the name holds only until a later call refills it.
      return entry->name;
    }
  }
}
