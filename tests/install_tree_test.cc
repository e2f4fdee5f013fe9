// The packing tool as a package maker gets it: installed with cmake
// --install into a prefix of its own, and unpacked from the Debian package
// that cpack makes; either copy, used alone, packs an installer that runs,
// and lists, verifies and extracts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

// Packs the example release with the copy under prefix and puts it through
// its paces.
void expect_working_tree(const std::string& prefix) {
  for (const char* installed :
       {"bin/mkinstaller", "libexec/mkinstaller/tarn-installer-stub",
        "libexec/mkinstaller/tarn-installer-stub-zstd", "share/man/man1/mkinstaller.1.gz",
        "share/doc/mkinstaller/README.md", "share/doc/mkinstaller/copyright",
        "share/doc/mkinstaller/changelog.gz", "share/doc/mkinstaller/examples/release.manifest"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix + "/" + installed)) << installed;
  }
  const std::string tool = prefix + "/bin/mkinstaller";
  ScratchDirectory work;
  std::string installer = work / "TARN235.EXE";
  CommandResult packed =
      run_command({tool, prefix + "/share/doc/mkinstaller/examples/release.manifest", installer});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(run_command({tool, "--verify", installer}).status, 0);
  // Where the build made the arm64 stubs, the tree carries them and packs
  // for that machine too.
  if (file_exists(std::string(BUILD_DIR) + "/installer-aarch64")) {
    for (const char* stub : {"tarn-installer-stub-aarch64", "tarn-installer-stub-zstd-aarch64"}) {
      EXPECT_TRUE(fs::is_regular_file(prefix + "/libexec/mkinstaller/" + stub)) << stub;
    }
    std::string arm64 = work / "ARM64.EXE";
    CommandResult cross =
        run_command({tool, "--target", "aarch64", "--compress=fast",
                     prefix + "/share/doc/mkinstaller/examples/release.manifest", arm64});
    ASSERT_EQ(cross.status, 0) << cross.err;
    std::string image = read_file(arm64);
    ASSERT_GT(image.size(), 20u);
    EXPECT_EQ(static_cast<unsigned char>(image[18]), 183) << "EM_AARCH64";
    EXPECT_EQ(run_command({tool, "--verify", arm64}).status, 0);
  }
  CommandResult listed = run_command({tool, "--list", installer});
  EXPECT_NE(listed.out.find("FSHELP.BBS"), std::string::npos) << listed.out;
  CommandResult extracted = run_command({tool, "--extract", installer, work / "extracted"});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_TRUE(file_exists(work / "extracted/MISC/FSHELP.BBS"));
  std::string product = work / "product";
  fs::copy(EXAMPLES + "/product", product, fs::copy_options::recursive);
  RunResult run = run_installer(installer, product);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(read_file(product + "/TARN.OVL").find("Version 2.35"), std::string::npos);

  // Compressed, it goes behind the stub that decodes (the target's: the
  // same file as the build's), and installs the same.
  std::string compressed = work / "TARN235Z.EXE";
  packed = run_command({tool, "--compress",
                        prefix + "/share/doc/mkinstaller/examples/release.manifest", compressed});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_GE(fs::file_size(compressed), fs::file_size(test_stub(true)));
  std::string again = work / "again";
  fs::copy(EXAMPLES + "/product", again, fs::copy_options::recursive);
  EXPECT_EQ(run_installer(compressed, again).exit_status, 0);
  EXPECT_EQ(read_file(again + "/TARN.OVL"), read_file(product + "/TARN.OVL"));
}

TEST(InstalledTreeTest, CmakeInstallIntoAPrefix) {
  ScratchDirectory prefix;
  // run_command starts its program with execv, which does not search PATH; env does the search for
  // cmake.
  CommandResult installed =
      run_command({"/usr/bin/env", "cmake", "--install", BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  expect_working_tree(prefix.path());
}

TEST(InstalledTreeTest, DebianPackage) {
  ScratchDirectory packages;
  // cpack both runs in and writes to the scratch directory, so what it leaves there is removed
  // with it.
  CommandResult made = run_command({"/usr/bin/env", "cpack", "-G", "DEB", "-B", packages.path(),
                                    "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake"},
                                   packages.path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::string package;
  // The package is found by its extension, as its full name is not fixed here; the name stays
  // empty if none was made.
  for (const auto& entry : fs::directory_iterator(packages.path())) {
    if (entry.path().extension() == ".deb") {
      package = entry.path().string();
    }
  }
  ASSERT_FALSE(package.empty()) << made.out;
  CommandResult fields = run_command({"/usr/bin/env", "dpkg-deb", "--field", package, "Package"});
  EXPECT_EQ(fields.out, "mkinstaller\n");
  ScratchDirectory root;
  // Unpacking with -x installs nothing on the system; the usr directory inside then serves as the
  // prefix.
  ASSERT_EQ(run_command({"/usr/bin/env", "dpkg-deb", "-x", package, root.path()}).status, 0);
  expect_working_tree(root / "usr");
  // A stripped tool, whatever the build type.
  CommandResult sections = run_command({"/usr/bin/readelf", "-S", root / "usr/bin/mkinstaller"});
  // Debug data can be stripped while the symbol table stays, so both sections are looked for.
  EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos);
  EXPECT_EQ(sections.out.find(".symtab"), std::string::npos);
  // The skip returns from the test, so it stands after the checks that do not need lintian.
  if (!file_exists("/usr/bin/lintian")) {
    GTEST_SKIP() << "no lintian to check the package";
  }
  CommandResult checked = run_command({"/usr/bin/lintian", "--no-tag-display-limit", package});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // Lintian starts the line of an error with "E: ".
  EXPECT_EQ(checked.out.find("E: "), std::string::npos) << checked.out;
}

}  // namespace
