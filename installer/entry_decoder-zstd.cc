// The zstd decoder of encoded entries, over the zstd library's streaming
// decompression; see entry_decoder.h. Only frames of zstd's format since
// 1.0 are decoded: each must begin with its magic number, so that the
// library's decoders of the formats before it (0.5 to 0.7), which no packer
// of ours writes, are never reached (the stub does without them: see
// zstd_legacy-none.cc). A prefix is read and decoded into pages of its
// own when its entry begins, and given back when it ends or the next one
// begins.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include "installer/entry_attributes.h"
#include "installer/entry_decoder.h"
#include "platform/dos_own_file.h"

// One entry decoded at a time in a context: the library's, kept from entry
// to entry, and where the decoded bytes gather before they are handed on.
static const int OUTPUT_SIZE = 256 * 1024;
static const unsigned char FRAME_MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};
struct EntryDecoding {
  ZSTD_DCtx* context;
  char* output;
  int64_t decoded_length;
  int64_t produced;
  // The last call ended a frame (or none has been fed yet).
  bool frame_complete;
  // How much of the current frame's magic number has been fed and found.
  size_t magic_found;
  // What each frame decodes with in front of it, in prefix_pages bytes of
  // pages.
  char* prefix;
  size_t prefix_length;
  size_t prefix_pages;
};

static void* make_decoding() {
  EntryDecoding* decoding = static_cast<EntryDecoding*>(calloc(1, sizeof(EntryDecoding)));
  if (decoding == 0) {
    return 0;
  }
  decoding->context = ZSTD_createDCtx();
  decoding->output = static_cast<char*>(malloc(OUTPUT_SIZE));
  if (decoding->context == 0 || decoding->output == 0) {
    ZSTD_freeDCtx(decoding->context);
    free(decoding->output);
    free(decoding);
    return 0;
  }
  return decoding;
}

// Starts an entry of decoded_length bytes, with the prefix loaded if any.
static void start_decoding(EntryDecoding* decoding, int64_t decoded_length) {
  ZSTD_DCtx_reset(decoding->context, ZSTD_reset_session_and_parameters);
  // A prefix widens the window by as much as a frame holds.
  ZSTD_DCtx_setParameter(
      decoding->context, ZSTD_d_windowLogMax,
      decoding->prefix_length > 0 ? ENCODED_PREFIX_WINDOW_LOG_MAX : ENCODED_WINDOW_LOG_MAX);
  decoding->decoded_length = decoded_length;
  decoding->produced = 0;
  decoding->frame_complete = true;
  decoding->magic_found = 0;
}

static bool decode_piece(void* context, const void* bytes, int count,
                         bool (*output)(void* sink, const void* bytes, int count), void* sink) {
  EntryDecoding* decoding = static_cast<EntryDecoding*>(context);
  ZSTD_inBuffer input = {bytes, static_cast<size_t>(count), 0};
  bool output_full;
  do {
    // A frame's first bytes are fed only once they are found to be its
    // magic number.
    ZSTD_inBuffer fed = input;
    if (decoding->magic_found < sizeof FRAME_MAGIC) {
      // The library forgets a prefix at the end of each frame.
      if (decoding->magic_found == 0 && decoding->prefix_length > 0 &&
          ZSTD_isError(
              ZSTD_DCtx_refPrefix(decoding->context, decoding->prefix, decoding->prefix_length))) {
        return false;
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
    ZSTD_outBuffer out = {decoding->output, OUTPUT_SIZE, 0};
    size_t result = ZSTD_decompressStream(decoding->context, &out, &fed);
    input.pos = fed.pos;
    if (ZSTD_isError(result)) {
      return false;
    }
    decoding->frame_complete = result == 0;
    if (decoding->frame_complete) {
      decoding->magic_found = 0;
    }
    if (static_cast<int64_t>(out.pos) > decoding->decoded_length - decoding->produced) {
      return false;
    }
    if (out.pos > 0 && !output(sink, decoding->output, static_cast<int>(out.pos))) {
      return false;
    }
    decoding->produced += static_cast<int64_t>(out.pos);
    // A full buffer may hold back more of the frame; a frame that ended
    // there has nothing held back, and another call would begin the next.
    output_full = out.pos == out.size && result != 0;
  } while (input.pos < input.size || output_full);
  return true;
}

static void release_prefix(EntryDecoding* decoding) {
  if (decoding->prefix != 0) {
    munmap(decoding->prefix, decoding->prefix_pages);
  }
  decoding->prefix = 0;
  decoding->prefix_length = 0;
}

static bool end_decoding(void* context) {
  EntryDecoding* decoding = static_cast<EntryDecoding*>(context);
  release_prefix(decoding);
  return decoding->frame_complete && decoding->produced == decoding->decoded_length;
}

static bool to_memory(void* sink, const void* bytes, int count) {
  char** at = static_cast<char**>(sink);
  memcpy(*at, bytes, static_cast<size_t>(count));
  *at += count;
  return true;
}

static size_t whole_pages(int64_t bytes) {
  size_t page = static_cast<size_t>(getpagesize());
  return (static_cast<size_t>(bytes) + page - 1) / page * page;
}

// Reads a prefix's stored bytes, behind the pages that take what they
// decode to when they are encoded, and decodes them there (decode_piece
// writes no byte past the length); the pages that held them are given
// back.
static bool load_prefix(EntryDecoding* decoding, int handle, const DosPrefix& prefix) {
  bool encoded = prefix.size < prefix.length;
  size_t kept = whole_pages(prefix.length);
  size_t mapped = kept + (encoded ? whole_pages(prefix.size) : 0);
  void* pages = mmap(0, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    errno = ENOMEM;
    return false;
  }
  char* decoded = static_cast<char*>(pages);
  char* stored = encoded ? decoded + kept : decoded;
  int error = 0;
  for (int64_t read = 0; read < prefix.size && error == 0;) {
    int got = dos_read_at(handle, static_cast<uint64_t>(prefix.offset + read), stored + read,
                          static_cast<int>(prefix.size - read));
    error = got > 0 ? 0 : got == 0 ? EIO : errno;
    read += got;
  }
  if (error == 0 && encoded) {
    start_decoding(decoding, prefix.length);
    char* at = decoded;
    error = decode_piece(decoding, stored, static_cast<int>(prefix.size), to_memory, &at) &&
                    end_decoding(decoding)
                ? 0
                : EILSEQ;
  }
  if (encoded) {
    munmap(stored, mapped - kept);
  }
  if (error != 0) {
    munmap(decoded, kept);
    errno = error;
    return false;
  }
  decoding->prefix = decoded;
  decoding->prefix_length = static_cast<size_t>(prefix.length);
  decoding->prefix_pages = kept;
  return true;
}

static bool begin_decoding(void* context, int64_t decoded_length, int handle,
                           const DosPrefix& prefix) {
  EntryDecoding* decoding = static_cast<EntryDecoding*>(context);
  release_prefix(decoding);
  if (prefix.length > 0 && !load_prefix(decoding, handle, prefix)) {
    return false;
  }
  start_decoding(decoding, decoded_length);
  return true;
}

static const DosDecoder ZSTD_DECODER = {make_decoding, begin_decoding, decode_piece, end_decoding};

const DosDecoder* entry_decoder() {
  return &ZSTD_DECODER;
}
