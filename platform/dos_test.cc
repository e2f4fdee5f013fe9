// Tests of the buffered file services: the installer's own file read in any
// mix of sizes and seeks gives the bytes and positions a plain file would,
// and a written file holds its data, length and stamp as if unbuffered.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/dos_own_file.h"
#include "platform/dos_paths.h"
#include "platform/dos_replacement.h"
#include "platform/writer_pool.h"
#include "tests/installer_fixture.h"

namespace {

TEST(DosReadTest, OwnFileReadsLikeAPlainFile) {
  uint64_t image_end;
  int own = dos_open_own_file(&image_end);
  ASSERT_GE(own, 0);
  EXPECT_GT(image_end, 0u) << "the test program is the file it was started from";
  int plain = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(plain, 0);
  const int64_t length = dos_file_length(own);
  ASSERT_GT(length, 100000);
  std::mt19937 random(20261222);
  const int sizes[] = {0, 1, 4, 26, 4000, 8191, 8192, 12574, 20000, 65536, 70000};
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE(step);
    int kind = static_cast<int>(random() % 10);
    if (kind < 7) {
      int count = sizes[random() % (sizeof sizes / sizeof sizes[0])];
      std::vector<char> got(static_cast<size_t>(count) + 1), want(static_cast<size_t>(count) + 1);
      int obtained = dos_read(own, got.data(), count);
      ssize_t expected = read(plain, want.data(), static_cast<size_t>(count));
      ASSERT_EQ(obtained, expected);
      ASSERT_EQ(std::string(got.data(), obtained > 0 ? obtained : 0),
                std::string(want.data(), expected > 0 ? expected : 0));
    } else if (kind < 9) {
      // Forward from here, as an entry is passed over; now and then far
      // past the end of the file.
      int64_t offset = kind == 7 ? static_cast<int64_t>(random() % 30000)
                                 : static_cast<int64_t>(random() % (2 * length));
      dos_seek(own, offset, DOS_SEEK_CURRENT);
      lseek(plain, offset, SEEK_CUR);
    } else {
      int64_t offset = static_cast<int64_t>(random() % length);
      dos_seek(own, offset, DOS_SEEK_START);
      lseek(plain, offset, SEEK_SET);
    }
    ASSERT_EQ(dos_position(own), lseek(plain, 0, SEEK_CUR));
  }
  dos_close(own);
  close(plain);
}

class DosWriteTest : public ::testing::Test {
 protected:
  // Changed through the layer, which forgets the names and the kept
  // directory of the current directory it had: each test starts afresh.
  void SetUp() override {
    ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
    ASSERT_EQ(dos_enter_directory(scratch_.path().c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(dos_enter_directory(previous_), 0); }
  ScratchDirectory scratch_;
  char previous_[4096];
};

TEST_F(DosWriteTest, WrittenFilesHoldTheirDataLengthAndStamp) {
  std::string expected;
  write_file(scratch_ / "A.DAT", "old contents");
  chmod((scratch_ / "A.DAT").c_str(), 0444);
  int file = dos_open_replacement("A.DAT", -1);
  ASSERT_GE(file, 0);
  for (int chunk = 0; chunk < 40; chunk++) {
    std::string data(12574, static_cast<char>('a' + chunk % 26));
    dos_write(file, data.data(), static_cast<int>(data.size()));
    expected += data;
    if (chunk == 3) {
      EXPECT_EQ(dos_file_length(file), static_cast<int64_t>(expected.size()));
    }
  }
  std::string large(300000, 'L');  // larger than any buffer
  dos_write(file, large.data(), static_cast<int>(large.size()));
  expected += large;
  dos_write(file, "tail", 4);
  expected += "tail";
  // A second file opened while the first still has data to write.
  int other = dos_open_write("B.DAT");
  dos_write(other, "bee", 3);
  dos_write(file, "!", 1);
  expected += "!";
  EXPECT_EQ(read_file(scratch_ / "A.DAT"), "old contents") << "replaced only when whole";
  // The stamp is set after the last data and must survive the rename.
  EXPECT_EQ(dos_set_stamp(file, {0x1460, 0x1C3B, false, 0, 0}), 0);
  EXPECT_TRUE(dos_place_replacement(file, static_cast<int64_t>(expected.size())));
  dos_close(other);
  EXPECT_EQ(read_file(scratch_ / "A.DAT"), expected);
  EXPECT_EQ(read_file(scratch_ / "B.DAT"), "bee");
  EXPECT_EQ(file_status(scratch_ / "A.DAT").st_mtime, local_time_of(1994, 1, 27, 2, 35, 0));
  EXPECT_EQ(file_status(scratch_ / "A.DAT").st_mode & 0777, 0644u) << "old bits and owner's write";
}

// A replacement that did not receive all its data is never put in place,
// and leaves nothing behind.
TEST_F(DosWriteTest, ShortReplacementLeavesTheOldFile) {
  write_file(scratch_ / "A.DAT", "old");
  int file = dos_open_replacement("a.dat", -1);
  dos_write(file, "new", 3);
  EXPECT_FALSE(dos_place_replacement(file, 4));
  EXPECT_EQ(read_file(scratch_ / "A.DAT"), "old");
  EXPECT_EQ(snapshot_tree(scratch_.path()).size(), 1u) << "no temporary file is left";
  EXPECT_FALSE(dos_place_replacement(-1, 0)) << "a replacement that could not be made";
}

TEST_F(DosWriteTest, NamesTheInstallerMakesAndRemovesAreFoundAtOnce) {
  write_file(scratch_ / "readme.txt", "old");
  EXPECT_EQ(dos_clear_attributes("NEW.TXT"), -1) << "no such file";
  int file = dos_open_replacement("NEW.TXT", -1);
  EXPECT_TRUE(dos_place_replacement(file, 0));
  EXPECT_EQ(dos_make_directory("MISC", -1), 0);
  int inner = dos_open_replacement("misc\\inner.txt", -1);
  dos_write(inner, "in", 2);
  EXPECT_TRUE(dos_place_replacement(inner, 2));
  EXPECT_EQ(read_file(scratch_ / "MISC/inner.txt"), "in");
  int again = dos_open_replacement("new.txt", -1);
  dos_write(again, "x", 1);
  EXPECT_TRUE(dos_place_replacement(again, 1));
  EXPECT_EQ(read_file(scratch_ / "NEW.TXT"), "x") << "found by case";
  EXPECT_FALSE(file_exists(scratch_ / "new.txt"));
  EXPECT_EQ(dos_delete("NEW.TXT"), 0);
  int fresh = dos_open_replacement("new.txt", -1);
  EXPECT_TRUE(dos_place_replacement(fresh, 0));
  EXPECT_TRUE(file_exists(scratch_ / "new.txt")) << "created as spelled once the old one is gone";
  int readme = dos_open_write("README.TXT");
  dos_write(readme, "n", 1);
  dos_close(readme);
  EXPECT_EQ(read_file(scratch_ / "readme.txt"), "nld") << "opened for writing, not truncated";
}

// One replacement at a time: while one is under way neither a second nor
// a small file written whole can begin, and the refusal is told, not lost.
TEST_F(DosWriteTest, OneReplacementAtATime) {
  static std::vector<std::string> told;
  told.clear();
  on_file_failure(
      [](void*, const char* path, FileFailure failure, int error) {
        told.push_back(std::string(path) + (failure == WRITE_FAILED ? " write " : " stamp ") +
                       strerror(error));
      },
      nullptr);
  int first = dos_open_replacement("FIRST.TXT", -1);
  ASSERT_GE(first, 0);
  errno = 0;
  EXPECT_EQ(dos_open_replacement("SECOND.TXT", -1), -1);
  EXPECT_EQ(errno, EBUSY);
  write_whole_file("SMALL.TXT", -1, "small", 5, {0x1460, 0x1C3B, false, 0, 0});
  EXPECT_EQ(told, std::vector<std::string>{"SMALL.TXT write " + std::string(strerror(EBUSY))});
  dos_write(first, "first", 5);
  EXPECT_TRUE(dos_place_replacement(first, 5));
  write_whole_file("SMALL.TXT", -1, "small", 5, {0x1460, 0x1C3B, false, 0, 0});
  finish_writes();
  EXPECT_EQ(told.size(), 1u) << "once the first is in place, the file is written";
  EXPECT_EQ(read_file(scratch_ / "FIRST.TXT"), "first");
  EXPECT_EQ(read_file(scratch_ / "SMALL.TXT"), "small");
  EXPECT_FALSE(file_exists(scratch_ / "SECOND.TXT"));
  on_file_failure(nullptr, nullptr);
}

// A name that another process made after the layer last read its
// directory is replaced, as the usual write replaces an old file, not
// failed as taken.
TEST_F(DosWriteTest, ANameMadeMeanwhileIsReplaced) {
  static int failures;
  failures = 0;
  on_file_failure([](void*, const char*, FileFailure, int) { failures++; }, nullptr);
  EXPECT_FALSE(dos_exists("LATE.TXT")) << "the directory is read, LATE.TXT not in it";
  write_file(scratch_ / "LATE.TXT", "made by another process\n");
  write_whole_file("LATE.TXT", -1, "ours\n", 5, {0x1460, 0x1C3B, false, 0, 0});
  finish_writes();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(read_file(scratch_ / "LATE.TXT"), "ours\n");
  EXPECT_EQ(file_status(scratch_ / "LATE.TXT").st_mtime, local_time_of(1994, 1, 27, 2, 35, 0));
  on_file_failure(nullptr, nullptr);
}

}  // namespace
