// Tests of the prefix slots: contexts that want the same prefix share one
// load of it, and long prefixes are held LONG_PREFIXES_HELD at a time, a
// third waiting until one is given back, while one of a frame's worth
// never waits.
#include "installer/zstd_prefixes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "installer/format/entry_attributes.h"

namespace {

const int64_t LONG = ENCODED_PREFIX_MAX + 4096;
// The slots outlive the test, keyed by handle and offset: offsets no other
// test's file has keep a handle number used again from finding these.
const int64_t BASE = int64_t(3) << 30;

// A file of four prefixes stored as their bytes, each its own letter: three
// long ones and one of a frame's worth behind them.
class PrefixSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/prefix-slots-XXXXXX";
    handle_ = mkstemp(path);
    ASSERT_GE(handle_, 0);
    unlink(path);
    for (int i = 0; i < 4; i++) {
      std::string bytes(static_cast<size_t>(i < 3 ? LONG : ENCODED_PREFIX_MAX), 'a' + i);
      ASSERT_EQ(pwrite(handle_, bytes.data(), bytes.size(), BASE + i * LONG),
                static_cast<ssize_t>(bytes.size()));
    }
    context_ = ZSTD_createDCtx();
  }
  void TearDown() override {
    ZSTD_freeDCtx(context_);
    close(handle_);
  }

  DecodingPrefix prefix(int i) const {
    int64_t length = i < 3 ? LONG : ENCODED_PREFIX_MAX;
    return {BASE + i * LONG, length, length, 0, 0, 0};
  }

  int handle_ = -1;
  ZSTD_DCtx* context_ = nullptr;
};

TEST_F(PrefixSlotsTest, ALongPrefixWaitsForASlotGivenBack) {
  TakenPrefix first, second, shared;
  ASSERT_TRUE(take_prefix(context_, handle_, prefix(0), &first));
  ASSERT_TRUE(take_prefix(context_, handle_, prefix(1), &second));
  ASSERT_TRUE(take_prefix(context_, handle_, prefix(0), &shared)) << "a prefix held is shared";
  EXPECT_EQ(shared.bytes, first.bytes) << "loaded once";
  EXPECT_EQ(std::string(first.bytes, 3), "aaa");
  EXPECT_EQ(std::string(second.bytes + LONG - 3, 3), "bbb");

  TakenPrefix small;
  ASSERT_TRUE(take_prefix(context_, handle_, prefix(3), &small)) << "never waits";
  EXPECT_EQ(std::string(small.bytes, 3), "ddd");
  give_back_prefix(&small);

  std::atomic<bool> taken{false};
  TakenPrefix third;
  std::thread waiting([&] {
    ZSTD_DCtx* own = ZSTD_createDCtx();
    EXPECT_TRUE(take_prefix(own, handle_, prefix(2), &third));
    taken = true;
    ZSTD_freeDCtx(own);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken) << "both slots are held";
  give_back_prefix(&first);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken) << "the first prefix is still held by another";
  give_back_prefix(&shared);
  waiting.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(std::string(third.bytes, 3), "ccc");
  give_back_prefix(&third);
  give_back_prefix(&second);
}

}  // namespace
