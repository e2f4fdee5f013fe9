// CRC-32C; see crc32c.h.
//
// The table is built at first use rather than stored, so that it costs the
// installer's image nothing on disk.
#include "installer/crc32c.h"

#include <pthread.h>
#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

// The polynomial 0x1EDC6F41, bit-reversed.
static const uint32_t POLYNOMIAL = 0x82F63B78;

static uint32_t table[256];
static pthread_once_t table_once = PTHREAD_ONCE_INIT;

static void build_table() {
  for (uint32_t byte = 0; byte < 256; byte++) {
    uint32_t value = byte;
    for (int bit = 0; bit < 8; bit++) {
      value = (value >> 1) ^ ((value & 1) != 0 ? POLYNOMIAL : 0);
    }
    table[byte] = value;
  }
}

uint32_t crc32c_update_portable(uint32_t crc, const void* bytes, size_t count) {
  pthread_once(&table_once, build_table);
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

static uint32_t shift_by_bytes(uint64_t length) {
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
  // The lane's length and its shift, kept as one word so that threads never
  // see one without the other.
  static uint64_t known_lane_and_shift;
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
    uint64_t known = __atomic_load_n(&known_lane_and_shift, __ATOMIC_RELAXED);
    uint32_t known_shift = static_cast<uint32_t>(known);
    if (known >> 32 != lane) {
      known_shift = shift_by_bytes(lane);
      __atomic_store_n(&known_lane_and_shift, static_cast<uint64_t>(lane) << 32 | known_shift,
                       __ATOMIC_RELAXED);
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

static bool sse42;
static pthread_once_t sse42_once = PTHREAD_ONCE_INIT;

static void detect_sse42() {
  unsigned eax, ebx, ecx, edx;
  sse42 = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSE4_2) != 0;
}

static bool has_sse42() {
  pthread_once(&sse42_once, detect_sse42);
  return sse42;
}
#endif

uint32_t crc32c_combine(uint32_t first, uint32_t second, uint64_t second_length) {
  return multiply_modulo(shift_by_bytes(second_length), first) ^ second;
}

uint32_t crc32c_update(uint32_t crc, const void* bytes, size_t count) {
#if defined(__x86_64__)
  if (has_sse42()) {
    return crc32c_update_sse42(crc, bytes, count);
  }
#endif
  return crc32c_update_portable(crc, bytes, count);
}
