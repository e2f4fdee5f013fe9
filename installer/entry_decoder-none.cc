// The plain stub's decoder: none, so that an installer with no encoded
// entry carries no decoder; see entry_decoder.h.
#include <errno.h>

#include "installer/entry_decoder.h"

bool begin_entry_decoding(int64_t, DecodedOutput, void*) {
  errno = ENOEXEC;
  return false;
}

bool decode_entry_piece(const void*, int) {
  return false;
}

bool end_entry_decoding() {
  return false;
}

const DosDecoder* entry_decoder_for_writers() {
  return 0;
}
