// Decoding an encoded entry's data (see entry_attributes.h): its stored
// bytes fed piece by piece as the walk reads them, what they decode to
// handed on in bounded pieces, never a byte past the length the entry
// gives. A crafted frame is bad input like any other: it fails the entry.
// The installer's plain stub has no decoder (entry_decoder-none.cc); the
// one the packer puts behind compressed entries decodes zstd
// (entry_decoder-zstd.cc).
#ifndef INSTALLER_ENTRY_DECODER_H_
#define INSTALLER_ENTRY_DECODER_H_

#include <stdint.h>

#include "platform/decoding.h"

// The decoder, for the walk and the writer threads alike, each with a
// context of its own; 0 for an installer without one.
const Decoder* entry_decoder();

#endif  // INSTALLER_ENTRY_DECODER_H_
