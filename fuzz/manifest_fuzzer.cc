// Fuzzes the packer's manifest parser: any text is either a manifest or an
// error that names its line, and the warnings about a manifest that parsed
// name theirs too; nothing crashes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tools/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Manifest manifest;
  std::string error;
  if (!parse_manifest(text, "fuzz.manifest", "/nonexistent", &manifest, &error)) {
    if (error.rfind("fuzz.manifest:", 0) != 0) {
      __builtin_trap();
    }
    return 0;
  }
  for (const std::string& warning : manifest_warnings(manifest, "fuzz.manifest", "SETUP.EXE")) {
    if (warning.rfind("fuzz.manifest:", 0) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
