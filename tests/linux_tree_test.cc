// Any Linux tree through the packer and the installer: long and deep
// names, names that differ only in case, bytes no DOS name holds, links of
// every kind, empty directories, modes and stamps, long commands and a
// file past 2 GiB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace fs = std::filesystem;

namespace {

class LinuxTreeTest : public InstallerFixture {
 protected:
  // Scans tree (beneath the package directory), packs what the scan wrote
  // and returns the installer's path.
  std::string scan_and_pack(const std::string& tree) {
    CommandResult scanned = run_command({MKINSTALLER_PATH, "--scan", tree}, package_.path());
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    scan_warnings_ = scanned.err;
    write_file(package_ / "tree.manifest", scanned.out);
    CommandResult packed =
        run_command({MKINSTALLER_PATH, "tree.manifest", "SETUP.EXE"}, package_.path());
    EXPECT_EQ(packed.status, 0) << packed.err << "\n" << scanned.out;
    return package_ / "SETUP.EXE";
  }

  std::string scan_warnings_;
};

// Every entry of a tree by its path: its type, and a link's target, a
// file's bytes, modes and modification time.
std::map<std::string, std::string> tree_state(const std::string& root) {
  std::map<std::string, std::string> state;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string path = entry.path().lexically_relative(root).string();
    struct stat status;
    EXPECT_EQ(lstat(entry.path().c_str(), &status), 0) << path;
    if (S_ISLNK(status.st_mode)) {
      state[path] = "link -> " + fs::read_symlink(entry.path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      state[path] = "directory";
    } else {
      state[path] = "file " + std::to_string(status.st_mode & 07777) + " " +
                    std::to_string(status.st_mtime) + " " + read_file(entry.path());
    }
  }
  return state;
}

// A file with its modes and a stamp a DOS stamp holds (an even second).
void plant(const std::string& path, const std::string& contents, mode_t mode, int day) {
  fs::create_directories(fs::path(path).parent_path());
  write_file(path, contents);
  chmod(path.c_str(), mode);
  set_modification_time(path, local_time_of(2024, 3, day, 10, 20, 30));
}

TEST_F(LinuxTreeTest, AnyTreeComesBackAsItStood) {
  std::string tree = package_ / "tree";
  const std::string long_component(255, 'L');
  plant(tree + "/share/doc/tmux/changelog.Debian.gz", "changes", 0644, 1);
  plant(tree + "/README", "upper", 0644, 2);
  plant(tree + "/readme", "lower", 0600, 3);
  plant(tree + "/na\xC3\xAFve caf\xC3\xA9 #1 \"q\" 'x'.txt", "utf-8", 0644, 4);
  plant(tree + "/-leading-dash", "dash", 0644, 5);
  plant(tree + "/back\\slash", "backslash", 0644, 6);
  plant(tree +
            "/bad\xFF\xFE"
            "byte",
        "not utf-8", 0644, 7);
  plant(tree + "/lib/libfoo.so.1.2.3",
        "\x7F"
        "ELF library",
        0755, 8);
  plant(tree + "/deep/" + long_component + "/" + long_component + "/end", "deep", 0640, 9);
  plant(tree + "/bin/run me", "#!/bin/sh\n", 0755, 10);
  fs::create_symlink("libfoo.so.1.2.3", tree + "/lib/libfoo.so.1");
  fs::create_symlink("libfoo.so.1", tree + "/lib/libfoo.so");
  fs::create_symlink("/etc/hostname", tree + "/absolute");
  fs::create_symlink("nowhere/at/all", tree + "/dangling");
  fs::create_symlink("share/doc", tree + "/docs");
  fs::create_directories(tree + "/empty/dir");
  fs::create_hard_link(tree + "/README", tree + "/README.hard");
  plant(tree + "/bin/setgid", "set-id", 02755, 11);

  std::string installer = scan_and_pack("tree");
  EXPECT_NE(scan_warnings_.find("tree/README has 2 links: packed as a file of its own"),
            std::string::npos)
      << scan_warnings_;
  EXPECT_NE(scan_warnings_.find("tree/bin/setgid has setuid, setgid or sticky bits"),
            std::string::npos)
      << scan_warnings_;
  // A set-id bit is never given; a hard link comes back as a file of its
  // own with the same bytes.
  chmod((tree + "/bin/setgid").c_str(), 0755);
  auto expected = tree_state(tree);

  SCOPED_TRACE("into an empty directory");
  RunResult fresh = run_installer(installer, target_);
  expect_completed(fresh);
  EXPECT_EQ(tree_state(target_), expected);

  // Compressed, the same tree (its repeated README bytes reused).
  CommandResult compressed = run_command(
      {MKINSTALLER_PATH, "--compress=fast", "tree.manifest", "SETUPZ.EXE"}, package_.path());
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  ScratchDirectory from_compressed;
  RunResult unpacked = run_installer(package_ / "SETUPZ.EXE", from_compressed.path());
  EXPECT_EQ(unpacked.exit_status, EXIT_COMPLETE) << unpacked.output;
  EXPECT_EQ(tree_state(from_compressed.path()), expected);

  ScratchDirectory extracted;
  CommandResult extraction =
      run_command({MKINSTALLER_PATH, "--extract", installer, extracted / "out"});
  EXPECT_EQ(extraction.status, 0) << extraction.err;
  EXPECT_EQ(tree_state(extracted / "out"), expected);

  // The listing shows every name whole, quoted as a manifest takes it, and
  // each link with its target; in a UTF-8 locale UTF-8 shows as itself.
  CommandResult listed =
      run_command({"/usr/bin/env", "LC_ALL=C", MKINSTALLER_PATH, "--list", installer});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::pair<const char*, const char*> rows[] = {
      {"names", "exact"},
      {"link", "dangling -> nowhere/at/all"},
      {"directory", "share/doc/tmux"},
      {"file", "\"na\\xC3\\xAFve caf\\xC3\\xA9 #1 \\\"q\\\" "},
      {"file", "\"bad\\xFF\\xFEbyte\""},
      {"file", "back\\slash"}};
  // A row of the type whose name starts so.
  auto listed_as = [](const std::string& listing, const char* type, const char* name) {
    for (const std::vector<std::string>& row : listing_rows(listing)) {
      if (row[2] == type && row[3].rfind(name, 0) == 0) {
        return true;
      }
    }
    return false;
  };
  for (const auto& [type, name] : rows) {
    EXPECT_TRUE(listed_as(listed.out, type, name)) << name << "\n" << listed.out;
  }
  CommandResult in_utf8 =
      run_command({"/usr/bin/env", "LC_ALL=C.UTF-8", MKINSTALLER_PATH, "--list", installer});
  for (const char* shown : {"\"na\xC3\xAFve caf\xC3\xA9 #1 \\\"q\\\" ", "\"bad\\xFF\\xFEbyte\""}) {
    EXPECT_TRUE(listed_as(in_utf8.out, "file", shown)) << shown << "\n" << in_utf8.out;
  }

  // Over an older tree: what the package names is replaced, links over
  // files and files over links; a name that differs only in case is
  // another file and stays.
  ScratchDirectory older;
  plant(older / "README", "old upper", 0644, 20);
  plant(older / "Readme", "another file", 0644, 21);
  plant(older / "lib/libfoo.so", "a file where a link goes", 0644, 22);
  fs::create_symlink("README", older / "dangling");
  fs::create_directories(older / "share/doc/tmux");
  fs::create_symlink("../../../README", older / "share/doc/tmux/changelog.Debian.gz");
  RunResult over = run_installer(installer, older.path());
  expect_completed(over);
  auto upgraded = tree_state(older.path());
  EXPECT_EQ(read_file(older / "Readme"), "another file");
  upgraded.erase("Readme");
  EXPECT_EQ(upgraded, expected);
  EXPECT_EQ(read_file(older / "README"), "upper") << "the link was replaced, not written through";
}

// A command too long for the status line is shown by its program and its
// end, the middle elided.
TEST_F(LinuxTreeTest, TheStatusLineKeepsTheProgramAndTheEndOfALongCommand) {
  std::string command = "true " + std::string(90, 'a') + " the end";
  RunResult result = install("execute \"" + command + "\"\n");
  expect_completed(result);
  auto frame = screen_before_completion(result.output);
  std::string shown =
      "Executing: " + command.substr(0, 32) + "..." + command.substr(command.size() - 32);
  ASSERT_EQ(shown.size(), 78u);
  EXPECT_EQ(frame->row_text(25), shown + "  ");
}

// A link of the package that leads outside is made, as tar makes it, but
// nothing is ever written through it: a file beneath it fails, told, and
// nothing appears outside.
TEST_F(LinuxTreeTest, NothingIsWrittenThroughALinkThatLeadsOutside) {
  if (std::string limit = emulator_limit(NEEDS_OPENAT2); !limit.empty()) {
    GTEST_SKIP() << limit;
  }
  ScratchDirectory outside;
  source("X", "x\n");
  for (const std::string& target :
       {outside.path(), std::string("../") + fs::path(outside.path()).filename().string()}) {
    SCOPED_TRACE(target);
    RunResult result = install("names exact\nlink etc \"" + target +
                               "\"\ndirectory etc/sub\nfile x X\ndirectory etc\nfile y X\n");
    EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE) << result.output;
    EXPECT_TRUE(fs::is_empty(outside.path()));
    for (const char* path : {"etc/sub/x", "etc/y"}) {
      EXPECT_NE(result.output.find(std::string("could not write ") + path +
                                   ": a link on the way leads outside the directory"),
                std::string::npos)
          << result.output;
    }
    EXPECT_EQ(fs::read_symlink(at("etc")), target);
    fs::remove(at("etc"));
    fs::remove(at("INSTALL.EXE"));
  }
}

// In preserve mode a link is made only where nothing stands at its name.
TEST_F(LinuxTreeTest, PreserveModeKeepsWhatStandsAtALinksName) {
  write_file(at("kept"), "a file of the user's");
  fs::create_symlink("kept", at("current"));
  RunResult result =
      install("names exact\npreserve\nlink kept elsewhere\nlink current v2\nlink new v2\n");
  expect_completed(result);
  EXPECT_EQ(read_file(at("kept")), "a file of the user's");
  EXPECT_EQ(fs::read_symlink(at("new")), "v2");
  EXPECT_EQ(fs::read_symlink(at("current")), "kept");
}

// A link never replaces a directory: the directory and what it holds
// stay, and the run says so.
TEST_F(LinuxTreeTest, ALinkDoesNotReplaceADirectory) {
  fs::create_directories(at("lib/keep"));
  write_file(at("lib/keep/file"), "kept");
  RunResult result = install("names exact\nlink lib elsewhere\n");
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
  EXPECT_NE(result.output.find("could not link lib: Is a directory"), std::string::npos)
      << result.output;
  EXPECT_EQ(read_file(at("lib/keep/file")), "kept");
}

// A command line longer than the record's field runs as written through
// the shell, with its arguments; a long required one that fails is told
// by its whole line.
TEST_F(LinuxTreeTest, LongCommandLinesRunAsWritten) {
  source("post-install.sh", "echo \"$@\" > configured.txt\n");
  RunResult result = install(
      "directory scripts\nfile post-install.sh\ndirectory .\n"
      "execute \"sh scripts/post-install.sh --configure --prefix=/opt/x\" required\n");
  expect_completed(result);
  EXPECT_EQ(read_file(at("configured.txt")), "--configure --prefix=/opt/x\n");

  RunResult failed = install("execute \"sh -c 'exit 3' # a long command that fails\" required\n");
  EXPECT_EQ(failed.exit_status, EXIT_INCOMPLETE);
  // Below the final message, wrapped at the terminal's width.
  std::string told = failed.screen->row_text(14) + failed.screen->row_text(15);
  EXPECT_EQ(told.find("the required command \"sh -c 'exit 3' # a long command that "
                      "fails\" exited with status 3"),
            0u)
      << told;
}

// A file past 2 GiB (sparse at the source) is carried with its length in
// an attribute record and installed whole; --list shows its length.
TEST_F(LinuxTreeTest, AFilePastTwoGibibytes) {
  struct statvfs space;
  ASSERT_EQ(statvfs(package_.path().c_str(), &space), 0);
  if (static_cast<uint64_t>(space.f_bavail) * space.f_frsize < (8ull << 30)) {
    GTEST_SKIP() << "needs 8 GiB free for the installer and the file it writes";
  }
  const uint64_t length = (2ull << 30) + 4096 + 7;
  std::string big = package_ / "big.img";
  write_file(big, "");
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(length - 3)), 0);
  {
    FILE* tail = fopen(big.c_str(), "a");
    fputs("end", tail);
    fclose(tail);
  }
  std::string installer = pack_installer(package_.path(), "names exact\nfile big.img store\n");
  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", installer});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(std::to_string(length)), std::string::npos) << listed.out;
  RunResult result = run_installer(installer, target_);
  expect_completed(result);
  EXPECT_EQ(file_status(at("big.img")).st_size, static_cast<off_t>(length));
  std::string end(3, '\0');
  FILE* installed = fopen(at("big.img").c_str(), "r");
  ASSERT_NE(installed, nullptr);
  fseeko(installed, static_cast<off_t>(length - 3), SEEK_SET);
  EXPECT_EQ(fread(end.data(), 1, 3, installed), 3u);
  fclose(installed);
  EXPECT_EQ(end, "end");
}

}  // namespace
