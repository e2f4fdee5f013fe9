// The prefixes that encoded files decode after, shared by the decoding
// contexts; see zstd_prefixes.h.
#include "installer/zstd_prefixes.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "installer/format/entry_attributes.h"
#include "platform/dos_own_file.h"
#include "platform/processors.h"

// A prefix held in a slot. Guarded by slot_lock, but for the pages, which
// the context that loads them alone writes before it sets ready (or, for
// a slot reserved, the writers of the file whose stored bytes they are,
// before end_reserved_prefix sets it); users
// counts the files being decoded after it, and a slot with none is let go
// of for another prefix, the one used longest ago first.
struct PrefixSlot {
  int handle;
  DecodingPrefix where;
  char* pages;
  size_t pages_size;
  int users;
  bool ready;
  int error;  // why it could not be loaded (then it holds no pages)
  unsigned last_use;
  // Reserved for a file being decoded, until end_reserved_prefix. One slot
  // at most is: a reservation holds its slot until its file's frames have
  // ended, and those may want a long prefix of their own, which must then
  // find room beside it.
  bool reserved;
  // What it counts against the room (prefix_memory), while it has users or
  // pages.
  int64_t memory;
};

// The slots hold as many prefixes as their room allows: together they take
// at most the memory the run was told its long prefixes take
// (hold_prefixes_within: LONG_PREFIXES_HELD of the largest), and never
// less than LONG_PREFIXES_HELD of the largest prefix taken since, so that
// the prefixes of a release's smaller programs are held several at a time
// where the largest two would fill the room. Prefixes of a frame's worth,
// which a release without long ones has alone, are held LONG_PREFIXES_HELD
// at most: more of them held saved no time and took memory. A prefix
// always finds room once every other is given back, and one reserved
// leaves room for any other beside it: nothing waits for ever.
static const int PREFIX_SLOTS = 8;
static PrefixSlot slots[PREFIX_SLOTS];
static int64_t room_told;
static int64_t largest_taken;
static unsigned uses;
static pthread_mutex_t slot_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t slot_ready = PTHREAD_COND_INITIALIZER;
static pthread_cond_t slot_released = PTHREAD_COND_INITIALIZER;
// The error of a reserved slot let go (its file did not decode whole):
// who waited for it loads the prefix itself.
static const int PREFIX_LET_GO = -100;

// Takes a prefix; a long one waits for room where may_wait, else is
// loaded alone when there is none.
static bool take_prefix_of(ZSTD_DCtx* context, int handle, const DecodingPrefix& where,
                           bool may_wait, TakenPrefix* taken);

static size_t whole_pages(int64_t bytes) {
  size_t page = static_cast<size_t>(getpagesize());
  return (static_cast<size_t>(bytes) + page - 1) / page * page;
}

// A prefix's frames are found first, each with what it declares it
// decodes to, and then decoded on several threads at once into their
// places: a long prefix is wanted by every writer that decodes after it.
const int PREFIX_THREADS_MAX = 8;
const size_t PREFIX_FRAMES_MAX = 4096;
struct PrefixFrame {
  size_t at;    // in the stored bytes
  size_t size;  // stored
  size_t out;   // in the decoded bytes
  size_t length;
};
struct FrameDecoding {
  const TakenPrefix* inner;
  const char* stored;
  char* decoded;
  const PrefixFrame* frames;
  size_t count;
  size_t next;  // the next frame a thread takes (atomic)
  bool failed;  // (atomic)
};

// Decodes frames of the decoding in context until none is left or one
// fails.
static void decode_taken_frames(ZSTD_DCtx* context, FrameDecoding* decoding) {
  for (;;) {
    size_t i = __atomic_fetch_add(&decoding->next, 1, __ATOMIC_RELAXED);
    if (i >= decoding->count || __atomic_load_n(&decoding->failed, __ATOMIC_RELAXED)) {
      return;
    }
    const PrefixFrame& frame = decoding->frames[i];
    ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
    const TakenPrefix& inner = *decoding->inner;
    bool whole = (inner.bytes == 0 ||
                  !ZSTD_isError(ZSTD_DCtx_refPrefix(context, inner.bytes, inner.length))) &&
                 ZSTD_decompressDCtx(context, decoding->decoded + frame.out, frame.length,
                                     decoding->stored + frame.at, frame.size) == frame.length;
    if (!whole) {
      __atomic_store_n(&decoding->failed, true, __ATOMIC_RELAXED);
    }
  }
}

static void* decode_frames_on_thread(void* decoding) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context != 0) {
    decode_taken_frames(context, static_cast<FrameDecoding*>(decoding));
  }
  ZSTD_freeDCtx(context);
  return 0;
}

// Decodes size stored bytes, frames of zstd's format since 1.0 one after
// the other, each declaring what it decodes to and each after inner where
// it has bytes, to exactly length bytes at decoded.
static bool decode_frames(ZSTD_DCtx* context, const TakenPrefix& inner, const char* stored,
                          size_t size, char* decoded, size_t length) {
  size_t mapped = whole_pages(static_cast<int64_t>(PREFIX_FRAMES_MAX * sizeof(PrefixFrame)));
  void* pages = mmap(0, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    return false;
  }
  PrefixFrame* frames = static_cast<PrefixFrame*>(pages);
  size_t count = 0;
  size_t made = 0;
  bool whole = true;
  for (size_t at = 0; at < size && whole; count++) {
    size_t frame = ZSTD_findFrameCompressedSize(stored + at, size - at);
    unsigned long long declared =
        ZSTD_isError(frame) ? ZSTD_CONTENTSIZE_ERROR : ZSTD_getFrameContentSize(stored + at, frame);
    whole = count < PREFIX_FRAMES_MAX && size - at >= sizeof FRAME_MAGIC &&
            memcmp(stored + at, FRAME_MAGIC, sizeof FRAME_MAGIC) == 0 &&
            declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN &&
            declared <= length - made;
    if (whole) {
      frames[count] = {at, frame, made, static_cast<size_t>(declared)};
      made += static_cast<size_t>(declared);
      at += frame;
    }
  }
  FrameDecoding decoding = {&inner, stored, decoded, frames, count, 0, false};
  if (whole && made == length) {
    pthread_t threads[PREFIX_THREADS_MAX - 1];
    int started = 0;
    int wanted =
        usable_processors() < PREFIX_THREADS_MAX ? usable_processors() : PREFIX_THREADS_MAX;
    for (; started + 1 < wanted && static_cast<size_t>(started + 1) < count; started++) {
      if (pthread_create(&threads[started], 0, decode_frames_on_thread, &decoding) != 0) {
        break;
      }
    }
    decode_taken_frames(context, &decoding);
    for (int i = 0; i < started; i++) {
      pthread_join(threads[i], 0);
    }
  }
  munmap(pages, mapped);
  return whole && made == length && !decoding.failed && decoding.next >= count;
}

// Reads a prefix's stored bytes, behind the pages that take what they
// decode to when they are encoded, and decodes them there at once (never
// past the length); the pages that held them are given back. 0, or the
// error.
static int load_pages(ZSTD_DCtx* context, int handle, const DecodingPrefix& where, char** decoded,
                      size_t* kept) {
  bool encoded = where.size < where.length;
  *kept = whole_pages(where.length);
  size_t mapped = *kept + (encoded ? whole_pages(where.size) : 0);
  void* pages = mmap(0, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    return ENOMEM;
  }
  *decoded = static_cast<char*>(pages);
  char* stored = encoded ? *decoded + *kept : *decoded;
  int error = 0;
  for (int64_t read = 0; read < where.size && error == 0;) {
    int got = dos_read_at(handle, static_cast<uint64_t>(where.offset + read), stored + read,
                          static_cast<int>(where.size - read));
    error = got > 0 ? 0 : got == 0 ? EIO : errno;
    read += got;
  }
  // The prefix's own prefix, held only while its frames decode; it never
  // waits for room, so that two prefixes loaded at once never wait for
  // each other's.
  TakenPrefix inner = {0, 0, 0, 0};
  if (error == 0 && encoded && where.inner_length > 0) {
    const DecodingPrefix inner_where = {
        where.inner_offset, where.inner_size, where.inner_length, 0, 0, 0};
    error = take_prefix_of(context, handle, inner_where, false, &inner) ? 0 : errno;
  }
  if (error == 0 && encoded) {
    error = decode_frames(context, inner, stored, static_cast<size_t>(where.size), *decoded,
                          static_cast<size_t>(where.length))
                ? 0
                : CAUSE_UNDECODABLE;
  }
  give_back_prefix(&inner);
  if (encoded) {
    munmap(stored, mapped - *kept);
  }
  if (error != 0) {
    munmap(*decoded, *kept);
  }
  return error;
}

static bool same_prefix(const PrefixSlot& slot, int handle, const DecodingPrefix& where) {
  return slot.handle == handle && slot.where.offset == where.offset &&
         slot.where.size == where.size && slot.where.length == where.length &&
         slot.where.inner_offset == where.inner_offset &&
         slot.where.inner_size == where.inner_size && slot.where.inner_length == where.inner_length;
}

// The slot that holds or loads the prefix (0 for none). Called with
// slot_lock held.
static PrefixSlot* find_slot(int handle, const DecodingPrefix& where) {
  for (PrefixSlot& slot : slots) {
    if ((slot.users > 0 || slot.pages != 0) && same_prefix(slot, handle, where)) {
      return &slot;
    }
  }
  return 0;
}

static int64_t memory_of(const DecodingPrefix& where) {
  return prefix_memory(where.length, where.size, where.inner_length, where.inner_size);
}

static bool holds_long_prefix(const PrefixSlot& slot) {
  return is_long_prefix(slot.where.length, slot.where.inner_length);
}

// A slot with room for a prefix that takes memory (a long one, or one of
// a frame's worth), those used longest ago with no users let go of until
// it fits; 0 (nothing let go of) where the slots in use leave no room or
// none is free. Called with slot_lock held.
static PrefixSlot* make_room(int64_t memory, bool long_one) {
  largest_taken = memory > largest_taken ? memory : largest_taken;
  int64_t room = LONG_PREFIXES_HELD * largest_taken;
  room = room_told > room ? room_told : room;
  int64_t in_use = 0;
  int busy = 0;
  for (const PrefixSlot& slot : slots) {
    in_use += slot.users > 0 ? slot.memory : 0;
    busy += slot.users > 0 ? 1 : 0;
  }
  if (in_use + memory > room || busy == PREFIX_SLOTS) {
    return 0;
  }
  for (;;) {
    int64_t held = 0;
    int short_held = 0;
    PrefixSlot* empty = 0;
    PrefixSlot* oldest = 0;
    PrefixSlot* oldest_short = 0;
    for (PrefixSlot& slot : slots) {
      bool holds = slot.users > 0 || slot.pages != 0;
      held += holds ? slot.memory : 0;
      short_held += holds && !holds_long_prefix(slot) ? 1 : 0;
      empty = !holds && empty == 0 ? &slot : empty;
      if (slot.users > 0 || slot.pages == 0) {
        continue;
      }
      oldest = oldest == 0 || slot.last_use < oldest->last_use ? &slot : oldest;
      if (!holds_long_prefix(slot) &&
          (oldest_short == 0 || slot.last_use < oldest_short->last_use)) {
        oldest_short = &slot;
      }
    }
    bool short_full = !long_one && short_held >= LONG_PREFIXES_HELD;
    if (empty != 0 && held + memory <= room && !short_full) {
      return empty;
    }
    PrefixSlot* let_go = short_full ? oldest_short : oldest;
    if (let_go == 0) {
      return 0;
    }
    munmap(let_go->pages, let_go->pages_size);
    let_go->pages = 0;
  }
}

// One user of the slot fewer; a slot with none may be let go of for a
// long prefix that waits. Called with slot_lock held.
static void release_user(PrefixSlot* slot) {
  if (--slot->users == 0) {
    pthread_cond_broadcast(&slot_released);
  }
}

static bool take_prefix_of(ZSTD_DCtx* context, int handle, const DecodingPrefix& where,
                           bool may_wait, TakenPrefix* taken) {
  taken->bytes = 0;
  taken->length = static_cast<size_t>(where.length);
  taken->slot = 0;
  pthread_mutex_lock(&slot_lock);
  PrefixSlot* found;
  PrefixSlot* free_slot;
  for (;;) {
    found = find_slot(handle, where);
    free_slot = 0;
    if (found != 0) {
      found->users++;
      found->last_use = ++uses;
      while (!found->ready) {
        pthread_cond_wait(&slot_ready, &slot_lock);
      }
      if (found->error != PREFIX_LET_GO) {
        break;
      }
      // A reservation let go: the prefix is loaded as if none had been.
      release_user(found);
      continue;
    }
    // A long prefix is held in a slot or not at all, so that the run's
    // memory stays within what the slots take; the contexts that hold the
    // slots meanwhile wait for nothing but their own decoding.
    free_slot = make_room(memory_of(where), is_long_prefix(where.length, where.inner_length));
    if (free_slot != 0 || !may_wait || !is_long_prefix(where.length, where.inner_length)) {
      break;
    }
    pthread_cond_wait(&slot_released, &slot_lock);
  }
  if (found != 0) {
    int error = found->error;
    if (error != 0) {
      release_user(found);
    }
    pthread_mutex_unlock(&slot_lock);
    if (error != 0) {
      errno = error;
      return false;
    }
    taken->bytes = found->pages;
    taken->slot = found;
    return true;
  }
  if (free_slot != 0) {
    *free_slot = {handle, where, 0, 0, 1, false, 0, ++uses, false, memory_of(where)};
  }
  pthread_mutex_unlock(&slot_lock);
  char* pages = 0;
  size_t pages_size = 0;
  int error = load_pages(context, handle, where, &pages, &pages_size);
  if (free_slot != 0) {
    pthread_mutex_lock(&slot_lock);
    free_slot->ready = true;
    free_slot->error = error;
    free_slot->pages = error == 0 ? pages : 0;
    free_slot->pages_size = pages_size;
    pthread_cond_broadcast(&slot_ready);
    if (error != 0) {
      release_user(free_slot);
    }
    pthread_mutex_unlock(&slot_lock);
  }
  if (error != 0) {
    errno = error;
    return false;
  }
  taken->bytes = pages;
  taken->slot = free_slot;
  taken->pages = pages_size;
  return true;
}

bool take_prefix(ZSTD_DCtx* context, int handle, const DecodingPrefix& where, TakenPrefix* taken) {
  return take_prefix_of(context, handle, where, true, taken);
}

char* reserve_prefix(int handle, const DecodingPrefix& where) {
  pthread_mutex_lock(&slot_lock);
  bool reserved_already = false;
  for (const PrefixSlot& slot : slots) {
    reserved_already = reserved_already || slot.reserved;
  }
  PrefixSlot* free_slot =
      find_slot(handle, where) == 0 && !reserved_already
          ? make_room(memory_of(where), is_long_prefix(where.length, where.inner_length))
          : 0;
  size_t size = whole_pages(where.length);
  void* pages = free_slot != 0
                    ? mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : MAP_FAILED;
  if (pages != MAP_FAILED) {
    *free_slot = {handle, where, static_cast<char*>(pages), size, 1, false, 0,
                  ++uses, true,  memory_of(where)};
  }
  pthread_mutex_unlock(&slot_lock);
  return pages != MAP_FAILED ? static_cast<char*>(pages) : 0;
}

void hold_prefixes_within(int64_t memory) {
  pthread_mutex_lock(&slot_lock);
  room_told = memory;
  largest_taken = 0;
  pthread_mutex_unlock(&slot_lock);
}

void end_reserved_prefix(int handle, const DecodingPrefix& where, bool whole) {
  pthread_mutex_lock(&slot_lock);
  for (PrefixSlot& slot : slots) {
    if (slot.reserved && same_prefix(slot, handle, where)) {
      slot.reserved = false;
      if (!whole) {
        munmap(slot.pages, slot.pages_size);
        slot.pages = 0;
        slot.handle = -1;
        slot.error = PREFIX_LET_GO;
      }
      slot.ready = true;
      pthread_cond_broadcast(&slot_ready);
      release_user(&slot);
      break;
    }
  }
  pthread_mutex_unlock(&slot_lock);
}

void give_back_prefix(TakenPrefix* taken) {
  if (taken->slot != 0) {
    pthread_mutex_lock(&slot_lock);
    release_user(taken->slot);
    pthread_mutex_unlock(&slot_lock);
  } else if (taken->bytes != 0) {
    munmap(const_cast<char*>(taken->bytes), taken->pages);
  }
  taken->bytes = 0;
  taken->slot = 0;
}
