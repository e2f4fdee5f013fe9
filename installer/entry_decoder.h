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

#include "platform/dos_writers.h"

// Receives count decoded bytes.
typedef void (*DecodedOutput)(void* context, const void* bytes, int count);

// Starts decoding an entry that decodes to decoded_length bytes. False
// (errno ENOEXEC) when this installer has no decoder, or ENOMEM.
bool begin_entry_decoding(int64_t decoded_length, DecodedOutput output, void* context);

// Decodes count stored bytes; false when they are no frame of the
// encoding, need a window larger than ENCODED_WINDOW_LOG_MAX allows, or
// decode past the length.
bool decode_entry_piece(const void* bytes, int count);

// True when the stored bytes ended with a whole frame at exactly the
// decoded length.
bool end_entry_decoding();

// The same for the writer threads, each with a context of its own; 0 for
// an installer without a decoder.
const DosDecoder* entry_decoder_for_writers();

#endif  // INSTALLER_ENTRY_DECODER_H_
