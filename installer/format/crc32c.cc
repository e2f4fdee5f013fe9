// CRC-32C; see crc32c.h.
//
// The table is built at first use rather than stored, so that it costs the
// installer's image nothing on disk.
#include "installer/format/crc32c.h"

#include <pthread.h>
#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define HARDWARE_CRC "sse4.2"
// Long runs are folded 256 bytes at a time by carry-less multiplication on
// 512-bit registers, where the processor has it: the CRC instruction gives
// 8 bytes a cycle at best, the multiplications several times that.
#define VECTOR_CRC "avx512f,vpclmulqdq,pclmul,sse4.2"
#elif defined(__aarch64__)
#include <arm_acle.h>
#include <sys/auxv.h>
#define HARDWARE_CRC "+crc"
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

#if defined(HARDWARE_CRC)
// The processor's CRC-32C instruction, for a word and for a byte.
__attribute__((target(HARDWARE_CRC), always_inline)) static inline uint64_t crc_word(
    uint64_t crc, uint64_t word) {
#if defined(__x86_64__)
  return _mm_crc32_u64(crc, word);
#else
  return __crc32cd(static_cast<uint32_t>(crc), word);
#endif
}

__attribute__((target(HARDWARE_CRC), always_inline)) static inline uint32_t crc_byte(
    uint32_t crc, unsigned char byte) {
#if defined(__x86_64__)
  return _mm_crc32_u8(crc, byte);
#else
  return __crc32cb(crc, byte);
#endif
}

// Three runs of the buffer go through the instruction side by side, since
// each step waits for the one before in its own run, then are combined.
static const size_t LANES = 3;
static const size_t SHORTEST_LANE = 256;

__attribute__((target(HARDWARE_CRC))) static uint32_t crc32c_update_hardware(uint32_t crc,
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
      value = crc_word(value, words[0]);
      second = crc_word(second, words[1]);
      third = crc_word(third, words[2]);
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
    value = crc_word(value, word);
    at += 8;
    count -= 8;
  }
  uint32_t small = static_cast<uint32_t>(value);
  while (count-- > 0) {
    small = crc_byte(small, *at++);
  }
  return ~small;
}

// Whether the processor has the instruction, asked once.
static bool hardware_crc;
static pthread_once_t hardware_crc_once = PTHREAD_ONCE_INIT;

static void detect_hardware_crc() {
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  hardware_crc = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSE4_2) != 0;
#else
  hardware_crc = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#endif
}

static bool has_hardware_crc() {
  pthread_once(&hardware_crc_once, detect_hardware_crc);
  return hardware_crc;
}
#endif

#if defined(VECTOR_CRC)
// x^power modulo the polynomial, in the CRC's own bit order (x^0 the top
// bit), as a multiplier for the folds below: the 32 bits in the upper half
// of a 64-bit word, so that a carry-less product with 64 bits of message,
// read in that order too, is x times their product.
static constexpr uint64_t power_of_x(int power) {
  uint32_t value = 1u << 31;
  for (int i = 0; i < power; i++) {
    value = (value & 1) != 0 ? (value >> 1) ^ POLYNOMIAL : value >> 1;
  }
  return static_cast<uint64_t>(value) << 32;
}

// Folding 128 bits of message forward over `bits` bits: their first 64
// (the low word) are multiplied by x^(bits + 63), their last 64 by
// x^(bits - 1), which the product's own factor of x brings to x^(bits + 64)
// and x^bits; the sum is congruent to the 128 bits moved on, and fits in
// 128. A register's four 128-bit lanes are folded alike. The pair is
// written high word first, as _mm_set_epi64x takes it.
#define FOLD_BY(bits) power_of_x((bits)-1), power_of_x((bits) + 63)
static const size_t VECTOR_BLOCK = 256;
static const size_t VECTOR_SHORTEST = 4 * VECTOR_BLOCK;

__attribute__((target(VECTOR_CRC), always_inline)) static inline __m512i fold_lanes(__m512i lanes,
                                                                                    __m512i by,
                                                                                    __m512i onto) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, by, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, by, 0x11), onto, 0x96);
}

__attribute__((target(VECTOR_CRC), always_inline)) static inline __m128i fold_lane(__m128i lane,
                                                                                   __m128i by) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, by, 0x00), _mm_clmulepi64_si128(lane, by, 0x11));
}

// The CRC register after `blocks` blocks of VECTOR_BLOCK bytes at `at`,
// from the register `value` (the CRC before them, inverted): the register
// is added into the message's first bytes, four registers of message are
// folded forward over the rest, and what is left, 16 bytes, goes through
// the CRC instruction from 0.
__attribute__((target(VECTOR_CRC))) static uint32_t fold_blocks(uint32_t value,
                                                                const unsigned char* at,
                                                                size_t blocks) {
  const __m512i by_block =
      _mm512_set_epi64(FOLD_BY(2048), FOLD_BY(2048), FOLD_BY(2048), FOLD_BY(2048));
  const __m512i by_register =
      _mm512_set_epi64(FOLD_BY(512), FOLD_BY(512), FOLD_BY(512), FOLD_BY(512));
  __m512i first = _mm512_xor_si512(
      _mm512_loadu_si512(at), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(value))));
  __m512i second = _mm512_loadu_si512(at + 64);
  __m512i third = _mm512_loadu_si512(at + 128);
  __m512i fourth = _mm512_loadu_si512(at + 192);
  for (size_t block = 1; block < blocks; block++) {
    at += VECTOR_BLOCK;
    first = fold_lanes(first, by_block, _mm512_loadu_si512(at));
    second = fold_lanes(second, by_block, _mm512_loadu_si512(at + 64));
    third = fold_lanes(third, by_block, _mm512_loadu_si512(at + 128));
    fourth = fold_lanes(fourth, by_block, _mm512_loadu_si512(at + 192));
  }
  __m512i folded = fold_lanes(first, by_register, second);
  folded = fold_lanes(folded, by_register, third);
  folded = fold_lanes(folded, by_register, fourth);
  __m128i last = _mm512_maskz_extracti32x4_epi32(0xF, folded, 3);
  last = _mm_xor_si128(last, fold_lane(_mm512_maskz_extracti32x4_epi32(0xF, folded, 0),
                                       _mm_set_epi64x(FOLD_BY(384))));
  last = _mm_xor_si128(last, fold_lane(_mm512_maskz_extracti32x4_epi32(0xF, folded, 1),
                                       _mm_set_epi64x(FOLD_BY(256))));
  last = _mm_xor_si128(last, fold_lane(_mm512_maskz_extracti32x4_epi32(0xF, folded, 2),
                                       _mm_set_epi64x(FOLD_BY(128))));
  uint64_t register_value = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(last)));
  return static_cast<uint32_t>(
      _mm_crc32_u64(register_value, static_cast<uint64_t>(_mm_extract_epi64(last, 1))));
}

// Whether the processor and the system (which must save the 512-bit
// registers) have it, asked once.
static bool vector_crc;
static pthread_once_t vector_crc_once = PTHREAD_ONCE_INIT;

static void detect_vector_crc() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_SSE4_2) == 0 ||
      (ecx & bit_PCLMUL) == 0 || (ecx & bit_OSXSAVE) == 0) {
    return;
  }
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || (ebx & bit_AVX512F) == 0 ||
      (ecx & bit_VPCLMULQDQ) == 0) {
    return;
  }
  unsigned saved, high;
  __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
  // The x87, SSE, AVX and the three AVX-512 states.
  vector_crc = (saved & 0xE7) == 0xE7;
}

static bool has_vector_crc() {
  pthread_once(&vector_crc_once, detect_vector_crc);
  return vector_crc;
}
#endif

uint32_t crc32c_combine(uint32_t first, uint32_t second, uint64_t second_length) {
  return multiply_modulo(shift_by_bytes(second_length), first) ^ second;
}

uint32_t crc32c_update(uint32_t crc, const void* bytes, size_t count) {
#if defined(VECTOR_CRC)
  if (count >= VECTOR_SHORTEST && has_vector_crc()) {
    size_t blocks = count / VECTOR_BLOCK;
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    crc = ~fold_blocks(~crc, at, blocks);
    return crc32c_update_hardware(crc, at + blocks * VECTOR_BLOCK, count - blocks * VECTOR_BLOCK);
  }
#endif
#if defined(HARDWARE_CRC)
  if (has_hardware_crc()) {
    return crc32c_update_hardware(crc, bytes, count);
  }
#endif
  return crc32c_update_portable(crc, bytes, count);
}
