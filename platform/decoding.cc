// The decoder, its contexts and the one loop over stored bytes; see
// decoding.h.
#include "platform/decoding.h"

#include <errno.h>

static const Decoder* decoder;
// Made when a slot's thread first decodes, kept for the run (the
// process's one decoder: a test that gives another starts them anew).
static void* contexts[DECODING_SLOTS];

void use_decoder(const Decoder* given) {
  // Contexts are the decoder's own: another decoder makes its own.
  if (given != decoder) {
    for (void*& context : contexts) {
      context = 0;
    }
  }
  decoder = given;
}

const Decoder* given_decoder() {
  return decoder;
}

// The data of a sparse file on their way to their extents: each piece
// split where an extent ends, the sink moved to the next one's offset
// before its first byte.
struct ExtentOutput {
  const StoredCopy* copy;
  int extent;     // the extent being filled
  int64_t taken;  // of its bytes
};

static bool to_extents(void* sink, const void* bytes, int count) {
  ExtentOutput* out = static_cast<ExtentOutput*>(sink);
  const StoredCopy& copy = *out->copy;
  const char* at = static_cast<const char*>(bytes);
  while (count > 0) {
    if (out->extent >= copy.sparse->count) {
      return false;
    }
    const FileExtent& extent = copy.sparse->extents[out->extent];
    if (out->taken == 0 && !copy.seek(copy.sink, extent.offset)) {
      return false;
    }
    int64_t left = extent.length - out->taken;
    int part = left < count ? static_cast<int>(left) : count;
    if (!copy.output(copy.sink, at, part)) {
      return false;
    }
    at += part;
    count -= part;
    out->taken += part;
    if (out->taken == extent.length) {
      out->extent++;
      out->taken = 0;
    }
  }
  return true;
}

// Reads the copy's stored bytes and hands them on, through the decoder's
// context where it has one; 0, or why not.
static int pass_stored_bytes(const StoredCopy& copy, void* context,
                             bool (*output)(void*, const void*, int), void* sink) {
  for (int64_t done = 0; done < copy.length;) {
    int64_t left = copy.length - done;
    int part = left < copy.buffer_size ? static_cast<int>(left) : copy.buffer_size;
    errno = 0;
    int got = copy.read(copy.reader, copy.offset + done, copy.buffer, part);
    if (got <= 0) {
      return got == 0 || errno == 0 ? EIO : errno;
    }
    errno = 0;
    bool passed = context != 0 ? decoder->decode(context, copy.buffer, got, output, sink)
                               : output(sink, copy.buffer, got);
    if (!passed) {
      bool told = copy.output_error != 0 && *copy.output_error != 0;
      // Memory the machine would not give is told as such: the bytes may
      // be whole.
      return told              ? *copy.output_error
             : errno == ENOMEM ? ENOMEM
             : context != 0    ? CAUSE_UNDECODABLE
                               : EIO;
    }
    done += got;
    if (copy.done != 0) {
      __atomic_store_n(copy.done, done, __ATOMIC_RELEASE);
    }
  }
  return 0;
}

int copy_stored_bytes(const StoredCopy& copy) {
  ExtentOutput extents = {&copy, 0, 0};
  bool (*output)(void*, const void*, int) = copy.sparse != 0 ? to_extents : copy.output;
  void* sink = copy.sparse != 0 ? static_cast<void*>(&extents) : copy.sink;
  if (copy.decoded_length < 0) {
    return pass_stored_bytes(copy, 0, output, sink);
  }
  if (decoder == 0) {
    return CAUSE_NO_DECODER;
  }
  if (contexts[copy.slot] == 0) {
    contexts[copy.slot] = decoder->make_context();
  }
  void* context = contexts[copy.slot];
  if (context == 0) {
    return ENOMEM;
  }
  errno = 0;
  if (!decoder->begin(context, copy.decoded_length, copy.prefix_handle, copy.prefix)) {
    return errno != 0 ? errno : CAUSE_UNDECODABLE;
  }
  // The entry ends, and gives back what it took, however it went: a
  // context that failed keeps nothing another one waits for.
  int error = pass_stored_bytes(copy, context, output, sink);
  bool whole = decoder->end(context);
  return error != 0 ? error : whole ? 0 : CAUSE_UNDECODABLE;
}
