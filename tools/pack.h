// Packing an installer: the stub image, the script of records with the
// file data among them, the four-byte trailer, and the check record in
// front of the script, written beside the output and renamed into place
// once whole. What would destroy an input or pack nothing sensible is
// refused before anything is written.
#ifndef TOOLS_PACK_H_
#define TOOLS_PACK_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/manifest.h"

struct PackOptions {
  std::string stub;  // the program image
  // The program image behind an installer with compressed entries (one
  // that decodes them); empty: stub.
  std::string decoding_stub;
  // The zstd level to compress the files at (encode.h); 0: none.
  int compress_level = 0;
  // Large files may decode after whole earlier files (--compress=max).
  bool long_prefixes = false;
  // The machine asked for (--target) beside a stub given: a stub for
  // another is told as a warning. Empty: none asked for.
  std::string target;
  bool with_check = true;
  bool strict = false;  // warnings about the manifest are errors
};

// Packs the manifest at manifest_path into output, telling every error and
// warning on diagnostics. Returns the exit status: 0 packed, 1 an error in
// the input (nothing written, an existing output left as it was).
int pack(const std::string& manifest_path, const std::string& output, const PackOptions& options,
         std::ostream& diagnostics);

// Writes an installer to fd: stub_size bytes of the stub, the manifest's
// records and data (a check record in front of them when with_check), and
// the trailer. False, with the reason in error (output names the file in
// it), when a source or the output fails.
bool write_installer(const Manifest& manifest, const std::string& stub, uint64_t stub_size,
                     bool with_check, int fd, const std::string& output, std::string* error);

#endif  // TOOLS_PACK_H_
