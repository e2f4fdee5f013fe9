// The zstd decoder of encoded entries, over the zstd library's streaming
// decompression; see entry_decoder.h.
#include <errno.h>
#include <zstd.h>

#include "installer/entry_attributes.h"
#include "installer/entry_decoder.h"

// One entry is decoded at a time: the library's context, kept from entry
// to entry, and where the decoded bytes gather before they are handed on.
struct EntryDecoding {
  ZSTD_DCtx* context;
  DecodedOutput output;
  void* output_context;
  int64_t decoded_length;
  int64_t produced;
  // The last call ended a frame (or none has been fed yet).
  bool frame_complete;
};
static EntryDecoding decoding;
static const int OUTPUT_SIZE = 256 * 1024;
static char output_buffer[OUTPUT_SIZE];

bool begin_entry_decoding(int64_t decoded_length, DecodedOutput output, void* context) {
  if (decoding.context == 0) {
    decoding.context = ZSTD_createDCtx();
    if (decoding.context == 0) {
      errno = ENOMEM;
      return false;
    }
  }
  ZSTD_DCtx_reset(decoding.context, ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(decoding.context, ZSTD_d_windowLogMax, ENCODED_WINDOW_LOG_MAX);
  decoding.output = output;
  decoding.output_context = context;
  decoding.decoded_length = decoded_length;
  decoding.produced = 0;
  decoding.frame_complete = true;
  return true;
}

bool decode_entry_piece(const void* bytes, int count) {
  ZSTD_inBuffer input = {bytes, static_cast<size_t>(count), 0};
  bool output_full;
  do {
    ZSTD_outBuffer output = {output_buffer, sizeof output_buffer, 0};
    size_t result = ZSTD_decompressStream(decoding.context, &output, &input);
    if (ZSTD_isError(result)) {
      return false;
    }
    decoding.frame_complete = result == 0;
    if (static_cast<int64_t>(output.pos) > decoding.decoded_length - decoding.produced) {
      return false;
    }
    if (output.pos > 0) {
      decoding.output(decoding.output_context, output_buffer, static_cast<int>(output.pos));
      decoding.produced += static_cast<int64_t>(output.pos);
    }
    // A full buffer may hold back more of the frame; a frame that ended
    // there has nothing held back, and another call would begin the next.
    output_full = output.pos == output.size && result != 0;
  } while (input.pos < input.size || output_full);
  return true;
}

bool end_entry_decoding() {
  return decoding.frame_complete && decoding.produced == decoding.decoded_length;
}
