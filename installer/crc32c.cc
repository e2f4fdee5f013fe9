// CRC-32C; see crc32c.h.
//
// The table is built at first use rather than stored, so that it costs the
// installer's image nothing on disk.
#include "installer/crc32c.h"

#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

// The polynomial 0x1EDC6F41, bit-reversed.
static const uint32_t POLYNOMIAL = 0x82F63B78;

static uint32_t table[256];
static bool table_built;

static void build_table() {
  for (uint32_t byte = 0; byte < 256; byte++) {
    uint32_t value = byte;
    for (int bit = 0; bit < 8; bit++) {
      value = (value >> 1) ^ ((value & 1) != 0 ? POLYNOMIAL : 0);
    }
    table[byte] = value;
  }
  table_built = true;
}

uint32_t crc32c_update_portable(uint32_t crc, const void* bytes, size_t count) {
  if (!table_built) {
    build_table();
  }
  const unsigned char* at = static_cast<const unsigned char*>(bytes);
  crc = ~crc;
  while (count-- > 0) {
    crc = table[(crc ^ *at++) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) static uint32_t crc32c_update_sse42(uint32_t crc,
                                                                      const void* bytes,
                                                                      size_t count) {
  const unsigned char* at = static_cast<const unsigned char*>(bytes);
  uint64_t value = ~crc;
  while (count >= 8) {
    uint64_t word;
    memcpy(&word, at, sizeof word);
    value = _mm_crc32_u64(value, word);
    at += 8;
    count -= 8;
  }
  uint32_t small = static_cast<uint32_t>(value);
  while (count-- > 0) {
    small = _mm_crc32_u8(small, *at++);
  }
  return ~small;
}

// 0 until asked, then 1 without the instruction and 2 with it.
static int sse42_state;

static bool has_sse42() {
  if (sse42_state == 0) {
    unsigned eax, ebx, ecx, edx;
    sse42_state = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSE4_2) != 0 ? 2 : 1;
  }
  return sse42_state == 2;
}
#endif

uint32_t crc32c_update(uint32_t crc, const void* bytes, size_t count) {
#if defined(__x86_64__)
  if (has_sse42()) {
    return crc32c_update_sse42(crc, bytes, count);
  }
#endif
  return crc32c_update_portable(crc, bytes, count);
}
