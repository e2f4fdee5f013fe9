// The zstd decoder of encoded entries, over the zstd library's streaming
// decompression; see entry_decoder.h. Only frames of zstd's format since
// 1.0 are decoded: each must begin with its magic number, so that the
// library's decoders of the formats before it (0.5 to 0.7), which no packer
// of ours writes, are never reached (the stub does without them: see
// zstd_legacy-none.cc). A prefix is taken (zstd_prefixes.h) when its
// entry begins, and given back when it ends or the next one begins.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
// The stable output buffer is one of the library's experimental parameters,
// declared for static linking alone (the stub links it statically; the
// packer's shared library takes the parameter as well).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "installer/entry_decoder.h"
#include "installer/format/entry_attributes.h"
#include "installer/format/stub_kind.h"
#include "installer/zstd_prefixes.h"
#include "platform/dos_own_file.h"

// One entry decoded at a time in a context: the library's, kept from entry
// to entry, and the frame's window, where a frame is decoded in place and
// from where its bytes are handed on as they come. The library writes into
// it directly (a stable output buffer) and keeps no window of its own: a
// frame holds at most ENCODED_FRAME_SIZE bytes, so that one whole frame
// fits, and a frame that declares more, or that runs past it, fails in the
// library (its output full).
static const int WINDOW_SIZE = ENCODED_FRAME_SIZE;
// What it made is handed on in pieces of at most OUTPUT_PIECE bytes: the
// frames of one large file are decoded on several writers at once, and a
// write holds the file's lock for as long as it takes (4 MiB at a time had
// the others spin for it, a third more processor time in all).
static const size_t OUTPUT_PIECE = 256 * 1024;
// The longest frame header of zstd's format: the magic number and up to 14
// bytes of description.
static const int FRAME_HEADER_MAX = 18;
struct EntryDecoding {
  ZSTD_DCtx* context;
  char* window;
  int64_t decoded_length;
  int64_t produced;
  // The last call ended a frame (or none has been fed yet).
  bool frame_complete;
  // How much of the current frame's magic number has been fed and found.
  size_t magic_found;
  // The current frame's first bytes, until its header is whole, and the
  // content size the header declares (ZSTD_CONTENTSIZE_UNKNOWN until it is
  // read, or where it declares none), and what the frame made so far: a
  // frame must make exactly what it declares.
  unsigned char header[FRAME_HEADER_MAX];
  size_t header_have;
  unsigned long long declared;
  int64_t frame_produced;
  // What of the window the current frame has filled (and handed on).
  size_t window_used;
  // What each frame decodes with in front of it (bytes 0: none).
  TakenPrefix prefix;
};

static void* make_decoding() {
  EntryDecoding* decoding = static_cast<EntryDecoding*>(calloc(1, sizeof(EntryDecoding)));
  if (decoding == 0) {
    return 0;
  }
  decoding->context = ZSTD_createDCtx();
  // Pages are taken as frames fill them: a context that decodes small
  // frames alone holds little.
  decoding->window = static_cast<char*>(malloc(WINDOW_SIZE));
  if (decoding->context == 0 || decoding->window == 0) {
    ZSTD_freeDCtx(decoding->context);
    free(decoding->window);
    free(decoding);
    return 0;
  }
  return decoding;
}

// Starts an entry of decoded_length bytes, with the prefix loaded if any.
static void start_decoding(EntryDecoding* decoding, int64_t decoded_length) {
  ZSTD_DCtx_reset(decoding->context, ZSTD_reset_session_and_parameters);
  // A prefix widens the window to cover it and a frame.
  ZSTD_DCtx_setParameter(
      decoding->context, ZSTD_d_windowLogMax,
      decoding->prefix.bytes != 0
          ? encoded_prefix_window_log(static_cast<int64_t>(decoding->prefix.length))
          : ENCODED_WINDOW_LOG_MAX);
  ZSTD_DCtx_setParameter(decoding->context, ZSTD_d_stableOutBuffer, 1);
  decoding->decoded_length = decoded_length;
  decoding->produced = 0;
  decoding->frame_complete = true;
  decoding->magic_found = 0;
}

// A frame begins: nothing of its header read yet.
static void begin_frame(EntryDecoding* decoding) {
  decoding->header_have = 0;
  decoding->declared = ZSTD_CONTENTSIZE_UNKNOWN;
  decoding->frame_produced = 0;
  decoding->window_used = 0;
}

// Keeps a frame's first bytes until they hold its header, then what it
// declares.
static void take_header(EntryDecoding* decoding, const unsigned char* bytes, size_t count) {
  if (decoding->header_have == sizeof decoding->header) {
    return;
  }
  size_t room = sizeof decoding->header - decoding->header_have;
  size_t taken = count < room ? count : room;
  memcpy(decoding->header + decoding->header_have, bytes, taken);
  decoding->header_have += taken;
  unsigned long long size = ZSTD_getFrameContentSize(decoding->header, decoding->header_have);
  if (size != ZSTD_CONTENTSIZE_ERROR) {
    decoding->declared = size;
    decoding->header_have = sizeof decoding->header;
  }
}

static bool decode_piece(void* context, const void* bytes, int count,
                         bool (*output)(void* sink, const void* bytes, int count), void* sink) {
  EntryDecoding* decoding = static_cast<EntryDecoding*>(context);
  ZSTD_inBuffer input = {bytes, static_cast<size_t>(count), 0};
  do {
    // A frame's first bytes are fed only once they are found to be its
    // magic number.
    ZSTD_inBuffer fed = input;
    if (decoding->magic_found < sizeof FRAME_MAGIC) {
      // The library forgets a prefix at the end of each frame.
      if (decoding->magic_found == 0 && decoding->prefix.bytes != 0 &&
          ZSTD_isError(ZSTD_DCtx_refPrefix(decoding->context, decoding->prefix.bytes,
                                           decoding->prefix.length))) {
        return false;
      }
      if (decoding->magic_found == 0) {
        begin_frame(decoding);
      }
      size_t wanted = sizeof FRAME_MAGIC - decoding->magic_found;
      size_t here = input.size - input.pos < wanted ? input.size - input.pos : wanted;
      if (memcmp(static_cast<const char*>(bytes) + input.pos, FRAME_MAGIC + decoding->magic_found,
                 here) != 0) {
        return false;
      }
      decoding->magic_found += here;
      fed.size = input.pos + here;
    }
    // A frame begun goes on where it stands in the window; the library
    // holds nothing back, so that what it made is all in the window.
    ZSTD_outBuffer out = {decoding->window, WINDOW_SIZE, decoding->window_used};
    size_t before = fed.pos;
    size_t result = ZSTD_decompressStream(decoding->context, &out, &fed);
    take_header(decoding, static_cast<const unsigned char*>(bytes) + before, fed.pos - before);
    input.pos = fed.pos;
    if (ZSTD_isError(result)) {
      // A window the machine cannot give is no fault of the bytes.
      errno = ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation ? ENOMEM : 0;
      return false;
    }
    size_t made = out.pos - decoding->window_used;
    decoding->frame_produced += static_cast<int64_t>(made);
    decoding->frame_complete = result == 0;
    if (decoding->frame_complete) {
      decoding->magic_found = 0;
      if (decoding->declared != ZSTD_CONTENTSIZE_UNKNOWN &&
          static_cast<unsigned long long>(decoding->frame_produced) != decoding->declared) {
        return false;
      }
    }
    if (static_cast<int64_t>(made) > decoding->decoded_length - decoding->produced) {
      return false;
    }
    for (size_t handed = 0; handed < made; handed += OUTPUT_PIECE) {
      size_t piece = made - handed < OUTPUT_PIECE ? made - handed : OUTPUT_PIECE;
      if (!output(sink, decoding->window + decoding->window_used + handed,
                  static_cast<int>(piece))) {
        return false;
      }
    }
    decoding->produced += static_cast<int64_t>(made);
    decoding->window_used = out.pos;
  } while (input.pos < input.size);
  return true;
}

static bool end_decoding(void* context) {
  EntryDecoding* decoding = static_cast<EntryDecoding*>(context);
  give_back_prefix(&decoding->prefix);
  return decoding->frame_complete && decoding->produced == decoding->decoded_length;
}

static bool begin_decoding(void* context, int64_t decoded_length, int handle,
                           const DecodingPrefix& prefix) {
  EntryDecoding* decoding = static_cast<EntryDecoding*>(context);
  give_back_prefix(&decoding->prefix);
  if (prefix.length > 0 && !take_prefix(decoding->context, handle, prefix, &decoding->prefix)) {
    return false;
  }
  start_decoding(decoding, decoded_length);
  return true;
}

// A frame of zstd's format as it lies in the file: its magic number and
// header, its blocks (each a 3-byte header, then its bytes: one for a
// block of one byte repeated), and its checksum where the header says it
// has one.
static int64_t frame_length(int handle, int64_t offset, int64_t left, int64_t* content) {
  unsigned char header[FRAME_HEADER_MAX];
  int want = left < FRAME_HEADER_MAX ? static_cast<int>(left) : FRAME_HEADER_MAX;
  if (want < 6 || dos_read_at(handle, static_cast<uint64_t>(offset), header, want) != want ||
      read_le32(header) != ZSTD_MAGICNUMBER) {
    return -1;
  }
  // The frame header descriptor: the sizes of the fields after it.
  unsigned descriptor = header[4];
  bool single_segment = (descriptor & 0x20) != 0;
  static const int DICTIONARY_ID_SIZE[] = {0, 1, 2, 4};
  static const int CONTENT_SIZE_SIZE[] = {0, 2, 4, 8};
  int content_size_size = CONTENT_SIZE_SIZE[descriptor >> 6];
  content_size_size = content_size_size == 0 && single_segment ? 1 : content_size_size;
  bool checksum = (descriptor & 0x04) != 0;
  int content_at = 5 + (single_segment ? 0 : 1) + DICTIONARY_ID_SIZE[descriptor & 3];
  if (content_at + content_size_size > want) {
    return -1;
  }
  uint64_t declared = 0;
  for (int i = content_size_size - 1; i >= 0; i--) {
    declared = declared << 8 | header[content_at + i];
  }
  declared += content_size_size == 2 ? 256 : 0;
  *content = content_size_size == 0 || declared > INT64_MAX ? -1 : static_cast<int64_t>(declared);
  for (int64_t at = content_at + content_size_size;;) {
    unsigned char block[3];
    if (left - at < 3 || dos_read_at(handle, static_cast<uint64_t>(offset + at), block, 3) != 3) {
      return -1;
    }
    uint32_t word =
        block[0] | static_cast<uint32_t>(block[1]) << 8 | static_cast<uint32_t>(block[2]) << 16;
    int type = static_cast<int>((word >> 1) & 3);
    if (type == 3) {
      return -1;
    }
    at += 3 + (type == 1 ? 1 : static_cast<int64_t>(word >> 3));
    if ((word & 1) != 0) {
      at += checksum ? 4 : 0;
      return at <= left ? at : -1;
    }
  }
}

static const Decoder ZSTD_DECODER = {make_decoding,       begin_decoding,      decode_piece,
                                     end_decoding,        frame_length,        reserve_prefix,
                                     end_reserved_prefix, hold_prefixes_within};

const char STUB_KIND[] = "stub, decodes: zstd";

const Decoder* entry_decoder() {
  return &ZSTD_DECODER;
}
