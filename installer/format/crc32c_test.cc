// Tests of CRC-32C: the standard check value, and the instruction's paths
// (three runs combined, and blocks folded on 512-bit registers where the
// processor has them) against the table's on lengths around every seam.
#include "installer/format/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(Crc32cTest, CheckValue) {
  EXPECT_EQ(crc32c_update(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_update_portable(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_update(0, "", 0), 0u);
}

TEST(Crc32cTest, EveryPathGivesTheSameValue) {
  std::mt19937 random(7);
  // Room for the longest run from the furthest start.
  std::string data(300000 + 64, '\0');
  for (char& byte : data) {
    byte = static_cast<char>(random());
  }
  // The seams of the three runs (768 bytes) and of the 256-byte blocks
  // folded on 512-bit registers (from 1,024 bytes), at any alignment.
  for (size_t length : {1ul, 7ul, 8ul, 767ul, 768ul, 769ul, 775ul, 1023ul, 1024ul, 1025ul, 1279ul,
                        1280ul, 4096ul, 65536ul, 65543ul, 65791ul, 299999ul}) {
    SCOPED_TRACE(length);
    for (size_t start : {1ul, 13ul, 64ul}) {
      SCOPED_TRACE(start);
      EXPECT_EQ(crc32c_update(0x12345678, data.data() + start, length),
                crc32c_update_portable(0x12345678, data.data() + start, length));
    }
    uint32_t whole = crc32c_update_portable(0, data.data(), length);
    EXPECT_EQ(crc32c_update(0, data.data(), length), whole);
    // Continued over pieces of any size, as a walk reads them.
    size_t split = length / 3 + 1;
    uint32_t pieces = crc32c_update(0, data.data(), split);
    pieces = crc32c_update(pieces, data.data() + split, length - split);
    EXPECT_EQ(pieces, whole);
    // Or summed apart, each from 0, and combined, as the parts of a check
    // on several threads are.
    uint32_t first = crc32c_update(0, data.data(), split);
    uint32_t second = crc32c_update(0, data.data() + split, length - split);
    EXPECT_EQ(crc32c_combine(first, second, length - split), whole);
  }
}

}  // namespace
