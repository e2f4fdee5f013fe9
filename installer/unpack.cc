// The file entries of the script unpacked; see unpack.h.
#include "installer/unpack.h"

#include <errno.h>
#include <string.h>

#include "display/installation_screen.h"
#include "installer/entry_decoder.h"
#include "platform/decoding.h"
#include "platform/dos_own_file.h"
#include "platform/dos_paths.h"
#include "platform/dos_replacement.h"
#include "platform/writer_pool.h"

// The copy loop reads and writes chunk by chunk, refreshing the bar after
// each read; the platform layer moves the bytes themselves in large pieces
// aligned to the new file, so no buffer of the driver holds them.
static int read_chunk(Run* run, int chunk_size) {
  int request = run->remaining < chunk_size ? static_cast<int>(run->remaining) : chunk_size;
  if (request < 0) {
    request = 0;
  }
  run->remaining -= request;
  int obtained = dos_read_to_copy(run->archive, request);
  show_progress(run);
  return obtained;
}

static void write_chunk(Run* run, int count) {
  dos_write_copied(run->output, count);
}

static void copy_entry(Run* run) {
  int obtained;
  do {
    obtained = read_chunk(run, COPY_CHUNK);
    write_chunk(run, obtained);
  } while (obtained == COPY_CHUNK);
}

// Stamps an entry's new file and puts it in place once its data is
// written; open_error is why it could not be made, when it could not. A
// failure is told with its reason.
static void place_entry(Run* run, int open_error, const char* path, const ScriptEntry& entry) {
  int handle = run->output;
  bool stamped = dos_set_stamp(handle, entry_time(entry)) != -1;
  int error = handle < 0 ? open_error : stamped ? 0 : errno;
  int64_t length = entry.encoded ? entry.decoded_length : entry.length;
  if (!dos_place_replacement(handle, length > 0 ? length : 0)) {
    note_failure_in_order(run, FAILED_FILE, path, handle >= 0 ? errno : error);
  } else if (!stamped) {
    note_failure_in_order(run, FAILED_STAMP, path, error);
  } else {
    run->counts.files++;
  }
  run->output = -1;
}

void writer_failed(void* context, const char* path, FileFailure failure, int error) {
  Run* run = static_cast<Run*>(context);
  note_failure(&run->report, failure == STAMP_FAILED ? FAILED_STAMP : FAILED_FILE, path, error);
  run->counts.files--;
}

// A small entry is read here, chunk by chunk as the copy loop reads, and
// written whole by the platform layer (on a writer thread where it can).
// An entry cut short by the end of the installer's file is not written.
static void unpack_small_file(Run* run, const ScriptEntry& entry, const char* path, int mode) {
  int length = static_cast<int>(entry.length);
  int got = 0;
  int obtained;
  do {
    int part = length - got < COPY_CHUNK ? length - got : COPY_CHUNK;
    obtained = part > 0 ? dos_read(run->archive, run->small_file + got, part) : 0;
    got += obtained > 0 ? obtained : 0;
    show_progress(run);
  } while (obtained > 0 && got < length);
  if (got != length) {
    note_failure_in_order(run, FAILED_FILE, path, EIO);
    return;
  }
  run->counts.files++;
  write_whole_file(path, mode, run->small_file, got, entry_time(entry));
}

// The prefix an encoded entry's frames decode with, where it has one.
static DecodingPrefix prefix_of(const Run* run, const ScriptEntry& entry) {
  if (entry.prefix_length == 0) {
    return NO_PREFIX;
  }
  return absolute_prefix(relative_prefix(entry.prefix_offset, entry.prefix_size,
                                         entry.prefix_length, entry.prefix_inner_offset,
                                         entry.prefix_inner_size, entry.prefix_inner_length),
                         run->walk.script_start);
}

// The prefix a later file decodes after that the entry's stored bytes are,
// where the check saw one: the file keeps its bytes for it as it is
// decoded.
static bool kept_as_prefix(const Run* run, const ScriptEntry& entry, DecodingPrefix* kept) {
  // A prefix's own prefix has none of its own.
  if (entry.prefix_inner_length > 0) {
    return false;
  }
  uint64_t start = run->walk.script_start;
  DecodingPrefix self = relative_prefix(static_cast<int64_t>(entry.data_offset - start),
                                        entry.length, entry.decoded_length, entry.prefix_offset,
                                        entry.prefix_size, entry.prefix_length);
  *kept = absolute_prefix(self, start);
  return long_prefix_seen(*run, self);
}

static bool to_new_file(void* run, const void* bytes, int count) {
  dos_write(static_cast<Run*>(run)->output, bytes, count);
  return true;
}

static bool seek_new_file(void* run, int64_t offset) {
  return dos_seek_replacement(static_cast<Run*>(run)->output, offset);
}

// The stored bytes of the entry here, read in turn from the read
// position as the copy loop reads them, the bar drawn after each piece.
static int read_stored(void* context, int64_t, void* buffer, int count) {
  Run* run = static_cast<Run*>(context);
  int obtained = dos_read(run->archive, buffer, count);
  show_progress(run);
  return obtained;
}

// Decodes length stored bytes from the read position into decoded_length
// bytes (-1: copies them as they are), with prefix, into output (into the
// extents of sparse where that is not null); 0, or why not (as
// copy_stored_bytes tells it).
static int decode_here(Run* run, int64_t length, int64_t decoded_length,
                       const DecodingPrefix& prefix, bool (*output)(void*, const void*, int),
                       const SparseLayout* sparse) {
  StoredCopy copy;
  copy.read = read_stored;
  copy.reader = run;
  copy.offset = dos_position(run->archive);
  copy.length = length;
  copy.buffer = run->stored;
  copy.buffer_size = sizeof run->stored;
  copy.decoded_length = decoded_length;
  copy.prefix = prefix;
  copy.prefix_handle = run->archive;
  copy.slot = MAIN_THREAD_SLOT;
  copy.output = output;
  copy.sink = run;
  copy.output_error = 0;
  copy.done = 0;
  copy.sparse = sparse;
  copy.seek = seek_new_file;
  return copy_stored_bytes(copy);
}

// An encoded entry is decoded into its new file; one that does not decode
// to exactly its length fails, as does any where this installer has no
// decoder, and the old file stays whole.
static void unpack_encoded_file(Run* run, const ScriptEntry& entry, const char* path, int mode) {
  run->output = dos_open_replacement(path, mode);
  int open_error = errno;
  if (run->output >= 0) {
    int error =
        decode_here(run, entry.length, entry.decoded_length, prefix_of(run, entry), to_new_file, 0);
    if (error != 0) {
      dos_fail_replacement(run->output, error);
    }
  }
  place_entry(run, open_error, path, entry);
}

static bool to_group(void* context, const void* bytes, int count) {
  Run* run = static_cast<Run*>(context);
  memcpy(run->group_data + run->group.size, bytes, static_cast<size_t>(count));
  run->group.size += count;
  return true;
}

// Reads a group leader's frame and decodes it, on a writer where the pool
// takes it.
static void take_group(Run* run, const ScriptEntry& entry) {
  DecodedGroup* group = &run->group;
  group->size = 0;
  group->taken = 0;
  bool fits = entry.group_length <= ENCODED_FRAME_SIZE;
  // The decoder is none in the plain stub: each path that decodes asks
  // entry_decoder() for it, so that such a stub carries none of them.
  static_assert(ENCODED_FRAME_SIZE <= GROUP_MAX_LENGTH, "a group fits the writers' buffer");
  group->on_writers =
      fits && entry_decoder() != 0 && begin_group(run->archive, entry.length, entry.group_length);
  if (group->on_writers) {
    group->size = entry.group_length;
    group->error = 0;
    pass_over(run, entry);
    return;
  }
  group->error = fits ? decode_here(run, entry.length, entry.group_length, NO_PREFIX, to_group, 0)
                      : CAUSE_UNDECODABLE;
  if (group->error != 0) {
    group->size = -1;
  }
}

// A file of a group: its bytes taken from the group decoded, written whole
// (on a writer thread where it can) unless kept. One whose group did not
// decode fails.
static void unpack_from_group(Run* run, const ScriptEntry& entry, const char* path, int mode,
                              bool kept) {
  DecodedGroup* group = &run->group;
  bool whole = group->size >= 0 && entry.decoded_length <= group->size - group->taken;
  int64_t offset = group->taken;
  const char* bytes = run->group_data + offset;
  if (whole) {
    group->taken += entry.decoded_length;
  }
  if (kept) {
    return;
  }
  if (!whole) {
    note_failure_in_order(run, FAILED_FILE, path,
                          group->size < 0 ? group->error : CAUSE_UNDECODABLE);
    return;
  }
  if (entry_decoder() != 0 && group->on_writers) {
    if (write_group_file(path, mode, offset, entry.decoded_length, entry_time(entry))) {
      run->counts.files++;
      return;
    }
    const char* decoded;
    int64_t size = decoded_group(&decoded);
    if (size < offset + entry.decoded_length) {
      note_failure_in_order(run, FAILED_FILE, path, size < 0 ? errno : CAUSE_UNDECODABLE);
      return;
    }
    bytes = decoded + offset;
  }
  int length = static_cast<int>(entry.decoded_length);
  if (length <= WRITER_MAX_LENGTH) {
    run->counts.files++;
    write_whole_file(path, mode, bytes, length, entry_time(entry));
    return;
  }
  run->output = dos_open_replacement(path, mode);
  int open_error = errno;
  dos_write(run->output, bytes, length);
  place_entry(run, open_error, path, entry);
}

// A sparse file: its data into their extents, the holes left as holes, on
// a writer thread where the pool takes it, else here.
static void unpack_sparse_file(Run* run, const ScriptEntry& entry, const char* path, int mode) {
  SparseLayout* layout = &run->sparse;
  int64_t data_length = entry.encoded ? entry.decoded_length : entry.length;
  int64_t size;
  parse_extents(entry.extents, data_length, &size, layout);
  bool taken =
      run->replace_mode &&
      (entry.encoded
           ? entry_decoder() != 0 &&
                 decode_whole_file(path, mode, run->archive, entry.length, entry.decoded_length,
                                   NO_PREFIX, entry_time(entry), layout)
           : copy_whole_file(path, mode, run->archive, entry.length, entry_time(entry), layout));
  if (taken) {
    run->counts.files++;
    pass_over(run, entry);
    return;
  }
  run->output = dos_open_replacement(path, mode);
  int open_error = errno;
  if (run->output >= 0) {
    int error = decode_here(run, entry.length, entry.encoded ? entry.decoded_length : -1, NO_PREFIX,
                            to_new_file, layout);
    if (error != 0) {
      dos_fail_replacement(run->output, error);
    }
    dos_end_sparse_replacement(run->output, layout->size);
  }
  place_entry(run, open_error, path, entry);
}

void unpack_file(Run* run, const ScriptEntry& entry) {
  const InstallRecord& record = entry.record;
  show_status(STATUS_UNPACKING, entry.name);
  const char* path = join_path(run, entry);
  if (entry.group_length > 0) {
    take_group(run, entry);
  }
  // A file kept in preserve mode loses its read-only attribute; a replaced
  // one is a new file with the old one's modes and the write bit. One to
  // keep where anything stands is left as it is, whatever the mode.
  bool replace_mode = run->replace_mode;
  bool kept_as_it_is = record_file_keep(record) && dos_exists(path);
  bool kept = kept_as_it_is || (!replace_mode && dos_existing_length(path) > 0);
  int mode = record_file_mode(record);
  if (entry.group_length > 0 || entry.in_group) {
    if (kept && !kept_as_it_is) {
      dos_clear_attributes(path);
    }
    unpack_from_group(run, entry, path, mode, kept);
    show_progress(run);
    return;
  }
  if (kept) {
    if (!kept_as_it_is) {
      dos_clear_attributes(path);
    }
    pass_over(run, entry);
    return;
  }
  if (entry.extents[0] != '\0') {
    unpack_sparse_file(run, entry, path, mode);
    return;
  }
  // One decoded on a writer thread where the pool takes it.
  DecodingPrefix kept_as;
  bool kept_for_later =
      entry.encoded && entry_decoder() != 0 && kept_as_prefix(run, entry, &kept_as);
  if (entry.encoded && replace_mode && entry_decoder() != 0 &&
      decode_whole_file(path, mode, run->archive, entry.length, entry.decoded_length,
                        prefix_of(run, entry), entry_time(entry), 0,
                        kept_for_later ? &kept_as : 0)) {
    run->counts.files++;
    pass_over(run, entry);
    return;
  }
  if (entry.encoded) {
    unpack_encoded_file(run, entry, path, mode);
    return;
  }
  if (replace_mode && entry.length >= 0 && entry.length <= WRITER_MAX_LENGTH) {
    unpack_small_file(run, entry, path, mode);
    return;
  }
  // A large one goes to a writer thread too, which reads it from the
  // installer's file itself.
  if (replace_mode &&
      copy_whole_file(path, mode, run->archive, entry.length, entry_time(entry), 0)) {
    run->counts.files++;
    pass_over(run, entry);
    return;
  }
  // Written into a new file and renamed over the target only when whole.
  run->output = dos_open_replacement(path, mode);
  int open_error = errno;
  run->remaining = entry.length;
  copy_entry(run);
  place_entry(run, open_error, path, entry);
}

void unpack_reused_file(Run* run, const ScriptEntry& entry) {
  ScriptEntry stored = entry;
  stored.length = entry.reused_size;
  stored.reused_offset = -1;
  stored.data_offset = run->walk.script_start + static_cast<uint64_t>(entry.reused_offset);
  stored.data_length = static_cast<uint64_t>(entry.reused_size);
  dos_seek(run->archive, static_cast<int64_t>(stored.data_offset), DOS_SEEK_START);
  unpack_file(run, stored);
}
