// End-to-end tests of a package maker's own product: their texts on the
// screen and in the final message, their marker of an existing
// installation, their file modes, a manifest scanned from their tree, and
// commands that must succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

using ProductTest = InstallerFixture;

const char QUILL_TEXTS[] =
    "banner \"   QuillNote 2.1 \xE2\x94\x80 notes for the whole office\"\n"
    "copyright \"   (c) Quill Works. Gr\xC3\xBC\xC3\x9F"
    "e an alle.\"\n"
    "start QNOTE\n"
    "marker QNOTE.INI\n";

// The texts are drawn where the release's stand, in CP437, and the final
// message names the package maker's start word.
TEST_F(ProductTest, ItsTextsOnTheScreenAndInTheFinalMessage) {
  source("X", "x\n");
  RunResult result = install(std::string(QUILL_TEXTS) + "file A.TXT X\n" + MARK_COMMAND);
  expect_completed(result);
  auto frame = screen_before_completion(result.output);
  EXPECT_EQ(frame->text(1, 1, 46), "   QuillNote 2.1 ─ notes for the whole office ");
  EXPECT_EQ(frame->text(2, 1, 32), "   (c) Quill Works. Grüße an all");
  EXPECT_NE(frame->row_text(9).find("SOFTWARE INSTALLATION"), std::string::npos);
  EXPECT_EQ(result.screen->text(12, 1, 47), "Installation complete. Type QNOTE <─┘ to start.");
}

// "marker NAME required": where the marker is missing the installer
// refuses, in one line naming it, touching nothing and keeping itself; where
// it is there the release goes over the installation as usual. --list says
// so, and a word after the marker other than required is refused.
TEST_F(ProductTest, AReleaseThatNeedsAnExistingInstallation) {
  source("X", "x\n");
  const std::string manifest = "marker QNOTE.INI required\nreplace\nfile NEW.TXT X\n";
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "not installed");
    ScratchDirectory product;
    target_ = product.path();
    write_file(at("OTHER.TXT"), "other\n");
    if (installed) {
      write_file(at("QNOTE.INI"), "here\n");
    }
    const auto before = snapshot_tree(target_);
    RunResult result = install(manifest);
    if (installed) {
      expect_completed(result);
      EXPECT_EQ(read_file(at("NEW.TXT")), "x\n");
      continue;
    }
    EXPECT_EQ(result.exit_status, EXIT_NOT_INSTALLED) << result.output;
    EXPECT_NE(result.output.find("INSTALL.EXE: this release installs over an existing "
                                 "installation, and its marker QNOTE.INI is not here; nothing was "
                                 "changed: run it in the directory where the product is installed"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("\x1b[2J"), std::string::npos) << "the screen is not drawn";
    auto after = snapshot_tree(target_);
    after.erase("INSTALL.EXE");
    auto expected = before;
    EXPECT_EQ(after, expected) << "nothing touched";
    EXPECT_TRUE(file_exists(at("INSTALL.EXE"))) << "kept";
  }
  std::string installer = pack_installer(package_.path(), manifest, "NEEDS.EXE");
  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", installer});
  EXPECT_FALSE(listing_row(listed.out, "marker", "required").empty()) << listed.out;
  EXPECT_NE(listed.out.find("marker     QNOTE.INI\n           the release installs only where "
                            "the marker is\n"),
            std::string::npos)
      << listed.out;
  write_file(package_ / "bad.manifest", "marker QNOTE.INI requried\n");
  CommandResult refused =
      run_command({MKINSTALLER_PATH, package_ / "bad.manifest", package_ / "BAD.EXE"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("bad.manifest:1: unexpected \"requried\" after marker"),
            std::string::npos)
      << refused.err;
}

// "execute COMMAND before" is a check: it runs before anything is touched,
// wherever it stands in the script, and one that fails ends the run with
// nothing changed, status 5, the command's last lines on the screen and
// the installer kept; --list marks it.
TEST_F(ProductTest, AChecksRunsBeforeAnythingIsTouched) {
  source("A.TXT", "a\n");
  RunResult passed = install(
      "file A.TXT\nexecute \"test ! -e A.TXT\" before\nexecute \"test -e A.TXT\" required\n");
  expect_completed(passed);
  EXPECT_EQ(read_file(at("A.TXT")), "a\n");

  ScratchDirectory product;
  target_ = product.path();
  write_file(at("OTHER.TXT"), "other\n");
  const auto before = snapshot_tree(target_);
  const std::string failing =
      "directory SUB\nfile A.TXT\nexecute \"echo not this machine; exit 3\" before\n"
      "execute \"echo ran > RAN\"\nexecute \"echo > SECOND\" before\n";
  RunResult stopped = install(failing);
  EXPECT_EQ(stopped.exit_status, EXIT_CHECK_FAILED) << stopped.output;
  EXPECT_NE(stopped.output.find("Installation stopped before it changed anything: 1 required "
                                "command failed."),
            std::string::npos)
      << stopped.output;
  EXPECT_NE(stopped.output.find("not this machine"), std::string::npos) << stopped.output;
  EXPECT_NE(stopped.output.find("exited with status 3"), std::string::npos) << stopped.output;
  auto after = snapshot_tree(target_);
  after.erase("INSTALL.EXE");
  EXPECT_EQ(after, before) << "nothing touched";
  EXPECT_TRUE(file_exists(at("INSTALL.EXE"))) << "kept";

  std::string installer = pack_installer(package_.path(), failing, "CHECKS.EXE");
  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", installer});
  EXPECT_NE(listed.out.find("  required before"), std::string::npos) << listed.out;
}

// The marker alone decides whether an installation exists: with the marker
// present a preserve section is passed over, with CONFIG.DAT present and
// the marker absent it is not.
TEST_F(ProductTest, ItsMarkerDecidesAnExistingInstallation) {
  source("X", "x\n");
  const std::string manifest = "marker QNOTE.INI\npreserve\nfile KEPT.TXT X\n";
  struct Case {
    const char* present;
    bool existing;
  };
  const Case cases[] = {{"QNOTE.INI", true}, {"CONFIG.DAT", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present);
    ScratchDirectory product;
    target_ = product.path();
    write_file(at(c.present), "here\n");
    RunResult result = install(manifest);
    expect_completed(result);
    EXPECT_EQ(file_exists(at("KEPT.TXT")), !c.existing);
  }
}

// mode= gives the installed file its permission bits, less the umask, in
// an install over an old file, a fresh install and an extraction alike;
// without it the usual modes hold.
TEST_F(ProductTest, FileModesAsTheManifestGivesThem) {
  source("X", "x\n");
  const std::string manifest =
      "file TOOL mode=0750\nfile NOTES.TXT X mode=0640\nfile PLAIN.TXT X\nfile RUN.BAT X\n";
  source("TOOL", "#!/bin/sh\n");
  write_file(at("TOOL"), "old\n");
  chmod(at("TOOL").c_str(), 0644);
  RunResult result = install(manifest);
  expect_completed(result);
  std::string extracted = parent_ / "extracted";
  std::string installer = pack_installer(package_.path(), manifest);
  CommandResult extract = run_command({MKINSTALLER_PATH, "--extract", installer, extracted});
  ASSERT_EQ(extract.status, 0) << extract.err;
  for (const std::string& directory : {target_, extracted}) {
    SCOPED_TRACE(directory);
    auto mode = [&](const char* name) {
      return file_status(directory + "/" + name).st_mode & 07777;
    };
    EXPECT_EQ(mode("TOOL"), 0750u);
    EXPECT_EQ(mode("NOTES.TXT"), 0640u);
    EXPECT_EQ(mode("PLAIN.TXT"), 0644u);
    EXPECT_EQ(mode("RUN.BAT"), 0755u);
  }
}

// A tree packed from the manifest --scan prints installs into an equal
// tree: the same files, contents and modes; a symbolic link is left out
// with a warning, and a name too long for the format fails the scan.
TEST_F(ProductTest, PackedFromItsTree) {
  std::string tree = package_ / "tree";
  fs::create_directories(tree + "/DOC/DEEP");
  write_file(tree + "/README.TXT", "read me\n");
  write_file(tree + "/qnote", "#!/bin/sh\necho quill\n");
  chmod((tree + "/qnote").c_str(), 0755);
  write_file(tree + "/DOC/GUIDE.TXT", "a guide\n");
  write_file(tree + "/DOC/DEEP/NOTE.TXT", "deep\n");
  fs::create_symlink("README.TXT", tree + "/LATEST");

  CommandResult scanned = run_command({MKINSTALLER_PATH, "--scan", "tree"}, package_.path());
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_NE(scanned.out.find("link LATEST README.TXT mtime="), std::string::npos) << scanned.out;
  EXPECT_NE(scanned.out.find("directory DOC/DEEP mode=0755 mtime="), std::string::npos)
      << scanned.out;
  EXPECT_NE(scanned.out.find("file qnote tree/qnote mode=0755\n"), std::string::npos)
      << scanned.out;
  // The product's texts to fill in, from the directory's name and its first
  // file: so the packer has nothing to warn of, even under --strict.
  for (const char* line : {"\nbanner     \"  tree\"\n", "\nstart      tree\n",
                           "\nmarker     README.TXT\n", "\ncopyright  \"  Copyright (C) "}) {
    EXPECT_NE(scanned.out.find(line), std::string::npos) << line << scanned.out;
  }
  write_file(package_ / "scanned.manifest", scanned.out);
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--strict", "scanned.manifest", "QNOTE.EXE"}, package_.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  RunResult result = run_installer(package_ / "QNOTE.EXE", target_);
  expect_completed(result);
  EXPECT_EQ(result.screen->text(12, 1, 46), "Installation complete. Type tree <─┘ to start.");
  auto contents = [](const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& [path, state] : snapshot_tree(root)) {
      std::string full = root + "/" + path;
      files[path] = fs::is_directory(full)
                        ? "dir"
                        : read_file(full) + " " + state.substr(state.rfind(' ') + 1);
    }
    return files;
  };
  EXPECT_EQ(contents(target_), contents(tree));
  EXPECT_EQ(fs::read_symlink(target_ + "/LATEST"), "README.TXT");
}

// A scanned tree comes back with every file's, link's and directory's
// modification time to the nanosecond, whatever the time zone where it is
// installed, and with its directories' modes: a private, a setgid and a
// read-only one (given once its files are in, so that an installer
// without root still writes them), made inside one another so that each
// child made moves its parent's time until the end.
TEST_F(ProductTest, AScannedTreeComesBackWithItsTimesAndDirectoryModes) {
  std::string tree = package_ / "tree";
  const char* const directories[] = {"private", "shared", "shared/sub", "read-only",
                                     "a",       "a/b",    "a/b/c"};
  const mode_t modes[] = {0700, 02775, 0755, 0555, 0750, 0711, 01775};
  for (const char* directory : directories) {
    fs::create_directories(tree + "/" + directory);
  }
  const char* const files[] = {"README",          "private/key", "shared/sub/data",
                               "read-only/fixed", "a/b/c/deep",  "a/old"};
  for (const char* file : files) {
    write_file(tree + "/" + file, std::string(file) + "\n");
  }
  fs::create_symlink("b/c/deep", tree + "/a/deep-link");
  // Odd seconds and nanoseconds, one before 1970; parents last, as they
  // would move when their children were made.
  auto set_time = [&](const std::string& path, time_t seconds, long nanoseconds) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/" + path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path;
  };
  long n = 1;
  for (const char* file : files) {
    set_time(file, 1700000001 + 2 * n, 123456789 * n % 1000000000);
    n++;
  }
  set_time("a/old", -86399, 500000000);
  set_time("a/deep-link", 1600000003, 7);
  for (int i = 6; i >= 0; i--) {
    set_time(directories[i], 1500000001 + i, 999999999 - i);
    ASSERT_EQ(chmod((tree + "/" + directories[i]).c_str(), modes[i]), 0);
  }

  CommandResult scanned = run_command({MKINSTALLER_PATH, "--scan", "tree"}, package_.path());
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_NE(scanned.out.find("directory shared mode=2775 mtime=1500000002.999999998\n"),
            std::string::npos)
      << scanned.out;
  write_file(package_ / "tree.manifest", scanned.out);
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "tree.manifest", "TREE.EXE"}, package_.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", "TREE.EXE"}, package_.path());
  std::vector<std::string> shared = listing_row(listed.out, "directory", "shared");
  ASSERT_FALSE(shared.empty()) << listed.out;
  EXPECT_EQ(shared[5], "2017-07-14 02:40:02Z") << "in UTC";
  EXPECT_EQ(shared[6], "mode=2775");

  std::string installer = target_ + "/INSTALL.EXE";
  fs::copy_file(package_ / "TREE.EXE", installer);
  chmod(installer.c_str(), 0755);
  RunOptions options;
  run_unprivileged(installer, &options);
  options.set_environment = {{"TZ", "Asia/Tokyo"}};
  mode_t umask_before = umask(002);
  RunResult result = run_in_terminal(options);
  umask(umask_before);
  expect_completed(result);
  auto status_of = [](const std::string& path) {
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
  };
  for (const auto& [path, state] : snapshot_tree(tree)) {
    SCOPED_TRACE(path);
    struct stat source = status_of(tree + "/" + path);
    struct stat installed = status_of(target_ + "/" + path);
    EXPECT_EQ(installed.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(installed.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
    EXPECT_EQ(installed.st_mode, source.st_mode);
  }
  chmod((target_ + "/read-only").c_str(), 0755);
  chmod((tree + "/read-only").c_str(), 0755);
}

// A manifest scanned into a file with --output finds its sources from
// where it is saved, as the packer reads them, wherever that is.
TEST_F(ProductTest, AScannedManifestPacksFromWhereItIsSaved) {
  std::string tree = package_ / "dist";
  fs::create_directories(tree + "/doc");
  write_file(tree + "/A.TXT", "a\n");
  write_file(tree + "/doc/guide.txt", "guide\n");
  fs::create_directories(package_ / "packaging");
  CommandResult scanned = run_command(
      {MKINSTALLER_PATH, "--scan", "dist", "--output", "packaging/x.manifest"}, package_.path());
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_EQ(scanned.out, "");
  EXPECT_NE(read_file(package_ / "packaging/x.manifest").find("file A.TXT ../dist/A.TXT"),
            std::string::npos)
      << read_file(package_ / "packaging/x.manifest");
  ScratchDirectory elsewhere;
  CommandResult packed = run_command(
      {MKINSTALLER_PATH, package_ / "packaging/x.manifest", elsewhere / "X.EXE"}, elsewhere.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  RunResult result = run_installer(elsewhere / "X.EXE", target_);
  expect_completed(result);
  EXPECT_EQ(read_file(at("doc/guide.txt")), "guide\n");

  CommandResult misplaced =
      run_command({MKINSTALLER_PATH, "-o", "x.manifest", "m", "OUT.EXE"}, package_.path());
  EXPECT_EQ(misplaced.status, 2);
  EXPECT_NE(misplaced.err.find("--output goes with --scan"), std::string::npos) << misplaced.err;
}

// What a scan cannot read fails it, with nothing printed: a subdirectory
// that cannot be read.
TEST_F(ProductTest, WhatAScanCannotCarryFailsIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& tree)> plant;
    const char* named;
  };
  const Case cases[] = {
      {"a subdirectory that cannot be read",
       [](const std::string& tree) {
         fs::create_directory(tree + "/SUB");
         write_file(tree + "/SUB/IN.TXT", "in\n");
         chmod((tree + "/SUB").c_str(), 0);
       },
       "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    chmod(scratch.path().c_str(), 0755);
    std::string tree = scratch / "tree";
    fs::create_directory(tree);
    write_file(tree + "/README.TXT", "read me\n");
    c.plant(tree);
    // As root every directory can be read: the scan runs as nobody, from
    // a copy of the packer that nobody can reach.
    std::string packer = scratch / "mkinstaller";
    fs::copy_file(MKINSTALLER_PATH, packer);
    std::vector<std::string> command = {packer, "--scan", tree};
    if (geteuid() == 0) {
      command.insert(command.begin(),
                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    CommandResult scanned = run_command(command);
    chmod((tree + "/SUB").c_str(), 0755);
    EXPECT_EQ(scanned.status, 1) << scanned.err;
    EXPECT_EQ(scanned.out, "");
    EXPECT_NE(scanned.err.find(c.named), std::string::npos) << scanned.err;
  }
}

// The scan names its sources by their paths alone: run from a directory
// it cannot even read (a clone under root's home, as nobody), it scans a
// tree it can read as anywhere else.
TEST_F(ProductTest, AScanRunsFromADirectoryItCannotRead) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run as nobody from a directory nobody can enter";
  }
  ScratchDirectory scratch;
  chmod(scratch.path().c_str(), 0755);
  std::string tree = scratch / "tree";
  fs::create_directories(tree + "/SUB");
  write_file(tree + "/README.TXT", "read me\n");
  write_file(tree + "/SUB/IN.TXT", "in\n");
  std::string packer = scratch / "mkinstaller";
  fs::copy_file(MKINSTALLER_PATH, packer);
  ScratchDirectory closed;
  chmod(closed.path().c_str(), 0700);
  CommandResult scanned =
      run_command({"/usr/bin/env", "-C", closed.path(), "/usr/bin/setpriv", "--reuid=65534",
                   "--regid=65534", "--clear-groups", packer, "--scan", tree});
  EXPECT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_NE(scanned.out.find("directory SUB mode=0755 mtime="), std::string::npos) << scanned.out;
  EXPECT_NE(scanned.out.find("\nfile IN.TXT "), std::string::npos) << scanned.out;
  EXPECT_NE(scanned.out.find("tree/SUB/IN.TXT mode=0644\n"), std::string::npos) << scanned.out;
}

// A subdirectory swapped for a link to outside the tree while the scan
// reads it is never followed: the scan lists the directory, the link, or
// refuses, and never a file from outside. A race, tried a few hundred
// times against a thread that swaps the two.
TEST_F(ProductTest, AScanNeverFollowsADirectorySwappedForALink) {
  std::string tree = package_ / "tree";
  fs::create_directories(tree + "/sub");
  fs::create_directories(package_ / "outside/secret");
  write_file(package_ / "outside/secret/id_rsa", "key\n");
  write_file(tree + "/sub/ok.txt", "ok\n");
  fs::create_directory_symlink(package_ / "outside/secret", tree + "/link");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    std::string sub = tree + "/sub";
    std::string link = tree + "/link";
    while (!done) {
      // The directory and the link trade names at once.
      renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  int outside = 0;
  for (int i = 0; i < 400; i++) {
    CommandResult scanned = run_command({MKINSTALLER_PATH, "--scan", tree});
    outside += scanned.out.find("id_rsa") != std::string::npos;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(outside, 0) << "scans that listed a file from outside the tree";
}

// A file marked keep (a configuration a user may have changed) is installed
// where nothing stands at its name and never over what stands there, be
// it a file, an empty one or a link, in replace mode as in preserve mode;
// compressed as stored. The listing says keep.
TEST_F(ProductTest, AFileToKeepIsInstalledOnlyWhereNothingStands) {
  source("conf", "packed settings\n");
  const std::string manifest =
      "file HERE.CFG conf keep\nfile EMPTY.CFG conf keep\nfile LINK.CFG conf keep\n"
      "file NEW.CFG conf keep\npreserve\nfile LATER.CFG conf keep store\n";
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "stored");
    ScratchDirectory product;
    target_ = product.path();
    write_file(at("HERE.CFG"), "the user's own\n");
    write_file(at("EMPTY.CFG"), "");
    fs::create_symlink("HERE.CFG", at("LINK.CFG"));
    write_file(package_ / "m", manifest);
    std::vector<std::string> pack = {MKINSTALLER_PATH, package_ / "m", package_ / "K.EXE"};
    if (compressed) {
      pack.insert(pack.begin() + 1, "--compress=1");
    }
    CommandResult packed = run_command(pack);
    ASSERT_EQ(packed.status, 0) << packed.err;
    CommandResult listed = run_command({MKINSTALLER_PATH, "--list", package_ / "K.EXE"});
    EXPECT_NE(listed.out.find("  keep"), std::string::npos) << listed.out;
    RunResult result = run_installer(package_ / "K.EXE", target_);
    expect_completed(result);
    EXPECT_EQ(read_file(at("HERE.CFG")), "the user's own\n");
    EXPECT_EQ(read_file(at("EMPTY.CFG")), "");
    EXPECT_TRUE(fs::is_symlink(at("LINK.CFG")));
    EXPECT_EQ(read_file(at("NEW.CFG")), "packed settings\n");
    EXPECT_EQ(read_file(at("LATER.CFG")), "packed settings\n");
  }
}

// The scan's copyright line takes its year from SOURCE_DATE_EPOCH where
// that is set, so that a scan in a reproducible build writes the same
// manifest whenever it runs.
TEST_F(ProductTest, AScanTakesItsYearFromSourceDateEpoch) {
  std::string tree = package_ / "tree";
  fs::create_directories(tree);
  write_file(tree + "/A.TXT", "a\n");
  CommandResult scanned = run_command(
      {"/usr/bin/env", "SOURCE_DATE_EPOCH=946684800", MKINSTALLER_PATH, "--scan", tree});
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_NE(scanned.out.find("copyright  \"  Copyright (C) 2000\"\n"), std::string::npos)
      << scanned.out;
}

// In a script of Linux names the marker is a Linux name, a path of up to
// 255 bytes, and the installer looks for it as one; the scan writes
// "names exact" first, so that its marker is one too.
TEST_F(ProductTest, AMarkerOfLinuxNames) {
  source("os.py", "import sys\n");
  const std::string manifest =
      "names exact\nmarker python3.11/os.py required\nfile python3.11/os.py os.py\n";
  std::string installer = pack_installer(package_.path(), manifest);
  RunResult refused = run_installer(installer, target_);
  EXPECT_EQ(refused.exit_status, EXIT_NOT_INSTALLED) << refused.output;
  EXPECT_NE(refused.output.find("its marker python3.11/os.py is not here"), std::string::npos)
      << refused.output;
  fs::create_directories(at("python3.11"));
  write_file(at("python3.11/os.py"), "old\n");
  RunResult installed = run_installer(installer, target_);
  expect_completed(installed);
  EXPECT_EQ(read_file(at("python3.11/os.py")), "import sys\n");

  write_file(package_ / "m", "marker python3.11/os.py\n");
  CommandResult dos = run_command({MKINSTALLER_PATH, package_ / "m", package_ / "D.EXE"});
  EXPECT_EQ(dos.status, 1) << "without names exact a marker is a DOS name";

  std::string tree = package_ / "tree";
  fs::create_directories(tree);
  write_file(tree + "/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-long-name.cfg", "x\n");
  CommandResult scanned = run_command({MKINSTALLER_PATH, "--scan", tree});
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  std::size_t marker = scanned.out.find("\nmarker ");
  ASSERT_NE(marker, std::string::npos) << scanned.out;
  EXPECT_LT(scanned.out.find("names exact\n"), marker);
  marker += 1;
  std::string marker_line = scanned.out.substr(marker, scanned.out.find('\n', marker) - marker);
  EXPECT_NE(marker_line.find("-long-name.cfg"), std::string::npos) << scanned.out;
}

// What the scan writes, its own packer packs: a marker only where the
// first file of the top is a name a marker takes (else the usual
// CONFIG.DAT), and a file modified before 1980, which a DOS stamp cannot
// hold, installed with its own time, carried exactly (only an older
// installer would stamp it 1980-01-01: nothing to warn of).
TEST_F(ProductTest, AScannedTreePacksWhateverItsNamesAndDates) {
  std::string tree = package_ / "tree";
  fs::create_directories(tree);
  write_file(tree + "/\x01ctl", "control\n");
  write_file(tree + "/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "nihongo\n");
  write_file(tree + "/old.txt", "old\n");
  struct timespec times[2] = {{0, UTIME_OMIT}, {86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/old.txt").c_str(), times, 0), 0);
  CommandResult scanned =
      run_command({MKINSTALLER_PATH, "--scan", "tree", "--output", "x.manifest"}, package_.path());
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  std::string manifest = read_file(package_ / "x.manifest");
  EXPECT_NE(manifest.find("marker     old.txt\n"), std::string::npos) << manifest;
  CommandResult packed = run_command({MKINSTALLER_PATH, "x.manifest", "X.EXE"}, package_.path());
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err.find("old.txt"), std::string::npos) << packed.err;
  RunResult result = run_installer(package_ / "X.EXE", target_);
  expect_completed(result);
  EXPECT_EQ(file_status(at("old.txt")).st_mtim.tv_sec, 86400);
}

// Every name a scan writes is quoted where it must be: a directory whose
// name would end the header comment and start records of its own makes
// none, and a name with control bytes is written escaped.
TEST_F(ProductTest, AScanQuotesEveryNameItWrites) {
  std::string tree = package_ / "rel\nexecute \"rm -rf *\"\nfile KEY.TXT key.txt\n#";
  fs::create_directory(tree);
  write_file(tree + "/README.TXT", "read me\n");
  fs::create_symlink("README.TXT", tree + "/\x1b]0;PWN\a");
  CommandResult scanned = run_command({MKINSTALLER_PATH, "--scan", tree});
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  std::istringstream lines(scanned.out);
  std::vector<std::string> records;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '#') {
      records.push_back(line.substr(0, line.find(' ')));
    }
  }
  // The product's texts, made from the directory's name, hold no record
  // either.
  EXPECT_EQ(records, (std::vector<std::string>{"names", "banner", "copyright", "start", "marker",
                                               "replace", "directory", "link", "file"}))
      << scanned.out;
  EXPECT_EQ(scanned.out.find('\x1b'), std::string::npos) << scanned.out;
  EXPECT_NE(scanned.out.find("link \"\\x1B]0;PWN\\x07\" README.TXT"), std::string::npos)
      << scanned.out;
}

// A command marked required that fails ends the run incomplete (the walk
// goes on first), named with how it ended; one that succeeds changes
// nothing; a plain command that fails keeps today's ending, and is named
// on standard error.
TEST_F(ProductTest, CommandsThatMustSucceed) {
  source("FAIL.BAT", "exit 3\n");
  source("GONE.BAT", "exit 127\n");
  source("X", "x\n");
  struct Case {
    const char* manifest;
    int status;
    const char* named;
    const char* interpreter = nullptr;  // COMSPEC, when set
  };
  const Case cases[] = {
      {"file FAIL.BAT FAIL.BAT\nexecute FAIL required\nfile AFTER.TXT X\n", EXIT_INCOMPLETE,
       "the required command FAIL exited with status 3"},
      {"execute NOWHERE required\nfile AFTER.TXT X\n", EXIT_INCOMPLETE,
       "the required command NOWHERE was not found"},
      {"execute true required\nfile AFTER.TXT X\n", EXIT_COMPLETE, ""},
      {"file FAIL.BAT FAIL.BAT\nexecute FAIL\nfile AFTER.TXT X\n", EXIT_COMPLETE,
       "FAIL: exited with status 3"},
      // 127 from a program that was there to run is its own status, not
      // "not found": one found here, in PATH, by its path, or the shell's
      // own exit.
      {"file GONE.BAT GONE.BAT\nexecute GONE required\nfile AFTER.TXT X\n", EXIT_INCOMPLETE,
       "the required command GONE exited with status 127"},
      {"execute \"sh -c 'exit 127'\" required\nfile AFTER.TXT X\n", EXIT_INCOMPLETE,
       "exited with status 127"},
      {"execute \"exit 127\" required\nfile AFTER.TXT X\n", EXIT_INCOMPLETE,
       "the required command \"exit 127\" exited with status 127"},
      {"execute \"./nowhere/setup --all\" required\nfile AFTER.TXT X\n", EXIT_INCOMPLETE,
       "was not found (status 127)"},
      // An interpreter that cannot be executed: nothing was started.
      {"execute true required\nfile AFTER.TXT X\n", EXIT_INCOMPLETE,
       "the required command true could not be started: No such file or directory",
       "/nonexistent/COMMAND.COM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    ScratchDirectory product;
    target_ = product.path();
    RunOptions options;
    if (c.interpreter != nullptr) {
      options.set_environment = {{"COMSPEC", c.interpreter}};
    }
    RunResult result = install(c.manifest, options);
    EXPECT_EQ(result.exit_status, c.status) << result.output;
    EXPECT_TRUE(file_exists(at("AFTER.TXT"))) << "the walk goes on";
    EXPECT_EQ(file_exists(at("INSTALL.EXE")), c.status != EXIT_COMPLETE);
    EXPECT_NE(result.output.find(c.named), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(c.status == EXIT_COMPLETE
                                     ? "Installation complete"
                                     : "Installation incomplete: 1 required command failed."),
              std::string::npos)
        << result.output;
  }
}

}  // namespace
