// A cut, damaged or foreign installer is refused before anything is
// touched: one table of damages to the example release, each run in a
// fresh copy of the stand-in product; the installer started through the
// dynamic loader; two installers started in one directory; and the files
// that must still run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "installer/format/record.h"
#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

// Everything below a directory, with a hash of each file's contents.
std::map<std::string, std::string> tree_with_contents(const std::string& directory) {
  std::map<std::string, std::string> tree = snapshot_tree(directory);
  for (auto& [path, line] : tree) {
    if (fs::is_regular_file(directory + "/" + path)) {
      line += " " + std::to_string(std::hash<std::string>()(read_file(directory + "/" + path)));
    }
  }
  return tree;
}

class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = read_file(pack({}));
    image_size_ = static_cast<size_t>(file_status(test_stub()).st_size);
    fs::copy(EXAMPLES + "/product", product(), fs::copy_options::recursive);
  }

  std::string pack(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {MKINSTALLER_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(EXAMPLES + "/release.manifest");
    argv.push_back(package_ / "TARN235.EXE");
    CommandResult packed = run_command(argv);
    EXPECT_EQ(packed.status, 0) << packed.err;
    return package_ / "TARN235.EXE";
  }

  std::string product() const { return parent_ / "product"; }
  std::string installer() const { return product() + "/TARN235.EXE"; }

  // Places image as the product's installer.
  void place(const std::string& image) {
    write_file(installer(), image);
    chmod(installer().c_str(), 0755);
  }

  // Runs what is placed and checks that it was
  // refused: the status, a line on standard error, nothing drawn and
  // nothing in the product directory changed, its own file included.
  void expect_refused(int status, const std::string& reason) {
    auto before = tree_with_contents(product());
    RunOptions options;
    options.directory = product();
    options.argv = {installer()};
    RunResult result = run_in_terminal(options);
    EXPECT_EQ(result.exit_status, status) << result.output;
    EXPECT_NE(result.output.find(reason), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("TARN235.EXE"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("nothing was changed"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find('\x1b'), std::string::npos) << "drew on the terminal";
    EXPECT_EQ(tree_with_contents(product()), before);
  }

  ScratchDirectory package_;
  ScratchDirectory parent_;
  std::string release_;
  size_t image_size_ = 0;
};

TEST_F(IntegrityTest, DamagedFilesAreRefusedWithNothingChanged) {
  struct Case {
    const char* what;
    std::function<std::string(std::string, size_t)> damage;
    const char* reason;
  };
  // Offsets in the release: the check record right behind the image, then
  // "replace", "directory .", and the first file record with its data.
  const size_t first_file = 3 * 26;
  auto cut = [](size_t keep) {
    return
        [keep](std::string image, size_t image_size) { return image.substr(0, image_size + keep); };
  };
  auto flip = [](size_t at) {
    return [at](std::string image, size_t image_size) {
      image[image_size + at] ^= 0x20;
      return image;
    };
  };
  auto trailer = [](uint32_t offset_from_image) {
    return [offset_from_image](std::string image, size_t image_size) {
      uint32_t offset = static_cast<uint32_t>(image_size) + offset_from_image;
      for (int i = 0; i < 4; i++) {
        image[image.size() - 4 + i] = static_cast<char>(offset >> (8 * i));
      }
      return image;
    };
  };
  const Case cases[] = {
      {"the bare program image", cut(0), "not an installer"},
      {"cut inside the check record", cut(10), "damaged"},
      {"cut inside a record", cut(first_file + 5), "cut short"},
      {"cut inside an entry", cut(first_file + 26 + 1000), "cut short"},
      {"cut just before the trailer", cut(release_.size() - image_size_ - 4), "cut short"},
      {"cut inside the trailer", cut(release_.size() - image_size_ - 2), "cut short"},
      {"37 bytes appended", [](std::string image, size_t) { return image + std::string(37, 'x'); },
       "changed"},
      {"a payload byte flipped", flip(first_file + 26 + 500), "changed"},
      {"a length byte flipped", flip(first_file + 22), "changed"},
      {"a name byte flipped", flip(first_file + 4), "changed"},
      {"the check record's type flipped", flip(0), "changed"},
      {"the check record's time field flipped", flip(RECORD_TIME_OFFSET), "changed"},
      {"the check record's last name byte flipped", flip(RECORD_TIME_OFFSET - 1), "changed"},
      {"the trailer inside the image", trailer(static_cast<uint32_t>(-100)), "changed"},
      {"the trailer past the end", trailer(1 << 20), "changed"},
      {"the trailer at the second record", trailer(26), "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    place(c.damage(release_, image_size_));
    expect_refused(EXIT_DAMAGED, c.reason);
  }
}

// A script large enough to be checked in parts on several threads: a
// byte changed in any part, or in the headers the walk reads, is found;
// the intact file passes.
TEST_F(IntegrityTest, ALargeScriptIsCheckedWholeInItsParts) {
  const size_t part = 12 << 20;
  std::string data(4 * part, '\0');
  for (size_t at = 0; at < data.size(); at += 4096) {
    data[at] = static_cast<char>(at >> 12);
  }
  write_file(package_ / "BIG", data);
  std::string installer = pack_installer(package_.path(), "file BIG.DAT BIG\nfile TAIL.TXT BIG\n");
  std::string intact = read_file(installer);
  CommandResult verified = run_command({installer, "--verify"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  std::string copy = package_ / "COPY.EXE";
  for (size_t offset : {image_size_ + 100, image_size_ + part + 7, image_size_ + 2 * part + 4095,
                        intact.size() - 4 * part, intact.size() - 5}) {
    SCOPED_TRACE(offset);
    std::string damaged = intact;
    damaged[offset] ^= 0x01;
    write_file(copy, damaged);
    chmod(copy.c_str(), 0755);
    CommandResult result = run_command({copy, "--verify"});
    EXPECT_EQ(result.status, EXIT_DAMAGED);
    EXPECT_NE(result.err.find("changed after it was packed"), std::string::npos) << result.err;
  }
}

// Started through the dynamic loader, the kernel's name for the program is
// the loader's: the installer must neither read the loader as a script nor
// delete it. It refuses, or, where the loader hands on the program's own
// path, installs from its real file.
TEST_F(IntegrityTest, StartedThroughTheDynamicLoader) {
  if (std::string limit = emulator_limit(NEEDS_OWN_LOADER); !limit.empty()) {
    GTEST_SKIP() << limit;
  }
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (!file_exists(loader)) {
    GTEST_SKIP() << "no " << loader;
  }
  fs::create_directory(parent_ / "lib");
  std::string copy = parent_ / "lib/ld.so";
  fs::copy_file(loader, copy);
  std::string loader_bytes = read_file(copy);
  place(release_);
  auto before = tree_with_contents(product());
  RunOptions options;
  options.directory = product();
  options.argv = {copy, "./TARN235.EXE"};
  RunResult result = run_in_terminal(options);
  EXPECT_EQ(read_file(copy), loader_bytes);
  if (result.exit_status == EXIT_NO_OWN_FILE) {
    EXPECT_NE(result.output.find("nothing was changed"), std::string::npos) << result.output;
    EXPECT_EQ(tree_with_contents(product()), before);
  } else {
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(file_exists(installer()));
    EXPECT_TRUE(file_exists(product() + "/MISC/FSHELP.BBS"));
  }
}

// A second installer started where one is running refuses at once; the
// first goes on and completes.
TEST_F(IntegrityTest, OneInstallationAtATimeInADirectory) {
  place(release_);
  ScratchDirectory other;
  write_file(other / "WAIT.BAT",
             "touch RUNNING\nwhile [ ! -e GO ]; do sleep 0.02; done\nrm GO RUNNING\n");
  write_file(other / "m", "file WAIT.BAT\nexecute WAIT\ndelete WAIT.BAT\n");
  CommandResult packed = run_command({MKINSTALLER_PATH, other / "m", product() + "/FIRST.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  bool second_ran = false;
  CommandResult second;
  std::map<std::string, std::string> during;
  RunOptions options;
  options.directory = product();
  options.argv = {product() + "/FIRST.EXE"};
  options.on_output = [&](const std::string&, const TerminalScreen& screen, pid_t, int) {
    if (!second_ran && screen.text(25, 1, 15) == "Executing: WAIT") {
      second_ran = true;
      // The status line comes before the files ahead of the command are
      // all in place: the tree is taken once the command runs.
      for (int tries = 0; tries < 500 && !file_exists(product() + "/RUNNING"); tries++) {
        usleep(10 * 1000);
      }
      during = tree_with_contents(product());
      second = run_command({installer()}, product());
      EXPECT_EQ(tree_with_contents(product()), during) << "the second installer changed nothing";
      write_file(product() + "/GO", "");
    }
  };
  RunResult first = run_in_terminal(options);
  ASSERT_TRUE(second_ran);
  EXPECT_EQ(second.status, EXIT_BUSY);
  EXPECT_NE(second.err.find("another installation is running"), std::string::npos) << second.err;
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_FALSE(file_exists(product() + "/FIRST.EXE"));
  EXPECT_TRUE(file_exists(installer())) << "the refused installer keeps its file";
}

// An intact file installs; so does a well-formed script written without a
// check record, as another tool might write it.
TEST_F(IntegrityTest, IntactAndUncheckedFilesRun) {
  for (bool with_check : {true, false}) {
    SCOPED_TRACE(with_check ? "intact" : "no check record");
    ScratchDirectory target;
    fs::copy(EXAMPLES + "/product", target.path(), fs::copy_options::recursive);
    std::string packed = with_check ? pack({}) : pack({"--no-check"});
    EXPECT_EQ(read_file(packed).size(), release_.size() - (with_check ? 0 : 26));
    RunResult result = run_installer(packed, target.path());
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_FALSE(file_exists(target / "INSTALL.EXE"));
    EXPECT_TRUE(file_exists(target / "MISC/FSHELP.BBS"));
  }
}

// Started through a symlink, it deletes the link and keeps the file where
// that lies elsewhere (a download).
TEST_F(IntegrityTest, StartedThroughASymlinkDeletesTheLink) {
  fs::create_directory(parent_ / "downloads");
  std::string real = parent_ / "downloads/TARN235.EXE";
  write_file(real, release_);
  chmod(real.c_str(), 0755);
  fs::create_symlink(real, installer());
  RunOptions options;
  options.directory = product();
  options.argv = {installer()};
  RunResult result = run_in_terminal(options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(file_exists(installer()));
  EXPECT_EQ(read_file(real), release_);
}

// Started through a symlink to a file in the directory it installs into,
// it deletes both: no installer is left behind under either name.
TEST_F(IntegrityTest, StartedThroughASymlinkInsideDeletesBoth) {
  std::string real = product() + "/REAL.EXE";
  write_file(real, release_);
  chmod(real.c_str(), 0555);
  fs::create_symlink("REAL.EXE", installer());
  RunOptions options;
  options.directory = product();
  options.argv = {installer()};
  RunResult result = run_in_terminal(options);
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_FALSE(fs::is_symlink(installer()));
  EXPECT_FALSE(file_exists(real));
}

}  // namespace
