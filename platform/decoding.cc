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

int copy_stored_bytes(const StoredCopy& copy) {
  bool decoding = copy.decoded_length >= 0;
  void* context = 0;
  if (decoding) {
    if (decoder == 0) {
      return CAUSE_NO_DECODER;
    }
    if (contexts[copy.slot] == 0) {
      contexts[copy.slot] = decoder->make_context();
    }
    context = contexts[copy.slot];
    if (context == 0) {
      return ENOMEM;
    }
    errno = 0;
    if (!decoder->begin(context, copy.decoded_length, copy.prefix_handle, copy.prefix)) {
      return errno != 0 ? errno : CAUSE_UNDECODABLE;
    }
  }
  for (int64_t done = 0; done < copy.length;) {
    int64_t left = copy.length - done;
    int part = left < copy.buffer_size ? static_cast<int>(left) : copy.buffer_size;
    errno = 0;
    int got = copy.read(copy.reader, copy.offset + done, copy.buffer, part);
    if (got <= 0) {
      return got == 0 || errno == 0 ? EIO : errno;
    }
    errno = 0;
    bool passed = decoding ? decoder->decode(context, copy.buffer, got, copy.output, copy.sink)
                           : copy.output(copy.sink, copy.buffer, got);
    if (!passed) {
      bool told = copy.output_error != 0 && *copy.output_error != 0;
      // Memory the machine would not give is told as such: the bytes may
      // be whole.
      return told              ? *copy.output_error
             : errno == ENOMEM ? ENOMEM
             : decoding        ? CAUSE_UNDECODABLE
                               : EIO;
    }
    done += got;
    if (copy.done != 0) {
      __atomic_store_n(copy.done, done, __ATOMIC_RELEASE);
    }
  }
  return !decoding || decoder->end(context) ? 0 : CAUSE_UNDECODABLE;
}
