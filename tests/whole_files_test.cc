// Every file lands whole, inside the directory, or not at all: the
// installer killed at random moments, links that lead out of the product
// directory, FIFOs where files are expected, and the installer's own name
// inside its package.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

class WholeFilesTest : public InstallerFixture {
 protected:
  // The outside directory beside the product, which no install may touch.
  std::string outside(const std::string& name) const { return parent_ / ("outside/" + name); }

  // Packs the manifest and runs it in the product directory under name.
  RunResult install_as(const std::string& manifest, const std::string& name) {
    fs::copy_file(pack_installer(package_.path(), manifest), at(name));
    RunOptions options;
    options.directory = target_;
    options.argv = {at(name)};
    return run_in_terminal(options);
  }
};

// Killed with SIGKILL anywhere in a run that replaces large and small files
// and places a new one in preserve mode, every target holds its whole old
// or its whole new contents, and the installer left behind finishes the job.
TEST_F(WholeFilesTest, KilledAnywhereEachTargetIsWhollyOldOrNew) {
  const std::string new_big(24 << 20, 'N');
  source("BIG", new_big);
  source("SMALL", "new small\n");
  source("FRESH", "fresh\n");
  const std::string manifest =
      "file BIG1.DAT BIG\nfile SMALL.TXT SMALL\nfile BIG2.DAT BIG\n"
      "preserve\nfile FRESH.TXT FRESH\n";
  std::string installer = pack_installer(package_.path(), manifest);
  std::mt19937 random(20261223);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDirectory product;
    target_ = product.path();
    write_file(at("BIG1.DAT"), "old big 1\n");
    write_file(at("BIG2.DAT"), "old big 2\n");
    write_file(at("SMALL.TXT"), "old small\n");
    const int kill_after_cells = 1 + static_cast<int>(random() % 70);
    RunOptions options;
    options.on_output = kill_at_bar_cells(kill_after_cells);
    RunResult killed = run_installer(installer, target_, options);
    auto wholly = [&](const std::string& name, const std::string& old_contents,
                      const std::string& new_contents) {
      std::string now = read_file(at(name));
      EXPECT_TRUE(now == old_contents || now == new_contents)
          << name << ": " << now.size() << " bytes";
    };
    wholly("BIG1.DAT", "old big 1\n", new_big);
    wholly("BIG2.DAT", "old big 2\n", new_big);
    wholly("SMALL.TXT", "old small\n", "new small\n");
    EXPECT_TRUE(!file_exists(at("FRESH.TXT")) || read_file(at("FRESH.TXT")) == "fresh\n");
    // Killed after it had deleted itself at the end, it has nothing left
    // to do; otherwise the installer left behind finishes the job.
    if (killed.signal == SIGKILL && file_exists(at("INSTALL.EXE"))) {
      // Nothing can remove a new file that SIGKILL caught between linking
      // it under a name of its own and renaming it over its target: such a
      // name holds a whole new file, and the run left behind removes it.
      const std::set<std::string> targets = {"BIG1.DAT", "BIG2.DAT", "SMALL.TXT", "FRESH.TXT",
                                             "INSTALL.EXE"};
      for (const auto& [path, state] : snapshot_tree(target_)) {
        if (targets.count(path) == 0) {
          EXPECT_EQ(path.rfind(".installing-", 0), 0u) << path;
          std::string contents = read_file(at(path));
          EXPECT_TRUE(contents == new_big || contents == "new small\n") << path;
        }
      }
      RunOptions again;
      again.directory = target_;
      again.argv = {at("INSTALL.EXE")};
      RunResult finished = run_in_terminal(again);
      EXPECT_EQ(finished.exit_status, 0);
    }
    EXPECT_EQ(snapshot_tree(target_).size(), 4u) << "no new file is left under a name of its own";
    EXPECT_EQ(read_file(at("BIG1.DAT")), new_big);
    EXPECT_EQ(read_file(at("BIG2.DAT")), new_big);
    EXPECT_EQ(read_file(at("SMALL.TXT")), "new small\n");
    EXPECT_EQ(read_file(at("FRESH.TXT")), "fresh\n");
    EXPECT_FALSE(file_exists(at("INSTALL.EXE")));
  }
}

// Links planted in the product directory never lead the installer out of
// it: nothing outside changes, whatever record goes through them.
TEST_F(WholeFilesTest, LinksThatLeadOutsideAreNeverFollowed) {
  struct Case {
    const char* what;
    // Plants the links, given the product and the outside directory.
    std::function<void(const std::string&, const std::string&)> plant;
    const char* manifest;
    // What the product directory must then hold, where that is said.
    std::function<void()> inside = nullptr;
  };
  const Case cases[] = {
      {"a symlinked file pointing out",
       [](const std::string& in, const std::string&) {
         fs::create_symlink("../outside/x", in + "/LANGCOMP.EXE");
       },
       "file LANGCOMP.EXE NEW\nstamp LANGCOMP.EXE at=\"1994-01-27 02:35:00\"\n"},
      {"a dangling symlink pointing out",
       [](const std::string& in, const std::string&) {
         fs::create_symlink("../outside/missing", in + "/NEW.TXT");
       },
       "stamp NEW.TXT at=\"1994-01-27 02:35:00\"\nfile NEW.TXT NEW\n"},
      {"a symlinked directory",
       [](const std::string& in, const std::string&) {
         fs::create_directory_symlink("../outside/d", in + "/MISC");
       },
       "directory MISC\nfile IN.TXT NEW\nstamp D.TXT at=\"1994-01-27 02:35:00\"\n"
       "directory MISC\\SUB\ndirectory .\ndelete MISC\\D.TXT\n"},
      {"a hard link to an outside file",
       [](const std::string& in, const std::string& out) {
         fs::create_hard_link(out + "/x", in + "/HARD.TXT");
       },
       "file HARD.TXT NEW\n"},
      // The file inside becomes one of its own, with the stamp.
      {"a hard link to an outside file, stamped",
       [](const std::string& in, const std::string& out) {
         fs::create_hard_link(out + "/x", in + "/HARD.TXT");
       },
       "stamp HARD.TXT at=\"1994-01-27 02:35:00\"\n",
       [this] {
         EXPECT_EQ(read_file(at("HARD.TXT")), "outside x\n");
         EXPECT_EQ(file_status(at("HARD.TXT")).st_mtime, local_time_of(1994, 1, 27, 2, 35, 0));
         EXPECT_EQ(file_status(at("HARD.TXT")).st_nlink, 1u);
       }},
  };
  source("NEW", "new\n");
  for (int openat2_error : {0, ENOSYS}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (openat2_error != 0 ? ", no openat2" : ""));
      target_ = parent_ / "product";
      fs::remove_all(target_);
      fs::create_directory(target_);
      fs::remove_all(parent_ / "outside");
      fs::create_directories(parent_ / "outside/d");
      write_file(outside("x"), "outside x\n");
      write_file(outside("d/D.TXT"), "outside d\n");
      chmod(outside("x").c_str(), 0444);
      c.plant(target_, parent_ / "outside");
      auto before = snapshot_tree(parent_ / "outside");
      RunOptions options;
      options.openat2_error = openat2_error;
      RunResult result = install(c.manifest, options);
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(snapshot_tree(parent_ / "outside"), before);
      EXPECT_EQ(read_file(outside("x")), "outside x\n");
      EXPECT_FALSE(file_exists(outside("missing")));
      if (c.inside) {
        c.inside();
      }
    }
  }
}

// A symlink that stays inside still works: where openat2 is there to tell
// it from one that leads out (the walk without it refuses every link).
TEST_F(WholeFilesTest, ALinkThatStaysInsideStillWorks) {
  if (std::string limit = emulator_limit(NEEDS_OPENAT2); !limit.empty()) {
    GTEST_SKIP() << limit;
  }
  source("NEW", "new\n");
  fs::create_directory(at("REAL"));
  fs::create_directory_symlink("REAL", at("MISC"));
  RunResult result = install("directory MISC\nfile IN.TXT NEW\n");
  expect_completed(result);
  EXPECT_EQ(read_file(at("REAL/IN.TXT")), "new\n");
}

// A FIFO where a target or CONFIG.DAT is expected is never waited on: the
// target is replaced by the file, such a CONFIG.DAT is no installation, and
// a stamp that cannot be set on one is a failure of the run.
TEST_F(WholeFilesTest, FifosAreNeverWaitedOn) {
  source("NEW", "new\n");
  ASSERT_EQ(mkfifo(at("TARGET.DAT").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(at("CONFIG.DAT").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(at("STAMPED.DAT").c_str(), 0644), 0);
  RunOptions options;
  options.timeout_ms = 5000;
  RunResult result = install(
      "preserve\nfile TARGET.DAT NEW\nstamp STAMPED.DAT at=\"1994-01-27 02:35:00\"\n", options);
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
  EXPECT_NE(result.output.find("could not stamp STAMPED.DAT: "), std::string::npos)
      << result.output;
  EXPECT_EQ(read_file(at("TARGET.DAT")), "new\n") << "written: no installation exists";
  EXPECT_TRUE(S_ISFIFO(file_status(at("STAMPED.DAT")).st_mode));
}

// Named like a file of its own package, the installer replaces that file
// like any other and leaves the name alone at the end.
TEST_F(WholeFilesTest, ItsOwnNameInsideThePackage) {
  source("NEW", "the compiler\n");
  RunResult result = install_as("file LANGCOMP.EXE NEW\n", "langcomp.exe");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(at("langcomp.exe")), "the compiler\n");
}

// Packed as SETUP.EXE with "execute SETUP", the command finds the batch file
// and never the installer itself.
TEST_F(WholeFilesTest, CommandNeverRunsTheInstallerItself) {
  source("SETUP.BAT", "echo ran >> RUNS\n");
  RunResult result = install_as("file SETUP.BAT\nexecute SETUP\ndelete SETUP.BAT\n", "SETUP.EXE");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(at("RUNS")), "ran\n");
  EXPECT_FALSE(file_exists(at("SETUP.EXE")));
}

// The bytes of an entry are written in large pieces aligned to the new
// file, whatever the entry's offset in the installer, and every file lands
// whole: empty, within one chunk, across chunks, across the alignment
// boundaries and the one-megabyte batches; also on a kernel without
// openat2 or a file system without O_TMPFILE, where the fallbacks work.
TEST_F(WholeFilesTest, FilesLandWholeWhateverTheirSizeAndTheKernel) {
  const size_t sizes[] = {0,
                          1,
                          12574,
                          12575,
                          65535,
                          65536,
                          65537,
                          (size_t{1} << 18) + 1,
                          1 << 20,
                          (1 << 20) + 12574,
                          (size_t{3} << 20) + 7};
  std::string manifest;
  std::vector<std::string> contents;
  for (size_t i = 0; i < std::size(sizes); i++) {
    std::string data(sizes[i], ' ');
    for (size_t at = 0; at < data.size(); at++) {
      data[at] = static_cast<char>('a' + (at * 7 + i) % 26);
    }
    contents.push_back(data);
    source("F" + std::to_string(i), data);
    manifest += "file F" + std::to_string(i) + ".DAT F" + std::to_string(i) + "\n";
  }
  std::string installer = pack_installer(package_.path(), manifest);
  struct Case {
    const char* what;
    int openat2_error;
    int tmpfile_error;
    int linkat_error;
  };
  const Case cases[] = {
      {"a current kernel", 0, 0, 0},
      {"a kernel before 5.6: no openat2", ENOSYS, 0, 0},
      {"a file system without O_TMPFILE", 0, EOPNOTSUPP, 0},
      {"a kernel before 3.11: neither", ENOSYS, EISDIR, 0},
      {"no /proc and no right to link a file made without a name", 0, 0, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory product;
    target_ = product.path();
    RunOptions options;
    options.openat2_error = c.openat2_error;
    options.tmpfile_error = c.tmpfile_error;
    options.linkat_error = c.linkat_error;
    RunResult result = run_installer(installer, target_, options);
    expect_completed(result);
    for (size_t i = 0; i < std::size(sizes); i++) {
      std::string name = at("F" + std::to_string(i) + ".DAT");
      EXPECT_TRUE(read_file(name) == contents[i]) << name;
    }
    for (const auto& entry : fs::directory_iterator(target_)) {
      EXPECT_EQ(entry.path().filename().string().rfind(".installing-", 0), std::string::npos)
          << "left behind: " << entry.path();
    }
  }
}

// An upgrade run as root keeps who may use a file it replaces: the owner
// and group, an ACL entry and a user attribute of the old file carry over
// to the new one.
TEST_F(WholeFilesTest, ReplacedFilesKeepTheirOwnersAclsAndAttributes) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  source("NEW", "new settings\n");
  write_file(at("BOARD.CFG"), "old settings\n");
  ASSERT_EQ(chown(at("BOARD.CFG").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(at("BOARD.CFG").c_str(), 0660), 0);
  CommandResult acl = run_command({"/usr/bin/setfacl", "-m", "u:daemon:rw", at("BOARD.CFG")});
  CommandResult note =
      run_command({"/usr/bin/setfattr", "-n", "user.note", "-v", "kept", at("BOARD.CFG")});
  if (acl.status != 0 || note.status != 0) {
    GTEST_SKIP() << "no ACLs or user attributes here: " << acl.err << note.err;
  }
  RunResult result = install("file BOARD.CFG NEW\n");
  expect_completed(result);
  EXPECT_EQ(read_file(at("BOARD.CFG")), "new settings\n");
  struct stat status = file_status(at("BOARD.CFG"));
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  CommandResult acl_after = run_command({"/usr/bin/getfacl", "-p", at("BOARD.CFG")});
  EXPECT_NE(acl_after.out.find("user:daemon:rw-"), std::string::npos) << acl_after.out;
  CommandResult note_after =
      run_command({"/usr/bin/getfattr", "--only-values", "-n", "user.note", at("BOARD.CFG")});
  EXPECT_EQ(note_after.out, "kept");
}

// Where O_TMPFILE is refused, a run killed outright leaves its named new
// file behind. The next run removes those of processes that no longer run,
// in each directory it writes into, and leaves a live process's alone.
TEST_F(WholeFilesTest, StaleNewFilesOfDeadRunsAreRemoved) {
  pid_t gone = fork();
  if (gone == 0) {
    _exit(0);
  }
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = ".installing-" + std::to_string(gone) + "-0";
  const std::string live = ".installing-" + std::to_string(getpid()) + "-3";
  source("NEW", "new\n");
  // Written the usual way, where O_TMPFILE is refused, and by the writer
  // threads, where it is not.
  for (int tmpfile_error : {EOPNOTSUPP, 0}) {
    SCOPED_TRACE(tmpfile_error);
    ScratchDirectory product;
    target_ = product.path();
    fs::create_directory(at("MISC"));
    for (const std::string& directory : {std::string("."), std::string("MISC")}) {
      write_file(at(directory + "/" + dead), "half\n");
      write_file(at(directory + "/" + live), "being written\n");
    }
    write_file(at(".installing-x-1"), "not ours\n");
    RunOptions options;
    options.tmpfile_error = tmpfile_error;
    RunResult result = install("file A.TXT NEW\ndirectory MISC\nfile B.TXT NEW\n", options);
    expect_completed(result);
    for (const std::string& directory : {std::string("."), std::string("MISC")}) {
      EXPECT_FALSE(file_exists(at(directory + "/" + dead))) << directory;
      EXPECT_TRUE(file_exists(at(directory + "/" + live))) << directory;
    }
    EXPECT_TRUE(file_exists(at(".installing-x-1")));
  }
}

// Under a limit of open descriptors that one thread works within, the
// writer threads, which hold a directory handle for each file handed over,
// give way to the usual write rather than fail files.
TEST_F(WholeFilesTest, ADescriptorLimitTheUsualWriteWorksWithinHolds) {
  std::string manifest = "directory .\n";
  for (int i = 0; i < 600; i++) {
    std::string name = "F" + std::to_string(i);
    source(name, name + "\n");
    manifest += "file " + name + ".TXT " + name + "\n";
  }
  RunOptions options;
  options.open_files_limit = 24;
  RunResult result = install(manifest, options);
  expect_completed(result);
  for (int i = 0; i < 600; i++) {
    std::string name = "F" + std::to_string(i);
    ASSERT_EQ(read_file(at(name + ".TXT")), name + "\n") << result.output;
  }
}

// New files are written by writer threads while the walk goes on, small
// ones from memory and large ones (past 16 KiB) straight from the
// installer's file; every later record sees them as if each had been
// written at once: a stamp, a command that counts and reads them, a
// delete, of names that may still be in flight.
TEST_F(WholeFilesTest, NewFilesWrittenBesideTheWalk) {
  const size_t sizes[] = {0, 1, 4096, 12574, 12575, 16384, 16385, (size_t{1} << 20) + 7};
  std::string manifest = "directory .\n";
  std::vector<std::string> contents;
  for (size_t i = 0; i < 210; i++) {
    std::string data(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
    if (!data.empty()) {
      data[0] = static_cast<char>('0' + i % 10);
    }
    contents.push_back(data);
    std::string name = "F" + std::to_string(i) + ".DAT";
    source(name, data);
    manifest += "file " + name + " " + name + "\n";
    if (i == 100) {
      manifest += "stamp F50.DAT at=\"1994-01-27 02:35:00\"\n";
      manifest += "file COUNT.BAT COUNT.BAT\nexecute COUNT\ndelete F7.DAT\n";
    }
  }
  source("COUNT.BAT", "ls F*.DAT | wc -l > COUNT.TXT\ncat F99.DAT > COPY.TXT\n");
  RunResult result = install(manifest);
  expect_completed(result);
  for (size_t i = 0; i < contents.size(); i++) {
    std::string name = at("F" + std::to_string(i) + ".DAT");
    if (i == 7) {
      EXPECT_FALSE(file_exists(name)) << "deleted after it was written";
      continue;
    }
    EXPECT_TRUE(read_file(name) == contents[i]) << name;
  }
  EXPECT_EQ(file_status(at("F50.DAT")).st_mtime, local_time_of(1994, 1, 27, 2, 35, 0));
  EXPECT_EQ(read_file(at("COUNT.TXT")), "101\n") << "the command saw every file before it";
  EXPECT_EQ(read_file(at("COPY.TXT")), contents[99]);
}

// The same name given twice while the first is still with the writers, as
// a new name and over an old file, in small and large files: what stands
// is the later record's bytes, as if each record had been carried out at
// once. The hand-over waits for a name in flight; two writers racing for
// one name would leave either.
TEST_F(WholeFilesTest, ANameGivenTwiceInFlightHoldsTheLaterRecordsBytes) {
  std::string manifest;
  for (int i = 0; i < 300; i++) {
    std::string name = "F" + std::to_string(i) + ".DAT";
    size_t size = i % 10 == 9 ? 40000 : 2000;
    source("A" + std::to_string(i), std::string(size, 'a'));
    source("B" + std::to_string(i), std::string(size + 1, 'b'));
    manifest += "file " + name + " A" + std::to_string(i) + "\nfile " + name + " B" +
                std::to_string(i) + "\n";
    if (i % 2 == 0) {
      write_file(at(name), "old\n");
    }
  }
  RunResult result = install(manifest);
  expect_completed(result);
  int earlier = 0;
  for (int i = 0; i < 300; i++) {
    std::string now = read_file(at("F" + std::to_string(i) + ".DAT"));
    earlier += now[0] != 'b';
  }
  EXPECT_EQ(earlier, 0) << "files holding an earlier record's bytes";
}

// A link the script made gives a file two names: "x" and "l/x" through
// "link l .". The later record wins as if each were carried out at once,
// whichever name it uses: a file written under the other name while the
// first is in flight, and a file deleted under it, stay so.
TEST_F(WholeFilesTest, TwoNamesForOneFileThroughALinkTheScriptMade) {
  // The names lead through a link inside, which only openat2 tells from
  // one that leads out.
  if (std::string limit = emulator_limit(NEEDS_OPENAT2); !limit.empty()) {
    GTEST_SKIP() << limit;
  }
  std::string manifest = "names exact\nlink l .\n";
  for (int i = 0; i < 200; i++) {
    std::string n = std::to_string(i);
    source("A" + n, std::string(1000 + i, 'a'));
    source("B" + n, std::string(2000 + i, 'b'));
    manifest += "file x" + n + " A" + n + "\nfile l/x" + n + " B" + n + "\n";
    manifest += "file y" + n + " A" + n + "\ndelete l/y" + n + "\n";
  }
  RunResult result = install(manifest);
  expect_completed(result);
  int earlier = 0;
  int back = 0;
  for (int i = 0; i < 200; i++) {
    std::string n = std::to_string(i);
    earlier += read_file(at("x" + n)) != std::string(2000 + i, 'b');
    back += file_exists(at("y" + n));
  }
  EXPECT_EQ(earlier, 0) << "files holding the earlier record's bytes";
  EXPECT_EQ(back, 0) << "deleted files that came back";
}

// In a directory the run made, new files are handed over without a lookup
// of their names; where a name does stand (a file of this run already in
// place, a link it made, a file one of its commands made), the new file
// still replaces it, as the usual way does.
TEST_F(WholeFilesTest, NamesInADirectoryTheRunMadeNeedNoLookupYetReplaceWhatStands) {
  source("A1", "first\n");
  source("A2", "second\n");
  source("B", "over the link\n");
  source("C", "over the command's\n");
  std::string manifest = "names exact\ndirectory sub\n";
  for (int i = 0; i < 50; i++) {
    manifest += "file f" + std::to_string(i) + " A1\n";
  }
  manifest +=
      "file a A1\nlink l a\nexecute \"echo made > sub/c\"\n"
      "file a A2\nfile l B\nfile c C\n";
  RunResult result = install(manifest);
  expect_completed(result);
  EXPECT_EQ(read_file(at("sub/a")), "second\n");
  EXPECT_FALSE(fs::is_symlink(at("sub/l")));
  EXPECT_EQ(read_file(at("sub/l")), "over the link\n");
  EXPECT_EQ(read_file(at("sub/c")), "over the command's\n");
  EXPECT_EQ(read_file(at("sub/f49")), "first\n");
}

// A name that is absolute is refused wherever it stands, never taken for
// a name inside the destination: a long Linux name, a DOS name with a
// leading backslash, for a file and a stamp (which, refused, makes
// nothing, as a stamp of a missing file is no failure).
TEST_F(WholeFilesTest, AbsoluteNamesAreRefusedNotRebased) {
  source("X", "x\n");
  RunResult result = install(
      "record 0x5441 reserved=0x0100 name=/etc/evil\nrecord file name= data=X length=2\n"
      "record file name=\"\\\\TMP\\\\EVIL\" data=X length=2\n"
      "record stamp name=\"\\\\TMP\\\\STAMP\" time=5216 date=7227\n"
      "file AFTER.TXT X\n");
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE) << result.output;
  // A DOS name is told with '/' as the user sees it on Linux.
  for (const char* name : {"/etc/evil", "/TMP/EVIL"}) {
    EXPECT_NE(result.output.find(std::string(name) + ": the name leads outside the directory"),
              std::string::npos)
        << name << ": " << result.output;
  }
  EXPECT_FALSE(file_exists(at("etc/evil")));
  EXPECT_FALSE(file_exists(at("TMP")));
  EXPECT_EQ(read_file(at("AFTER.TXT")), "x\n");
}

// The writer threads write the new files of a tree of DOS names and of
// one of Linux names alike, small and large: under strace, the link that
// puts each in place comes from a thread other than the installer's main
// one.
TEST_F(WholeFilesTest, WriterThreadsTakeNewFilesOfEitherNameStyle) {
  source("SMALL", "small\n");
  source("LARGE", std::string(100000, 'x'));
  for (bool linux_names : {false, true}) {
    SCOPED_TRACE(linux_names ? "Linux names" : "DOS names");
    ScratchDirectory product;
    target_ = product.path();
    std::string manifest = linux_names ? "names exact\ndirectory sub\n" : "directory SUB\n";
    std::vector<std::string> names;
    for (int i = 0; i < 12; i++) {
      names.push_back((linux_names ? "file-" : "F") + std::to_string(i) +
                      (linux_names ? ".txt" : ".TXT"));
      manifest += "file " + names.back() + (i % 4 == 3 ? " LARGE\n" : " SMALL\n");
    }
    std::string installer = place_installer(manifest, 0755);
    std::string trace = parent_ / "linkat.trace";
    RunOptions options;
    options.directory = target_;
    options.argv = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=linkat", "-o", trace, installer};
    // LeakSanitizer cannot work under strace (a sanitized build's stub).
    const char* sanitizer = getenv("ASAN_OPTIONS");
    std::string kept =
        sanitizer != nullptr && sanitizer[0] != '\0' ? std::string(sanitizer) + ":" : "";
    options.set_environment = {{"ASAN_OPTIONS", kept + "detect_leaks=0"}};
    RunResult result = run_without_terminal(options);
    ASSERT_EQ(result.exit_status, 0) << result.output;
    std::string calls = read_file(trace);
    std::string main_thread = calls.substr(0, calls.find(' '));
    for (const std::string& name : names) {
      size_t call = calls.find("\"" + name + "\"");
      ASSERT_NE(call, std::string::npos) << name << " was not linked in place:\n" << calls;
      size_t line = calls.rfind('\n', call);
      std::string thread = calls.substr(line == std::string::npos ? 0 : line + 1,
                                        calls.find(' ', line + 1) - line - 1);
      EXPECT_NE(thread, main_thread) << name << " was written on the main thread";
    }
  }
}

// Killed with SIGKILL anywhere among small new files: each name that
// exists holds its whole contents, no new file is left under another name,
// and the installer left behind finishes the job.
TEST_F(WholeFilesTest, KilledAmongNewFilesLargeAndSmallNoneIsPartial) {
  // Small files, and every hundredth one large (2 MiB and some), written
  // side by side by the writer threads.
  auto size_of = [](const std::string& name) {
    int i = std::stoi(name.substr(1));
    return name[0] == 'L' ? (size_t{2} << 20) + static_cast<size_t>(i)
                          : static_cast<size_t>(4000 + i % 3000);
  };
  std::string manifest;
  int files = 0;
  for (int i = 0; i < 1500; i++) {
    std::string name = (i % 100 == 50 ? "L" : "S") + std::to_string(i);
    source(name, std::string(size_of(name), static_cast<char>('a' + i % 26)));
    manifest += "file " + name + ".DAT " + name + "\n";
    files++;
  }
  std::string installer = pack_installer(package_.path(), manifest);
  std::mt19937 random(20261224);
  // Late in the run the bar may pass from a cell to the end at once: a
  // round may then end before the kill, but not every round.
  int kills = 0;
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDirectory product;
    target_ = product.path();
    const int kill_after_cells = 1 + static_cast<int>(random() % 70);
    RunOptions options;
    options.on_output = kill_at_bar_cells(kill_after_cells);
    RunResult killed = run_installer(installer, target_, options);
    kills += killed.signal == SIGKILL;
    for (const auto& entry : fs::directory_iterator(target_)) {
      std::string name = entry.path().filename().string();
      if (name == "INSTALL.EXE") {
        continue;
      }
      ASSERT_TRUE(name[0] == 'S' || name[0] == 'L') << "left behind: " << name;
      EXPECT_EQ(fs::file_size(entry.path()), size_of(name)) << name;
    }
    if (file_exists(at("INSTALL.EXE"))) {
      RunOptions again;
      again.directory = target_;
      again.argv = {at("INSTALL.EXE")};
      EXPECT_EQ(run_in_terminal(again).exit_status, 0);
    }
    EXPECT_EQ(snapshot_tree(target_).size(), static_cast<size_t>(files));
  }
  EXPECT_GT(kills, 0) << "no round was killed while it ran";
}

// Interrupted with SIGINT or SIGTERM among files that replace old ones,
// the installer leaves no new file under a name of its own: once the
// handler runs no writer names one, and it waits for those placing one
// before it removes them. Each target holds its old or its new contents.
TEST_F(WholeFilesTest, InterruptedAmongReplacedFilesLeavesNoNamedCopy) {
  std::string manifest;
  for (int i = 0; i < 1200; i++) {
    std::string name = "S" + std::to_string(i);
    source(name, std::string(3000 + i, 'n'));
    manifest += "file " + name + ".DAT " + name + "\n";
  }
  std::string installer = pack_installer(package_.path(), manifest);
  std::mt19937 random(20270104);
  int interrupted = 0;
  int left = 0;
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDirectory product;
    target_ = product.path();
    for (int i = 0; i < 1200; i++) {
      write_file(at("S" + std::to_string(i) + ".DAT"), "old\n");
    }
    int signal = round % 2 == 0 ? SIGINT : SIGTERM;
    RunOptions options;
    options.on_output = kill_at_bar_cells(5 + static_cast<int>(random() % 60), signal);
    RunResult result = run_installer(installer, target_, options);
    interrupted += result.signal == signal;
    for (const auto& entry : fs::directory_iterator(target_)) {
      std::string name = entry.path().filename().string();
      left += name.rfind(".installing-", 0) == 0;
      if (name[0] == 'S') {
        std::string now = read_file(entry.path());
        EXPECT_TRUE(now == "old\n" || now.size() == 3000 + std::stoul(name.substr(1))) << name;
      }
    }
  }
  EXPECT_EQ(left, 0) << "new files left under a name of their own";
  EXPECT_GT(interrupted, 0) << "no round was interrupted while it ran";
}

// A file system that fills while four large files and small ones are
// written side by side: what fails is named and absent, never partial,
// what fits is whole, and no new file is left under any name.
TEST_F(WholeFilesTest, AFileSystemThatFillsLeavesEachFileWholeOrAbsent) {
  std::string mounted = parent_ / "small";
  SmallFileSystem small(mounted, "8m");
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a small file system here (it needs root)";
  }
  std::string manifest;
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 4; i++) {
    std::string name = "L" + std::to_string(i) + ".DAT";
    contents[name] = std::string(3 << 20, static_cast<char>('a' + i));
  }
  // Few enough that every failure is named (the report names 20), on
  // standard error, redirected (the screen shows as many as fit).
  for (int i = 0; i < 12; i++) {
    contents["S" + std::to_string(i) + ".DAT"] = std::string(8000, static_cast<char>('A' + i % 26));
  }
  for (const auto& [name, data] : contents) {
    source(name, data);
    manifest += "file " + name + " " + name + "\n";
  }
  // Run from outside: the installer itself would not fit.
  RunOptions options;
  options.directory = mounted;
  options.argv = {pack_installer(package_.path(), manifest)};
  ScratchDirectory logs;
  options.stderr_path = logs.path() + "/errors";
  RunResult result = run_in_terminal(options);
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE) << result.output;
  const std::string errors = read_file(options.stderr_path);
  size_t absent = 0;
  for (const auto& [name, data] : contents) {
    if (!file_exists(mounted + "/" + name)) {
      absent++;
      EXPECT_NE(errors.find("could not write " + name + ": No space left on device"),
                std::string::npos)
          << name << ": " << errors;
      continue;
    }
    EXPECT_TRUE(read_file(mounted + "/" + name) == data) << name << " is partial";
  }
  EXPECT_GT(absent, 0u);
  for (const auto& entry : fs::directory_iterator(mounted)) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(contents.count(name), 1u) << "left behind: " << name;
  }
}

}  // namespace
