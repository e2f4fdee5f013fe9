// Compressing an installer's files: each file entry's data (but those
// marked store) as independent zstd frames of at most ENCODED_FRAME_SIZE
// bytes of content, small files that follow one another (directories and
// links between them) together in one frame, a file with the same bytes as
// an earlier one as a reference to that one's, a large file much like an
// earlier one as frames that decode after that one's bytes (a frame's
// worth of them, or, packed for size, all of a file up to
// ENCODED_LONG_PREFIX_MAX), kept only where that makes them smaller, the
// frames compressed on several threads.
// An encoded entry gets the attributes that say so (see
// entry_attributes.h).
#ifndef TOOLS_ENCODE_H_
#define TOOLS_ENCODE_H_

#include <string>

#include "tools/manifest.h"

const int ENCODE_LEVEL_DEFAULT = 19;
const int ENCODE_LEVEL_FAST = 3;
const int ENCODE_LEVEL_MAX = 19;

// Encodes the manifest's file entries at level (1 to ENCODE_LEVEL_MAX),
// their stored bytes written to scratch, an open file, and found there
// again by their entries. A file with the same bytes as an earlier one
// reuses that one's stored bytes, found at their offset in the script,
// whose first record is at first_record (behind the check record). False,
// with the reason in error, when a source cannot be read or scratch
// written.
// With long_prefixes (--compress=max) a large file may decode after a
// whole earlier file of up to ENCODED_LONG_PREFIX_MAX, which the
// installer then needs the memory for (LONG_PREFIXES_HELD of them).
bool encode_entries(Manifest* manifest, int level, bool long_prefixes, uint64_t first_record,
                    int scratch, std::string* error);

#endif  // TOOLS_ENCODE_H_
