// End-to-end tests of mkinstaller --extract: what it writes is what a first
// installation places, less the effects of commands and deletions; it
// refuses what the installer refuses and never writes outside its
// directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

class ExtractTest : public InstallerFixture {
 protected:
  CommandResult extract(const std::string& installer, const std::string& directory) {
    return run_command({MKINSTALLER_PATH, "--extract", installer, directory});
  }
  std::string release() { return pack_example_release(package_.path()); }
};

// The example release: every file an install leaves is there with the same
// size, stamp and modes; what the install's deletions and commands remove
// (the patch tool, the batch files, the patches they apply) is still there
// as packed.
TEST_F(ExtractTest, WritesWhatAFirstInstallationPlaces) {
  std::string installer = release();
  RunResult installed = run_installer(installer, target_);
  expect_completed(installed);
  std::map<std::string, std::string> placed = snapshot_tree(target_);

  std::string out = parent_ / "extracted";
  CommandResult result = extract(installer, out);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(": 7 files, 3 directory records and 2 stamps written into "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("; 2 commands not run, 3 deletions not done\n"), std::string::npos)
      << result.out;
  std::map<std::string, std::string> extracted = snapshot_tree(out);
  for (const auto& [path, state] : placed) {
    EXPECT_EQ(extracted[path], state) << path;
  }
  std::vector<std::string> kept;
  for (const auto& [path, state] : extracted) {
    if (placed.count(path) == 0) {
      kept.push_back(path);
      EXPECT_EQ(read_file(out + "/" + path), read_file(EXAMPLES + "/release/" + path)) << path;
    }
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"TARNOVL.PAT", "TPATCH.EXE", "TSETUP.PAT",
                                            "UPDATE1.BAT", "UPDATE2.BAT"}));
  EXPECT_TRUE(file_exists(installer)) << "the installer is left alone";
}

TEST_F(ExtractTest, RunsNoCommandAndDeletesNothing) {
  source("X", "x\n");
  std::string installer =
      pack_installer(package_.path(), "file X.TXT X\nexecute \"touch RAN\"\ndelete X.TXT\n");
  std::string out = parent_ / "extracted";
  CommandResult result = extract(installer, out);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(out + "/X.TXT"), "x\n");
  EXPECT_FALSE(file_exists(out + "/RAN"));
  EXPECT_FALSE(file_exists(package_ / "RAN"));
  EXPECT_FALSE(file_exists(parent_ / "RAN"));
}

// Names are matched ignoring case, as the installer matches them: a later
// record that spells a directory or file differently lands on the same one.
TEST_F(ExtractTest, MatchesNamesIgnoringCaseAsTheInstallerDoes) {
  source("FIRST", "first\n");
  source("SECOND", "second\n");
  std::string installer = pack_installer(
      package_.path(), "directory MISC\ndirectory misc\nfile A.TXT FIRST\nfile a.txt SECOND\n");
  std::string out = parent_ / "extracted";
  CommandResult result = extract(installer, out);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(snapshot_tree(out).size(), 2u) << "MISC and MISC/A.TXT alone";
  EXPECT_EQ(read_file(out + "/MISC/A.TXT"), "second\n");
}

// Refused as the installer refuses it, or failing where a path would lead
// out: nothing is written outside the directory, and for a damaged file
// nothing at all.
TEST_F(ExtractTest, RefusesDamageAndPathsThatLeave) {
  std::string good = release();
  std::string damaged = package_ / "DAMAGED.EXE";
  std::string bytes = read_file(good);
  bytes[bytes.size() - 100] ^= 0x20;
  write_file(damaged, bytes);
  source("X", "x\n");
  std::string leaving =
      pack_installer(package_.path(), "record file name=..\\ESC.TXT data=X\n", "LEAVING.EXE");
  fs::create_directories(parent_ / "outside");
  struct Case {
    const char* what;
    std::string installer;
    bool link_in_directory;
    const char* problem;
    bool directory_made;
  };
  const Case cases[] = {
      {"a damaged copy", damaged, false, "changed after it was packed", false},
      {"a name that climbs out", leaving, false,
       "could not write ../ESC.TXT: the name leads outside", true},
      {"a directory that is a link out", good, true, "MISC", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = parent_ / "extracted";
    fs::remove_all(out);
    if (c.link_in_directory) {
      fs::create_directory(out);
      fs::create_directory_symlink("../outside", out + "/MISC");
    }
    CommandResult result = extract(c.installer, out);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.problem), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(parent_ / "outside"));
    EXPECT_FALSE(file_exists(parent_ / "ESC.TXT"));
    EXPECT_EQ(file_exists(out), c.directory_made);
  }
}

// Files land as the installer places them: a new file renamed over the old
// one once whole, so a hard link in the directory (to a file outside, or
// from a snapshot made with cp -al) is replaced and never written through,
// and a file that cannot be written whole leaves the old one as it was.
TEST_F(ExtractTest, ReplacesFilesWholeAndNeverWritesThroughALink) {
  source("NEW", "new contents\n");
  std::string installer = pack_installer(package_.path(), "file README.TXT NEW\n");
  std::string out = parent_ / "extracted";
  fs::create_directories(parent_ / "outside");
  fs::create_directory(out);
  write_file(parent_ / "outside/x", "outside\n");
  fs::create_hard_link(parent_ / "outside/x", out + "/README.TXT");
  std::string snapshot = parent_ / "snapshot";
  ASSERT_EQ(run_command({"/bin/cp", "-al", out, snapshot}).status, 0);

  CommandResult result = extract(installer, out);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(out + "/README.TXT"), "new contents\n");
  EXPECT_EQ(read_file(parent_ / "outside/x"), "outside\n");
  EXPECT_EQ(read_file(snapshot + "/README.TXT"), "outside\n");
}

TEST_F(ExtractTest, AFullDiskKeepsTheOldFile) {
  std::string mounted = parent_ / "small";
  SmallFileSystem small(mounted, "1m");
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a small file system here (it needs root)";
  }
  std::string old_contents(300 * 1024, 'o');
  write_file(mounted + "/README.TXT", old_contents);
  source("BIG", std::string(2 << 20, 'n'));
  std::string installer = pack_installer(package_.path(), "file README.TXT BIG\n");
  CommandResult result = extract(installer, mounted);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("README.TXT"), std::string::npos) << result.err;
  EXPECT_TRUE(read_file(mounted + "/README.TXT") == old_contents);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(mounted)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"README.TXT"});
}

}  // namespace
