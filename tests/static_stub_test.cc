// The stub is one static executable: no program interpreter, no dynamic
// section, so it starts on any Linux whatever C library the machine has,
// or none. A packed installer installs in a root that holds nothing but a
// static busybox, /dev/null and /dev/tty, with and without a terminal.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

// Parses the ELF program headers of an executable to check how it is linked, then runs a packed
// installer under chroot in a scratch root. SetUp builds that root and leaves the chroot command
// line in options_; each BareRootTest case runs it with or without a terminal and passes the exit
// status to expect_installed, which compares the product directory from outside. A skip or failed
// assertion in SetUp keeps the test body from running, so the bodies may take root_ and options_
// as ready. An image that is too short or not 64-bit ELF gives an empty header list, which the
// caller asserts against.
std::vector<Elf64_Phdr> program_headers(const std::string& image) {
  std::vector<Elf64_Phdr> headers;
  Elf64_Ehdr header;
  if (image.size() < sizeof header) {
    return headers;
  }
  // Copied out rather than cast, since the string's bytes carry no promise of the alignment an
  // Elf64_Ehdr needs.
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return headers;
  }
  for (int i = 0; i < header.e_phnum; i++) {
    size_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
    // A table cut short keeps its whole entries: with 56-byte entries from offset 64, an image of
    // 150 bytes yields the first (ending at 120) and stops at the second (ending at 176).
    if (at + sizeof(Elf64_Phdr) > image.size()) {
      break;
    }
    Elf64_Phdr segment;
    std::memcpy(&segment, image.data() + at, sizeof segment);
    headers.push_back(segment);
  }
  return headers;
}

TEST(StaticStubTest, NeedsNoLoaderAndNoSharedLibrary) {
  if (SANITIZED_BUILD) {
    GTEST_SKIP() << "a sanitizer build's stub is linked against the build machine's C library";
  }
  ScratchDirectory package;
  std::string packed = pack_installer(package.path(), "directory .\n");
  // The packed installer is examined beside the bare stub, so a change that packing makes to the
  // headers would show too.
  for (const std::string& path : {std::string(test_stub()), packed}) {
    SCOPED_TRACE(path);
    std::vector<Elf64_Phdr> headers = program_headers(read_file(path));
    ASSERT_FALSE(headers.empty());
    int loaded = 0;
    for (const Elf64_Phdr& segment : headers) {
      EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP));
      // Stricter than the PT_INTERP check alone: a static position-independent executable has no
      // interpreter but still carries a dynamic section.
      EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC));
      loaded += segment.p_type == PT_LOAD;
    }
    // Guards the two checks above, which would also pass on headers that describe no loadable
    // program.
    EXPECT_GT(loaded, 0);
  }
}

// A root with a static busybox as its only program: its shell runs the
// script's commands.
class BareRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SANITIZED_BUILD) {
      GTEST_SKIP() << "a sanitizer build's stub needs the build machine's C library";
    }
    if (geteuid() != 0) {
      GTEST_SKIP() << "chroot needs root";
    }
    const std::string busybox = "/bin/busybox";
    if (!file_exists(busybox) || !file_exists("/usr/sbin/chroot")) {
      GTEST_SKIP() << "no static busybox or chroot";
    }
    for (const char* directory : {"bin", "sbin", "usr/bin", "usr/sbin", "dev", "product"}) {
      fs::create_directories(root_ / directory);
    }
    fs::copy_file(busybox, root_ / "bin/busybox");
    // Device nodes 1:3 and 5:0 are Linux's null device and the controlling terminal; making them
    // takes privileges, one more reason for the root check above.
    ASSERT_EQ(mknod((root_ / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((root_ / "dev/tty").c_str(), S_IFCHR | 0666, makedev(5, 0)), 0);
    // Links each applet at its usual path, which is why bin, sbin, usr/bin and usr/sbin are made
    // first. It is also the first program run inside the root, so a busybox that needs shared
    // libraries fails here.
    CommandResult installed =
        run_command({"/usr/sbin/chroot", root_.path(), "/bin/busybox", "--install", "-s"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    // Looks at the link itself: its target is meant to be resolved inside the root, not on the
    // host.
    ASSERT_TRUE(fs::is_symlink(root_ / "bin/sh"));

    ScratchDirectory package;
    write_file(package / "readme", "read me\n");
    write_file(package / "guide", "a guide\n");
    write_file(package / "step", "#!/bin/sh\necho stepped > STEPPED.TXT\n");
    // The second "directory ." leads back from DOC to the top, where the script is installed, run
    // and deleted. STEPPED.TXT is then the only trace that it ran.
    std::string installer = pack_installer(package.path(),
                                           "directory .\n"
                                           "file README.TXT readme\n"
                                           "directory DOC\n"
                                           "file GUIDE.TXT guide\n"
                                           "directory .\n"
                                           "file STEP.BAT step\n"
                                           "execute STEP\n"
                                           "delete STEP.BAT\n",
                                           "SETUP.EXE");
    // package is local to SetUp, so the installer has to be copied into the root for the tests to
    // run it.
    fs::copy_file(installer, root_ / "product/SETUP.EXE");
    options_.directory = root_.path();
    // exec puts the installer in the shell's place, so its own exit status is the one reported.
    options_.argv = {"/usr/sbin/chroot", root_.path(), "/bin/sh", "-c",
                     "cd /product && exec ./SETUP.EXE"};
  }

  // Besides the installed files, two absences count: the script its manifest deletes and the
  // installer's own file, which must be gone after a completed run.
  void expect_installed(int exit_status) {
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(read_file(root_ / "product/README.TXT"), "read me\n");
    EXPECT_EQ(read_file(root_ / "product/DOC/GUIDE.TXT"), "a guide\n");
    EXPECT_EQ(read_file(root_ / "product/STEPPED.TXT"), "stepped\n");
    EXPECT_FALSE(file_exists(root_ / "product/STEP.BAT"));
    EXPECT_FALSE(file_exists(root_ / "product/SETUP.EXE"));
  }

  ScratchDirectory root_;
  RunOptions options_;
};

TEST_F(BareRootTest, InstallsWithoutATerminal) {
  RunResult result = run_without_terminal(options_);
  expect_installed(result.exit_status);
  // Compared whole, so a single escape sequence or progress line sent without a terminal fails the
  // test.
  EXPECT_EQ(result.output, "Installation complete. Type TARN <─┘ to start.\n");
}

// Without /proc a replaced file still keeps its ACL and extended
// attributes, read by its name, and its modes.
TEST_F(BareRootTest, ReplacedFilesKeepTheirAclsAndAttributesWithoutProc) {
  std::string old_file = root_ / "product/README.TXT";
  write_file(old_file, "old\n");
  chmod(old_file.c_str(), 0640);
  CommandResult acl = run_command({"/usr/bin/setfacl", "-m", "u:nobody:rwx", old_file});
  CommandResult note = run_command({"/usr/bin/setfattr", "-n", "user.x", "-v", "kept", old_file});
  if (acl.status != 0 || note.status != 0) {
    GTEST_SKIP() << "no ACLs or user attributes here: " << acl.err << note.err;
  }
  // Taken after setfacl because the ACL changes it: the group bits then show the ACL's mask, which
  // grows to rwx for nobody's entry, so 0640 has become 0670.
  mode_t mode_before = file_status(old_file).st_mode & 07777;
  RunResult result = run_without_terminal(options_);
  expect_installed(result.exit_status);
  // The installed file must be writable by its owner whatever the old mode; 0670 already has that
  // bit, so here the mode comes back unchanged.
  EXPECT_EQ(file_status(old_file).st_mode & 07777, mode_before | S_IWUSR);
  CommandResult acl_after = run_command({"/usr/bin/getfacl", "-p", old_file});
  EXPECT_NE(acl_after.out.find("user:nobody:rwx"), std::string::npos) << acl_after.out;
  CommandResult note_after =
      run_command({"/usr/bin/getfattr", "--only-values", "-n", "user.x", old_file});
  EXPECT_EQ(note_after.out, "kept");
}

TEST_F(BareRootTest, DrawsTheScreenOnATerminal) {
  RunResult result = run_in_terminal(options_);
  expect_installed(result.exit_status);
  auto frame = screen_before_completion(result.output);
  EXPECT_NE(frame->row_text(9).find("SOFTWARE INSTALLATION"), std::string::npos);
  EXPECT_NE(result.screen->row_text(12).find("Installation complete. Type TARN <─┘ to start."),
            std::string::npos)
      << result.output;
  // The installer hides the cursor while its screen is up and has to hand the terminal back with
  // it shown.
  EXPECT_TRUE(result.screen->cursor_visible());
}

}  // namespace
