// The directory name cache; see name_cache.h.
//
// Each cached directory keeps its names in one block of NUL-terminated
// strings and finds them through an open-addressing table of offsets into
// that block, hashed on the lower-case name, so that a lookup costs a few
// comparisons however large the directory. A removed name is blanked in
// place and stays in the table as a tombstone until the table grows, when
// it is built again from the names. A handful of directories are kept, the
// least recently used giving way.
#include "platform/name_cache.h"

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/directory_names.h"

static const int CACHED_DIRECTORIES = 4;
static const uint32_t FIRST_SLOTS = 64;

// A cached directory's blocks are mapped from the kernel rather than
// allocated, so that the installer needs no allocator of the C library's
// for them; they grow by remapping (touching no more memory than they
// need) and are kept for the next directory read into the same place, never
// unmapped: an unmapping stops every thread of the process for a moment
// (the processors' address caches are flushed), once a directory in a tree
// of thousands.
struct CachedDirectory {
  bool in_use;
  char path[PATH_MAX];
  char* names;
  uint32_t names_used;
  uint32_t names_size;
  // Offset + 1 of a name in names; 0 for a free slot.
  uint32_t* slots;
  uint32_t slot_count;     // in use: a power of two, at least 4/3 of the names
  uint32_t slot_capacity;  // mapped
  uint32_t name_count;
  unsigned last_use;
};

static CachedDirectory cached[CACHED_DIRECTORIES];
static unsigned use_counter;

static uint32_t hash_ignoring_case(const char* name) {
  uint32_t hash = 2166136261u;
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(name); *at != 0; at++) {
    unsigned char byte = *at >= 'A' && *at <= 'Z' ? *at + ('a' - 'A') : *at;
    hash = (hash ^ byte) * 16777619u;
  }
  return hash;
}

static void* map_block(size_t size) {
  void* block = mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? 0 : block;
}

// A block grown to size bytes, its contents kept; 0 when memory runs out.
static void* grow_block(void* block, size_t old_size, size_t size) {
  void* grown = block == 0 ? map_block(size) : mremap(block, old_size, size, MREMAP_MAYMOVE);
  return grown == MAP_FAILED ? 0 : grown;
}

// Empties a place of the cache; its blocks stay for the next directory.
static void release(CachedDirectory* directory) {
  directory->in_use = false;
  directory->path[0] = '\0';
  directory->names_used = 0;
  directory->slot_count = 0;
  directory->name_count = 0;
  directory->last_use = 0;
}

static void place(uint32_t* slots, uint32_t slot_count, const char* name, uint32_t offset) {
  uint32_t mask = slot_count - 1;
  uint32_t slot = hash_ignoring_case(name) & mask;
  while (slots[slot] != 0) {
    slot = (slot + 1) & mask;
  }
  slots[slot] = offset + 1;
}

// Adds a name; false when memory runs out.
static bool insert(CachedDirectory* directory, const char* name) {
  uint32_t length = static_cast<uint32_t>(strlen(name)) + 1;
  if (directory->names_used + length > directory->names_size) {
    uint32_t size = directory->names_size + directory->names_size / 2 + length + 4096;
    void* names = grow_block(directory->names, directory->names_size, size);
    if (names == 0) {
      return false;
    }
    directory->names = static_cast<char*>(names);
    directory->names_size = size;
  }
  if ((directory->name_count + 1) * 4 > directory->slot_count * 3) {
    // A larger table, built again from the names (a blanked one is all
    // NULs, so it is passed over).
    uint32_t count = directory->slot_count == 0 ? FIRST_SLOTS : directory->slot_count * 2;
    if (count > directory->slot_capacity) {
      void* slots = grow_block(directory->slots, directory->slot_capacity * sizeof(uint32_t),
                               count * sizeof(uint32_t));
      if (slots == 0) {
        return false;
      }
      directory->slots = static_cast<uint32_t*>(slots);
      directory->slot_capacity = count;
    }
    directory->slot_count = count;
    memset(directory->slots, 0, count * sizeof(uint32_t));
    for (uint32_t offset = 0; offset < directory->names_used;) {
      const char* name = directory->names + offset;
      uint32_t size = static_cast<uint32_t>(strlen(name));
      if (size > 0) {
        place(directory->slots, count, name, offset);
      }
      offset += size + 1;
    }
  }
  memcpy(directory->names + directory->names_used, name, length);
  place(directory->slots, directory->slot_count, name, directory->names_used);
  directory->names_used += length;
  directory->name_count++;
  return true;
}

// The entry of that exact spelling, else the least matching one ignoring
// case; 0 when none matches.
static char* lookup(const CachedDirectory* directory, const char* name) {
  if (directory->slot_count == 0) {
    return 0;
  }
  uint32_t mask = directory->slot_count - 1;
  char* best = 0;
  for (uint32_t slot = hash_ignoring_case(name) & mask; directory->slots[slot] != 0;
       slot = (slot + 1) & mask) {
    char* entry = directory->names + directory->slots[slot] - 1;
    if (strcasecmp(entry, name) != 0) {
      continue;
    }
    if (strcmp(entry, name) == 0) {
      return entry;
    }
    if (best == 0 || strcmp(entry, best) < 0) {
      best = entry;
    }
  }
  return best;
}

static CachedDirectory* find_cached(const char* path) {
  for (CachedDirectory& directory : cached) {
    if (directory.in_use && strcmp(directory.path, path) == 0) {
      directory.last_use = ++use_counter;
      return &directory;
    }
  }
  return 0;
}

static CachedDirectory* load(const char* path) {
  CachedDirectory* directory = &cached[0];
  for (CachedDirectory& candidate : cached) {
    if (candidate.last_use < directory->last_use) {
      directory = &candidate;
    }
  }
  release(directory);
  size_t path_size = strlen(path) + 1;
  int listing =
      path_size <= sizeof directory->path ? open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (listing < 0) {
    return 0;
  }
  memcpy(directory->path, path, path_size);
  directory->in_use = true;
  static DirectoryNames names;
  begin_directory_names(&names, listing);
  bool complete = true;
  while (const char* name = next_directory_name(&names)) {
    complete = insert(directory, name);
    if (!complete) {
      break;
    }
  }
  complete = complete && !names.failed;
  close(listing);
  if (!complete) {
    release(directory);
    return 0;
  }
  directory->last_use = ++use_counter;
  return directory;
}

NameMatch name_cache_find(const char* directory, const char* name, const char** found) {
  CachedDirectory* names = find_cached(directory);
  if (names == 0) {
    names = load(directory);
  }
  if (names == 0) {
    return NAME_UNKNOWN;
  }
  *found = lookup(names, name);
  return *found != 0 ? NAME_FOUND : NAME_ABSENT;
}

// The cached directory that holds a host path's last name, if any.
static CachedDirectory* directory_of(const char* path, const char** name) {
  size_t slash = strlen(path);
  while (slash > 0 && path[slash - 1] != '/') {
    slash--;
  }
  *name = path + slash;
  if (slash == 0) {
    return find_cached(".");
  }
  char directory[PATH_MAX];
  if (slash > sizeof directory) {
    return 0;
  }
  memcpy(directory, path, slash - 1);
  directory[slash - 1] = '\0';
  return find_cached(directory);
}

void name_cache_added(const char* path) {
  const char* name;
  CachedDirectory* directory = directory_of(path, &name);
  if (directory == 0) {
    return;
  }
  char* entry = lookup(directory, name);
  if ((entry == 0 || strcmp(entry, name) != 0) && !insert(directory, name)) {
    release(directory);
  }
}

void name_cache_removed(const char* path) {
  const char* name;
  CachedDirectory* directory = directory_of(path, &name);
  char* entry = directory != 0 ? lookup(directory, name) : 0;
  if (entry != 0 && strcmp(entry, name) == 0) {
    memset(entry, 0, strlen(entry));
  }
}

void name_cache_forget() {
  for (CachedDirectory& directory : cached) {
    release(&directory);
  }
}
