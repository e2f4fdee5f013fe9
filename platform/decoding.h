// Decoding an entry's stored bytes: the decoder an installer that has one
// gives the layer, a context of it for each thread, and the one loop that
// reads stored bytes and hands them on, decoded where they are encoded,
// which the walk, each writer thread and the usual replacement all run.
#ifndef PLATFORM_DECODING_H_
#define PLATFORM_DECODING_H_

#include <stdint.h>

// The bytes an encoded file's frames decode with: length bytes, stored as
// size bytes at offset of the installer's own file, encoded when size is
// less than length; length 0 for none. Encoded, their own frames decode
// after the inner_length bytes stored likewise at inner_offset (0: none),
// which have no prefix of their own.
struct DecodingPrefix {
  int64_t offset;
  int64_t size;
  int64_t length;
  int64_t inner_offset;
  int64_t inner_size;
  int64_t inner_length;
};
const DecodingPrefix NO_PREFIX = {0, 0, 0, 0, 0, 0};

// Where a sparse file's data go: count extents, in order and apart, each
// length bytes at offset, in a file of size bytes whose rest are holes.
const int SPARSE_EXTENTS_MAX = 128;
struct FileExtent {
  int64_t offset;
  int64_t length;
};
struct SparseLayout {
  int64_t size;
  int count;
  FileExtent extents[SPARSE_EXTENTS_MAX];
};

// Why a file failed where the cause is the installer's own rather than
// the system's: told where an errno value would be, below zero so that
// none is taken for one.
const int CAUSE_UNDECODABLE = -1;  // stored bytes, or a prefix, that do not
                                   // decode to exactly their length
const int CAUSE_NO_DECODER = -2;   // encoded bytes behind a stub with no decoder

// A decoder of encoded entries, given by an installer that has one: each
// thread makes a context of its own (0 when it cannot), begins an entry
// that decodes to decoded_length bytes, each of its frames after prefix,
// read from handle with dos_read_at and decoded first (false, errno why,
// when it cannot be read or does not decode: EIO, CAUSE_UNDECODABLE),
// feeds it the stored bytes piece by piece (false when they do not
// decode, decode past the length, or output fails), each decoded piece
// going to output, and ends it (true when the bytes ended a whole frame at
// exactly the length). frame_length tells how many stored bytes the frame
// at offset of handle takes, at most left (-1: no whole frame there), and
// in *content what it declares it decodes to (-1: it declares nothing),
// so that a large file's frames can be decoded apart; it reads the
// frame's header and its blocks' headers alone. reserve_prefix and
// end_reserved_prefix (null where the decoder keeps no prefixes) let a
// file whose stored bytes are a later file's prefix fill the prefix's
// pages as it is decoded, so that it is not decoded again as a prefix:
// reserve gives the pages to fill, length bytes (0 where the prefix is
// held already or no room is free; it never waits), and end tells whether
// they were filled whole. hold_prefixes_within (null likewise) tells it,
// before a run, how much memory its prefixes may hold (ScriptCheck's
// decoding_memory).
struct Decoder {
  void* (*make_context)();
  bool (*begin)(void* context, int64_t decoded_length, int handle, const DecodingPrefix& prefix);
  bool (*decode)(void* context, const void* bytes, int count,
                 bool (*output)(void* sink, const void* bytes, int count), void* sink);
  bool (*end)(void* context);
  int64_t (*frame_length)(int handle, int64_t offset, int64_t left, int64_t* content);
  char* (*reserve_prefix)(int handle, const DecodingPrefix& prefix);
  void (*end_reserved_prefix)(int handle, const DecodingPrefix& prefix, bool whole);
  void (*hold_prefixes_within)(int64_t memory);
};

// The decoder, given once before the walk (0: none, the plain stub).
void use_decoder(const Decoder* decoder);
const Decoder* given_decoder();

// Each thread decodes in a context of its own, by slot: the main thread's
// is MAIN_THREAD_SLOT, writer N's is 1 + N.
const int MAIN_THREAD_SLOT = 0;
const int DECODING_SLOTS = 13;

// An entry's stored bytes on their way: length bytes from offset, read by
// read (0 at the end, -1 with errno on failure) into buffer, at most
// buffer_size at a time; decoded into decoded_length bytes (-1: passed on
// as they are) with prefix, whose bytes are read from prefix_handle, in
// the context of slot; each piece handed to output, which returns false
// to stop, its reason in *output_error when that is given and not 0. done,
// when given, counts the stored bytes handed on, stored atomically for
// another thread to read. With sparse (a sparse file's layout; null for
// none) the bytes are its data, each extent's going where seek puts the
// sink first (false to stop, as output).
struct StoredCopy {
  int (*read)(void* reader, int64_t offset, void* buffer, int count);
  void* reader;
  int64_t offset;
  int64_t length;
  char* buffer;
  int buffer_size;
  int64_t decoded_length;
  DecodingPrefix prefix;
  int prefix_handle;
  int slot;
  bool (*output)(void* sink, const void* bytes, int count);
  void* sink;
  const int* output_error;
  int64_t* done;
  const SparseLayout* sparse;
  bool (*seek)(void* sink, int64_t offset);
};

// Carries a copy out: 0 when every stored byte was read and handed on and,
// encoded, decoded to exactly decoded_length bytes; else why not: an errno
// value (EIO where the bytes ended first, ENOMEM where no context can be
// made), CAUSE_UNDECODABLE or CAUSE_NO_DECODER.
int copy_stored_bytes(const StoredCopy& copy);

#endif  // PLATFORM_DECODING_H_
