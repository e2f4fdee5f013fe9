// Tests of the packer's targets: which one is the default, and which stub
// each takes in an installed tree and in a build tree.
#include "tools/targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/installer_fixture.h"

namespace {

// The other known target than the packer's own.
std::string foreign_target() {
  return own_target() == "x86_64" ? "aarch64" : "x86_64";
}

TEST(TargetsTest, TheDefaultIsTheSettingThenTheMachineThenThePackersOwn) {
  struct Case {
    const char* environment;
    std::string machine;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "aarch64", "aarch64"},
      {nullptr, "x86_64", "x86_64"},
      {"", "aarch64", "aarch64"},
      {"aarch64", "x86_64", "aarch64"},
      // Left for the caller to refuse, naming the setting.
      {"mips", "x86_64", "mips"},
      {nullptr, "riscv64", own_target()},
      {nullptr, "", own_target()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.environment ? c.environment : "(unset)") + " on " + c.machine);
    EXPECT_EQ(default_target(c.environment, c.machine), c.expected);
  }
  EXPECT_TRUE(is_known_target("x86_64"));
  EXPECT_TRUE(is_known_target("aarch64"));
  for (const char* unknown : {"", "arm64", "amd64", "X86_64", "aarch64 "}) {
    EXPECT_FALSE(is_known_target(unknown)) << unknown;
  }
  EXPECT_EQ(known_targets_text(), "x86_64, aarch64");
}

TEST(TargetsTest, EachTargetTakesItsOwnStubInstalledOrBuilt) {
  const std::string foreign = foreign_target();
  struct Case {
    const char* what;
    std::vector<std::string> files;  // in the tool's directory
    std::string target;
    bool decoding;
    std::string expected;  // relative to the tool's directory
  };
  const Case cases[] = {
      {"a build tree, own target",
       {"installer", "installer-" + foreign},
       own_target(),
       false,
       "installer"},
      {"a build tree, the decoding stub", {"installer-zstd"}, own_target(), true, "installer-zstd"},
      {"a build tree, the other target",
       {"installer", "installer-" + foreign},
       foreign,
       false,
       "installer-" + foreign},
      {"a build tree, the other target's decoding stub",
       {"installer-zstd-" + foreign},
       foreign,
       true,
       "installer-zstd-" + foreign},
      {"installed beside the tool",
       {"lib/stub", "lib/stub-" + foreign, "installer"},
       foreign,
       false,
       "lib/stub-" + foreign},
      {"installed, own target", {"lib/stub", "installer"}, own_target(), false, "lib/stub"},
      {"installed, decoding",
       {"lib/stub-zstd-" + foreign},
       foreign,
       true,
       "lib/stub-zstd-" + foreign},
      // Not there: the build tree's name, for the caller to report.
      {"none there", {}, foreign, false, "installer-" + foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory tool;
    ASSERT_EQ(mkdir((tool / "lib").c_str(), 0755), 0);
    for (const std::string& file : c.files) {
      write_file(tool / file, "stub");
    }
    EXPECT_EQ(stub_for_target(tool.path(), "lib/stub", c.target, c.decoding), tool / c.expected);
  }
}

TEST(TargetsTest, AvailableTargetsAreThoseWithAPlainStub) {
  const std::string foreign = foreign_target();
  ScratchDirectory tool;
  EXPECT_TRUE(available_targets(tool.path(), "stub").empty());
  write_file(tool / ("installer-zstd-" + foreign), "stub");
  EXPECT_TRUE(available_targets(tool.path(), "stub").empty());
  write_file(tool / "installer", "stub");
  EXPECT_EQ(available_targets(tool.path(), "stub"), std::vector<std::string>{own_target()});
  write_file(tool / ("stub-" + foreign), "stub");
  std::vector<std::string> both = {"x86_64", "aarch64"};
  EXPECT_EQ(available_targets(tool.path(), "stub"), both);
}

}  // namespace
