// Releases packed for size (--compress=max): a large file decodes after the
// whole of an earlier one it shares bytes with, and that one in its turn
// after its own; what comes back is byte for byte what was packed, on the
// writers and on one processor, and a machine that cannot give the memory
// the listing tells is refused before anything is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace {

using LongPrefixTest = InstallerFixture;

// A program's worth of bytes that compresses to about half (sixteen
// values, at random), the same for the same seed.
std::string program_like(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>('a' + random() % 16);
  }
  return bytes;
}

// The same program built anew: a byte changed every 64 KiB, and new bytes
// in the middle.
std::string rebuilt(const std::string& program, unsigned seed) {
  std::string changed = program;
  for (size_t at = seed; at < changed.size(); at += 64 * 1024) {
    changed[at] = 'z';
  }
  changed.insert(changed.size() / 2, program_like(256 * 1024, seed + 100));
  return changed;
}

const size_t PROGRAM_SIZE = 5 << 20;

struct Program {
  const char* name;
  std::string bytes;
};

// Three families of programs, each a first one and the programs built
// from it, and one of no family; the first of each ahead of the rest, so
// that the files of three families decode at once.
std::vector<Program> programs() {
  std::string first = program_like(PROGRAM_SIZE, 1);
  std::string second = program_like(PROGRAM_SIZE, 2);
  std::string third = program_like(PROGRAM_SIZE, 3);
  std::string rebuilt_first = rebuilt(first, 11);
  return {
      {"first", first},
      {"second", second},
      {"third", third},
      {"alone", program_like(PROGRAM_SIZE, 4)},
      {"first-rebuilt", rebuilt_first},
      {"second-rebuilt", rebuilt(second, 12)},
      {"third-rebuilt", rebuilt(third, 13)},
      {"first-rebuilt-again", rebuilt(rebuilt_first, 14)},
  };
}

// The MiB the listing says the files' decoding takes, 0 where it says
// nothing of it.
long decoding_memory(const std::string& listing) {
  static const std::string SAID = "decoding: up to ";
  size_t at = listing.find(SAID);
  return at == std::string::npos ? 0 : std::stol(listing.substr(at + SAID.size()));
}

TEST_F(LongPrefixTest, ProgramsThatShareBytesComeBackWhole) {
  std::string manifest = "names exact\n";
  for (const Program& program : programs()) {
    source(program.name, program.bytes);
    manifest += std::string("file ") + program.name + "\n";
  }
  write_file(package_ / "m", manifest);
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--compress=max", package_ / "m", package_ / "MAX.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  packed = run_command({MKINSTALLER_PATH, "--compress", package_ / "m", package_ / "DEFAULT.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_LT(file_status(package_ / "MAX.EXE").st_size,
            file_status(package_ / "DEFAULT.EXE").st_size * 6 / 10)
      << "a prefix of a frame's worth sees none of an earlier program";

  // Each rebuilt program after the one it was built from, the second
  // rebuild after the first (itself after the program), the rest alone.
  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", package_ / "MAX.EXE"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const struct {
    const char* name;
    bool after_prefix;
    bool after_its_prefixs_own;
  } expected[] = {
      {"first", false, false},        {"second", false, false},
      {"third", false, false},        {"alone", false, false},
      {"first-rebuilt", true, false}, {"second-rebuilt", true, false},
      {"third-rebuilt", true, false}, {"first-rebuilt-again", true, true},
  };
  for (const auto& c : expected) {
    std::vector<std::string> row = listing_row(listed.out, "file", c.name);
    ASSERT_FALSE(row.empty()) << listed.out;
    EXPECT_EQ(row[6].find("after the prefix") != std::string::npos, c.after_prefix) << row[6];
    EXPECT_EQ(row[6].find("itself after") != std::string::npos, c.after_its_prefixs_own) << row[6];
  }
  long memory = decoding_memory(listed.out);
  EXPECT_GE(memory, 2 * 5) << "two prefixes held, each at least a program" << listed.out;
  CommandResult own = run_command({package_ / "MAX.EXE", "--list"});
  EXPECT_EQ(decoding_memory(own.out), memory) << "the installer tells the same" << own.out;
  own = run_command({package_ / "MAX.EXE", "--verify"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_NE(own.out.find("MAX.EXE: decoding: up to " + std::to_string(memory) + " MiB"),
            std::string::npos)
      << own.out;
  EXPECT_NE(own.out.find("MAX.EXE: intact"), std::string::npos) << own.out;

  // On the writers (three families in flight, two prefixes held), on one
  // processor, within twice the memory the listing tells beside the
  // installer's own, and by --extract.
  const struct {
    const char* how;
    std::vector<std::string> before;
  } runs[] = {
      {"the writers", {}},
      {"one processor", {"/usr/bin/taskset", "-c", "0"}},
      {"within the memory told",
       {"/usr/bin/prlimit", "--as=" + std::to_string((2 * memory + 64) << 20)}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.how);
    if ((testing_another_machine() || SANITIZED_BUILD) && run.before.size() == 2) {
      continue;  // an emulator's or a sanitizer's own memory counts against the limit
    }
    ScratchDirectory product;
    target_ = product.path();
    RunOptions options;
    options.argv = run.before;
    options.argv.push_back(at("INSTALL.EXE"));
    expect_completed(run_installer(package_ / "MAX.EXE", target_, options));
    for (const Program& program : programs()) {
      EXPECT_TRUE(read_file(at(program.name)) == program.bytes) << program.name;
    }
  }
  ScratchDirectory extracted;
  CommandResult extract =
      run_command({MKINSTALLER_PATH, "--extract", package_ / "MAX.EXE", extracted.path()});
  ASSERT_EQ(extract.status, 0) << extract.err;
  for (const Program& program : programs()) {
    EXPECT_TRUE(read_file(extracted / program.name) == program.bytes) << program.name;
  }
}

// Where the process may not have the memory the listing tells (ulimit -v),
// the installer says so and touches nothing; a release of prefixes of a
// frame's worth tells none and needs none.
TEST_F(LongPrefixTest, WithoutTheMemoryToldNothingIsTouched) {
  if (testing_another_machine() || SANITIZED_BUILD) {
    GTEST_SKIP() << "an emulator's or a sanitizer's own memory counts against the limit";
  }
  std::string first = program_like(PROGRAM_SIZE, 5);
  source("first", first);
  source("again", rebuilt(first, 15));
  write_file(package_ / "m", "names exact\nfile first\nfile again\n");
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--compress=max", package_ / "m", package_ / "MAX.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", package_ / "MAX.EXE"});
  long memory = decoding_memory(listed.out);
  ASSERT_GT(memory, 0) << listed.out;

  // Room for the installer to start, not for its prefixes.
  const long limit = memory + 8;
  ScratchDirectory product;
  RunOptions options;
  options.argv = {"/usr/bin/prlimit", "--as=" + std::to_string(limit << 20),
                  product / "INSTALL.EXE"};
  RunResult refused = run_installer(package_ / "MAX.EXE", product.path(), options);
  EXPECT_EQ(refused.exit_status, EXIT_INCOMPLETE);
  EXPECT_NE(refused.output.find("decoding its files takes up to " + std::to_string(memory) +
                                " MiB of memory, and it is limited to " + std::to_string(limit) +
                                " MiB; nothing was changed"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(snapshot_tree(product.path()).size(), 1u) << "only the installer";

  packed = run_command({MKINSTALLER_PATH, "--compress", package_ / "m", package_ / "DEFAULT.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  listed = run_command({MKINSTALLER_PATH, "--list", package_ / "DEFAULT.EXE"});
  EXPECT_EQ(decoding_memory(listed.out), 0) << listed.out;
}

}  // namespace
