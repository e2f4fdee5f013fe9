// Directories given their modes and times at the end; see
// directory_ends.h.
#include "installer/directory_ends.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "platform/dos_paths.h"

// One kept directory, in front of its name.
struct DirectoryEnd {
  int mode;
  bool exact;
  ExactTime time;
  size_t previous;  // where the one before starts; NO_PREVIOUS for none
};
static const size_t NO_PREVIOUS = ~static_cast<size_t>(0);

// Address space taken once, its pages touched only as they are used
// (no allocator in the installer's image): room for a million
// directories of the usual path lengths.
static const size_t ENDS_SPACE = 64 << 20;

bool keep_directory_end(DirectoryEnds* ends, const ScriptEntry& entry) {
  int mode = record_directory_mode(entry.record);
  if (mode < 0 && !entry.exact_time) {
    return true;
  }
  size_t name_length = strlen(entry.name);
  // Each one aligned, so that its fields are read in place.
  size_t needed = (sizeof(DirectoryEnd) + name_length + 1 + alignof(DirectoryEnd) - 1) &
                  ~(alignof(DirectoryEnd) - 1);
  if (ends->kept == 0) {
    void* space = mmap(0, ENDS_SPACE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) {
      return false;
    }
    ends->kept = static_cast<char*>(space);
    ends->size = ENDS_SPACE;
  }
  if (ends->size - ends->used < needed) {
    return false;
  }
  DirectoryEnd* end = reinterpret_cast<DirectoryEnd*>(ends->kept + ends->used);
  *end = {mode, entry.exact_time, entry.time, ends->used == 0 ? NO_PREVIOUS : ends->last};
  memcpy(end + 1, entry.name, name_length + 1);
  ends->last = ends->used;
  ends->used += needed;
  return true;
}

bool give_directory_end(const char* name, int mode, bool exact, const ExactTime& time) {
  FileTime given = {0, 0, exact, time.seconds, time.nanoseconds};
  return dos_finish_directory(name, mode, given) == 0 || errno == ENOENT;
}

void give_directory_ends(DirectoryEnds* ends, void (*failed)(void* context, const char* name),
                         void* context) {
  for (size_t at = ends->used == 0 ? NO_PREVIOUS : ends->last; at != NO_PREVIOUS;) {
    const DirectoryEnd* end = reinterpret_cast<const DirectoryEnd*>(ends->kept + at);
    const char* name = reinterpret_cast<const char*>(end + 1);
    if (!give_directory_end(name, end->mode, end->exact, end->time)) {
      failed(context, name);
    }
    at = end->previous;
  }
  if (ends->kept != 0) {
    munmap(ends->kept, ends->size);
  }
  *ends = {0, 0, 0, 0};
}
