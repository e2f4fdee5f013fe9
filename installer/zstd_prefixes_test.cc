// Tests of the prefix slots: contexts that want the same prefix share one
// load of it, and long prefixes are held as many at a time as the room
// allows (LONG_PREFIXES_HELD of the largest, or what the run was told), a
// further one waiting until one is given back, while one of a frame's
// worth never waits.
#include "installer/zstd_prefixes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "installer/format/entry_attributes.h"

namespace {

const int64_t LONG = ENCODED_PREFIX_MAX + 4096;
// The slots outlive the test, keyed by handle and offset: offsets no other
// test's file has, each test's its own, keep a handle number used again
// from finding these.
int64_t next_base = int64_t(3) << 30;

// A file of four prefixes stored as their bytes, each its own letter: three
// long ones and one of a frame's worth behind them.
class PrefixSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/prefix-slots-XXXXXX";
    handle_ = mkstemp(path);
    ASSERT_GE(handle_, 0);
    unlink(path);
    base_ = next_base;
    next_base += int64_t(1) << 30;
    for (int i = 0; i < 4; i++) {
      std::string bytes(static_cast<size_t>(i < 3 ? LONG : ENCODED_PREFIX_MAX), 'a' + i);
      ASSERT_EQ(pwrite(handle_, bytes.data(), bytes.size(), base_ + i * LONG),
                static_cast<ssize_t>(bytes.size()));
    }
    context_ = ZSTD_createDCtx();
    hold_prefixes_within(0);
  }
  void TearDown() override {
    ZSTD_freeDCtx(context_);
    close(handle_);
  }

  DecodingPrefix prefix(int i) const {
    int64_t length = i < 3 ? LONG : ENCODED_PREFIX_MAX;
    return {base_ + i * LONG, length, length, 0, 0, 0};
  }

  int64_t base_ = 0;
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
  EXPECT_FALSE(taken) << "two of the largest fill the room";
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

// A prefix reserved for the file whose bytes it is: who wants it waits
// until its pages are filled and then has those very pages; let go, it is
// loaded from the file as if never reserved. Never reserved twice, and
// no second prefix while one is reserved.
TEST_F(PrefixSlotsTest, AReservedPrefixIsWaitedForOrLoadedAnew) {
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "filled whole" : "let go");
    DecodingPrefix wanted = prefix(whole ? 1 : 2);
    char* pages = reserve_prefix(handle_, wanted);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(reserve_prefix(handle_, wanted), nullptr) << "held already";
    // The other slot is free, yet a file whose frames decode after a long
    // prefix of their own must find one that no reservation holds.
    EXPECT_EQ(reserve_prefix(handle_, prefix(0)), nullptr) << "one reservation at a time";
    std::atomic<bool> taken{false};
    TakenPrefix got;
    std::thread waiting([&] {
      ZSTD_DCtx* own = ZSTD_createDCtx();
      EXPECT_TRUE(take_prefix(own, handle_, wanted, &got));
      taken = true;
      ZSTD_freeDCtx(own);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(taken) << "the pages are not filled yet";
    memset(pages, 'f', static_cast<size_t>(LONG));
    end_reserved_prefix(handle_, wanted, whole);
    waiting.join();
    ASSERT_TRUE(taken);
    if (whole) {
      EXPECT_EQ(got.bytes, pages) << "the pages filled";
      EXPECT_EQ(std::string(got.bytes, 3), "fff");
    } else {
      EXPECT_EQ(std::string(got.bytes, 3), "ccc") << "loaded from the file";
    }
    give_back_prefix(&got);
  }
}

// Told room for three, the three long prefixes are held at once, and
// given back they stay held: taken again, each has the pages it had.
TEST_F(PrefixSlotsTest, AsManyPrefixesAreHeldAsTheRoomToldAllows) {
  hold_prefixes_within(3 * LONG);
  TakenPrefix taken[3];
  ASSERT_TRUE(take_prefix(context_, handle_, prefix(0), &taken[0]));
  ASSERT_TRUE(take_prefix(context_, handle_, prefix(1), &taken[1]));
  std::atomic<bool> third_taken{false};
  std::thread third([&] {
    ZSTD_DCtx* own = ZSTD_createDCtx();
    EXPECT_TRUE(take_prefix(own, handle_, prefix(2), &taken[2]));
    third_taken = true;
    ZSTD_freeDCtx(own);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(third_taken) << "the room holds three";
  // Given back, the third loads if it was waiting, and the test goes on.
  give_back_prefix(&taken[0]);
  third.join();
  ASSERT_TRUE(third_taken);
  EXPECT_EQ(std::string(taken[2].bytes, 3), "ccc");
  ASSERT_TRUE(take_prefix(context_, handle_, prefix(0), &taken[0]));
  const char* held[3] = {taken[0].bytes, taken[1].bytes, taken[2].bytes};
  for (TakenPrefix& prefix : taken) {
    give_back_prefix(&prefix);
  }
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(take_prefix(context_, handle_, prefix(i), &taken[i]));
    EXPECT_EQ(taken[i].bytes, held[i]) << "still held: prefix " << i;
    give_back_prefix(&taken[i]);
  }
}

// Prefixes of a frame's worth are held two at a time, however small: after
// one of a whole frame, three of a quarter of it would fit its room, yet
// given back two stay held and a third lets the one used longest ago go
// (taken again, it is read anew from the file, which has changed
// meanwhile).
TEST_F(PrefixSlotsTest, TwoPrefixesOfAFramesWorthAreHeld) {
  const int64_t quarter = ENCODED_PREFIX_MAX / 4;
  auto small = [&](int i) {
    const int64_t at = base_ + 4 * LONG + i * quarter;
    return DecodingPrefix{at, quarter, quarter, 0, 0, 0};
  };
  auto write_small = [&](int i, char letter) {
    std::string bytes(static_cast<size_t>(quarter), letter);
    ASSERT_EQ(pwrite(handle_, bytes.data(), bytes.size(), small(i).offset),
              static_cast<ssize_t>(bytes.size()));
  };
  for (int i = 0; i < 3; i++) {
    write_small(i, 'p' + i);
  }
  auto first_bytes = [&](const DecodingPrefix& where) {
    TakenPrefix taken;
    EXPECT_TRUE(take_prefix(context_, handle_, where, &taken));
    std::string bytes(taken.bytes, 3);
    give_back_prefix(&taken);
    return bytes;
  };
  EXPECT_EQ(first_bytes(prefix(3)), "ddd");
  EXPECT_EQ(first_bytes(small(0)), "ppp");
  EXPECT_EQ(first_bytes(small(1)), "qqq");
  write_small(0, 'x');
  EXPECT_EQ(first_bytes(small(0)), "ppp") << "two are held";
  EXPECT_EQ(first_bytes(small(2)), "rrr");
  write_small(1, 'y');
  EXPECT_EQ(first_bytes(small(1)), "yyy") << "the third let the one used longest ago go";
}

}  // namespace
