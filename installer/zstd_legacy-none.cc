// The zstd library's decoders of its formats before 1.0 (0.5 to 0.7), as
// the decoding stub has them: none. Debian's static library is built with
// them (about 90 KB); its current decoder calls them only for a frame
// whose magic number is one of those formats', which entry_decoder-zstd.cc
// never feeds it, and no packer of ours writes. Defined here, the
// library's own are not linked; each refuses, as the library does where a
// context cannot be made. Should a later library want more of them, the
// link fails on the names defined twice rather than growing silently.
#include <stddef.h>

namespace {

const size_t REFUSED = static_cast<size_t>(-1);  // the library's generic error
const unsigned long long CONTENT_SIZE_ERROR = 0ULL - 2;

}  // namespace

#define REFUSED_FORMAT(v)                                                                       \
  void* ZSTD##v##_createDCtx() {                                                                \
    return 0;                                                                                   \
  }                                                                                             \
  size_t ZSTD##v##_freeDCtx(void*) {                                                            \
    return 0;                                                                                   \
  }                                                                                             \
  size_t ZSTD##v##_decompress_usingDict(void*, void*, size_t, const void*, size_t, const void*, \
                                        size_t) {                                               \
    return REFUSED;                                                                             \
  }                                                                                             \
  size_t ZSTD##v##_getFrameParams(void*, const void*, size_t) {                                 \
    return REFUSED;                                                                             \
  }                                                                                             \
  void ZSTD##v##_findFrameSizeInfoLegacy(const void*, size_t, size_t* compressed_size,          \
                                         unsigned long long* decompressed_bound) {              \
    *compressed_size = REFUSED;                                                                 \
    *decompressed_bound = CONTENT_SIZE_ERROR;                                                   \
  }                                                                                             \
  void* ZBUFF##v##_createDCtx() {                                                               \
    return 0;                                                                                   \
  }                                                                                             \
  size_t ZBUFF##v##_freeDCtx(void*) {                                                           \
    return 0;                                                                                   \
  }                                                                                             \
  size_t ZBUFF##v##_decompressInitDictionary(void*, const void*, size_t) {                      \
    return REFUSED;                                                                             \
  }                                                                                             \
  size_t ZBUFF##v##_decompressContinue(void*, void*, size_t*, const void*, size_t*) {           \
    return REFUSED;                                                                             \
  }

extern "C" {
REFUSED_FORMAT(v05)
REFUSED_FORMAT(v06)
REFUSED_FORMAT(v07)
}
