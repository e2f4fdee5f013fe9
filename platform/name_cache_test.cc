// Tests of the directory name cache: matching rules, and that it stays true
// through the changes it is told of without reading a directory again.
#include "platform/name_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/installer_fixture.h"

namespace {

class NameCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { name_cache_forget(); }
  void TearDown() override { name_cache_forget(); }

  // What a lookup in the scratch directory finds: the name, "" when absent,
  // "?" when unknown.
  std::string find(const std::string& name, const std::string& directory = "") {
    const char* found = nullptr;
    std::string path = directory.empty() ? scratch_.path() : scratch_ / directory;
    switch (name_cache_find(path.c_str(), name.c_str(), &found)) {
      case NAME_FOUND:
        return found;
      case NAME_ABSENT:
        return "";
      default:
        return "?";
    }
  }

  ScratchDirectory scratch_;
};

TEST_F(NameCacheTest, ExactSpellingFirstThenTheLeastCaseMatch) {
  for (const char* name : {"config.dat", "Fshelp.bbs", "fSHELP.BBS", "FSHELP.bbs", "TARN.EXE"}) {
    write_file(scratch_ / name, "");
  }
  struct Case {
    const char* asked;
    const char* found;
  };
  const Case cases[] = {
      {"CONFIG.DAT", "config.dat"},
      {"config.dat", "config.dat"},
      {"FSHELP.BBS", "FSHELP.bbs"},  // "FSHELP.bbs" < "Fshelp.bbs" < "fSHELP.BBS"
      {"fSHELP.BBS", "fSHELP.BBS"},  // the exact spelling wins
      {"tarn.exe", "TARN.EXE"},
      {"TARN.EX", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find(c.asked), c.found) << c.asked;
  }
  EXPECT_EQ(find("X", "MISSING"), "?") << "a directory that cannot be read";
}

TEST_F(NameCacheTest, StaysTrueThroughTheChangesItIsToldOf) {
  write_file(scratch_ / "OLD.TXT", "");
  EXPECT_EQ(find("new.txt"), "");
  // Made behind the cache's back: not seen, so the directory is not re-read.
  write_file(scratch_ / "NEW.TXT", "");
  EXPECT_EQ(find("new.txt"), "");
  name_cache_added((scratch_ / "NEW.TXT").c_str());
  EXPECT_EQ(find("new.txt"), "NEW.TXT");
  name_cache_added((scratch_ / "NEW.TXT").c_str());  // told twice
  name_cache_removed((scratch_ / "NEW.TXT").c_str());
  EXPECT_EQ(find("NEW.TXT"), "") << "removed once, gone";
  name_cache_removed((scratch_ / "new.txt").c_str());  // not the spelling it holds
  EXPECT_EQ(find("old.txt"), "OLD.TXT");
  name_cache_forget();
  EXPECT_EQ(find("new.txt"), "NEW.TXT") << "read again after forgetting";
}

TEST_F(NameCacheTest, LargeDirectoriesAndMoreDirectoriesThanItKeeps) {
  const int names = 5000;
  for (int i = 0; i < names; i++) {
    write_file(scratch_ / ("F" + std::to_string(i) + ".DAT"), "");
  }
  EXPECT_EQ(find("F0.DAT"), "F0.DAT");  // read now; the G names are only told of
  for (int i = 0; i < names; i++) {
    name_cache_added((scratch_ / ("G" + std::to_string(i) + ".DAT")).c_str());
  }
  for (int i = 0; i < names; i += 7) {
    EXPECT_EQ(find("f" + std::to_string(i) + ".dat"), "F" + std::to_string(i) + ".DAT");
    EXPECT_EQ(find("g" + std::to_string(i) + ".dat"), "G" + std::to_string(i) + ".DAT");
  }
  EXPECT_EQ(find("F5000.DAT"), "");
  // Six directories in turn: the ones given up are read again when needed.
  for (int round = 0; round < 2; round++) {
    for (int d = 0; d < 6; d++) {
      std::string directory = "D" + std::to_string(d);
      mkdir((scratch_ / directory).c_str(), 0755);
      write_file(scratch_ / (directory + "/in" + std::to_string(d)), "");
      EXPECT_EQ(find("IN" + std::to_string(d), directory), "in" + std::to_string(d));
      EXPECT_EQ(find("IN" + std::to_string(d + 1), directory), "");
    }
  }
}

// A name removed stays removed when the table grows past it and is built
// again from the names; a place given up to another directory holds none
// of the old one's names when it is filled again.
TEST_F(NameCacheTest, RemovedNamesStayRemovedAsTheTableGrowsAndPlacesAreReused) {
  write_file(scratch_ / "KEEP.TXT", "");
  EXPECT_EQ(find("keep.txt"), "KEEP.TXT");
  name_cache_added((scratch_ / "GONE.TXT").c_str());
  name_cache_removed((scratch_ / "GONE.TXT").c_str());
  for (int i = 0; i < 3000; i++) {
    name_cache_added((scratch_ / ("N" + std::to_string(i))).c_str());
  }
  EXPECT_EQ(find("gone.txt"), "");
  EXPECT_EQ(find("keep.txt"), "KEEP.TXT");
  EXPECT_EQ(find("n2999"), "N2999");
  // Five other directories push this one out; read again, it holds what
  // the disk holds, not the names it was told of.
  for (int d = 0; d < 5; d++) {
    std::string directory = "E" + std::to_string(d);
    mkdir((scratch_ / directory).c_str(), 0755);
    EXPECT_EQ(find("KEEP.TXT", directory), "");
  }
  EXPECT_EQ(find("n2999"), "");
  EXPECT_EQ(find("keep.txt"), "KEEP.TXT");
}

}  // namespace
