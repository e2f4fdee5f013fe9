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

// The CRC of A followed by B from the CRCs of each, B being length bytes
// long: A's CRC is multiplied by x^(8 length) modulo the polynomial.
static uint32_t multiply_modulo(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) {
      product ^= b;
    }
    b = (b & 1) != 0 ? (b >> 1) ^ POLYNOMIAL : b >> 1;
  }
  return product;
}

static uint32_t shift_by_bytes(size_t length) {
  uint32_t power = 1u << 31;   // x^0
  uint32_t square = 1u << 23;  // x^8, one byte
  for (; length != 0; length >>= 1) {
    if ((length & 1) != 0) {
      power = multiply_modulo(square, power);
    }
    square = multiply_modulo(square, square);
  }
  return power;
}

#if defined(__x86_64__)
// Three runs of the buffer go through the instruction side by side, since
// each step waits for the one before in its own run, then are combined.
static const size_t LANES = 3;
static const size_t SHORTEST_LANE = 256;

__attribute__((target("sse4.2"))) static uint32_t crc32c_update_sse42(uint32_t crc,
                                                                      const void* bytes,
                                                                      size_t count) {
  static size_t known_lane;
  static uint32_t known_shift;
  const unsigned char* at = static_cast<const unsigned char*>(bytes);
  uint64_t value = ~crc;
  size_t lane = count / LANES / 8 * 8;
  if (lane >= SHORTEST_LANE) {
    uint64_t second = 0xFFFFFFFF;
    uint64_t third = 0xFFFFFFFF;
    for (size_t offset = 0; offset < lane; offset += 8) {
      uint64_t words[LANES];
      memcpy(words, at + offset, 8);
      memcpy(words + 1, at + lane + offset, 8);
      memcpy(words + 2, at + 2 * lane + offset, 8);
      value = _mm_crc32_u64(value, words[0]);
      second = _mm_crc32_u64(second, words[1]);
      third = _mm_crc32_u64(third, words[2]);
    }
    if (lane != known_lane) {
      known_lane = lane;
      known_shift = shift_by_bytes(lane);
    }
    uint32_t first_crc = ~static_cast<uint32_t>(value);
    uint32_t combined = multiply_modulo(known_shift, first_crc) ^ ~static_cast<uint32_t>(second);
    combined = multiply_modulo(known_shift, combined) ^ ~static_cast<uint32_t>(third);
    value = ~combined;
    at += LANES * lane;
    count -= LANES * lane;
  }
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
