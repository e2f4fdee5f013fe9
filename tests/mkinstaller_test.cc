// End-to-end tests of the packing tool: the file it writes, what it refuses,
// and its listing of an installer's script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer/format/crc32c.h"
#include "installer/format/record.h"
#include "installer/format/script_check.h"
#include "tests/installer_fixture.h"

namespace {

class MkinstallerTest : public ::testing::Test {
 protected:
  CommandResult mkinstaller(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {MKINSTALLER_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_command(argv, directory_.path());
  }
  std::string at(const std::string& name) const { return directory_ / name; }

  ScratchDirectory directory_;
};

// The example release packs to the very bytes it always packed to: the
// records that carry what a short record cannot hold are written only
// where a name, command or length needs them. Its script is 2,994 bytes,
// their CRC-32C (the check record's) 0x1B3ADB32, as packed before them.
TEST_F(MkinstallerTest, TheExampleReleasePacksToTheSameBytes) {
  CommandResult packed = mkinstaller(
      {"--stub", test_stub(), std::string(SOURCE_DIR) + "/examples/release.manifest", "out"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  std::string image = read_file(at("out"));
  const size_t stub = read_file(test_stub()).size();
  ASSERT_EQ(image.size(), stub + 2994 + 4);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(image.data()) + stub;
  EXPECT_EQ(read_le32(bytes + CHECK_CRC_OFFSET), 0x1B3ADB32u);
  EXPECT_EQ(crc32c_update(0, bytes + RECORD_SIZE, image.size() - stub - 4 - RECORD_SIZE),
            0x1B3ADB32u);
}

TEST_F(MkinstallerTest, LaysOutStubScriptAndTrailer) {
  write_file(at("DATA"), "0123456789");
  write_file(at("m"), "replace\nfile DATA.TXT DATA at=\"1994-01-27 02:35:00\"\nexecute GO\n");
  CommandResult packed = mkinstaller({"--stub", test_stub(), "m", "out"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  std::string image = read_file(at("out"));
  const std::string stub = read_file(test_stub());
  const size_t size = stub.size();
  ASSERT_EQ(image.size(), size + 26 + 26 + 26 + 10 + 26 + 4);
  EXPECT_EQ(image.substr(0, size), stub);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(image.data());
  EXPECT_EQ(read_le32(bytes + image.size() - 4), size) << "the trailer holds the script offset";
  // The check record comes first and covers everything up to the trailer.
  uint32_t crc = 0;
  uint64_t covered = 0;
  bool intact = false;
  bytes += size;
  ASSERT_TRUE(decode_check_record(bytes, &crc, &covered, &intact));
  EXPECT_TRUE(intact);
  EXPECT_EQ(covered, 26u + 26 + 10 + 26);
  EXPECT_EQ(crc, crc32c_update(0, bytes + 26, covered));
  InstallRecord record;
  decode_record(bytes + 52, &record);
  EXPECT_EQ(record.type, REC_FILE);
  EXPECT_STREQ(record.name, "DATA.TXT");
  EXPECT_EQ(record.length, 10);
  EXPECT_EQ(record.dos_time, 0x1460);
  EXPECT_EQ(record.dos_date, 0x1C3B);
  EXPECT_EQ(image.substr(size + 78, 10), "0123456789");
  decode_record(bytes + 88, &record);
  EXPECT_EQ(record.type, REC_EXECUTE);
  EXPECT_STREQ(record.name, "GO");
  EXPECT_NE(file_status(at("out")).st_mode & S_IXUSR, 0u) << "the run bit is set";
}

TEST_F(MkinstallerTest, DefaultStubIsTheInstallerBesideIt) {
  write_file(at("m"), "replace\n");
  ASSERT_EQ(mkinstaller({"m", "out"}).status, 0);
  std::string stub = read_file(test_stub());
  std::string image = read_file(at("out"));
  ASSERT_EQ(image.size(), stub.size() + 26 + 26 + 4);
  EXPECT_EQ(image.substr(0, stub.size()), stub);
}

TEST_F(MkinstallerTest, FailedRunLeavesNoFileAndKeepsAnExistingOne) {
  write_file(at("m"), "replace\n# next\nfile MISSING.TXT\n");
  CommandResult failed = mkinstaller({"m", "new"});
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.err.rfind("m:3: cannot read", 0), 0u) << failed.err;
  EXPECT_FALSE(file_exists(at("new")));

  write_file(at("existing"), "precious");
  write_file(at("m"), "file ..\\UP.TXT\n");
  failed = mkinstaller({"m", "existing"});
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.err.rfind("m:1: ", 0), 0u) << failed.err;
  EXPECT_EQ(read_file(at("existing")), "precious");
  EXPECT_EQ(run_command({"/bin/sh", "-c", "ls | wc -l"}, directory_.path()).out, "2\n")
      << "no temporary file is left behind";
}

// What would destroy the packer's input, or pack nothing sensible, is
// refused before anything is written: the manifest and the sources are
// left as they were and no output appears.
TEST_F(MkinstallerTest, RefusesWhatWouldLoseItsInput) {
  write_file(at("data"), "data\n");
  write_file(at("m"), "file DATA.TXT data\n");
  ASSERT_EQ(mkinstaller({"m", "packed.exe"}).status, 0);
  std::filesystem::create_directory(at("tree"));
  write_file(at("empty"), "");
  // Another program, all image and nothing behind it, as a stub would be.
  std::filesystem::copy_file("/bin/true", at("true"));
  ASSERT_EQ(run_command({BUILD_DIR "/drop_section_headers", at("true")}).status, 0);
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* says;
  };
  const Case cases[] = {
      {"the output is the manifest", {"m", "m"}, "is the manifest itself"},
      {"the output is the manifest by another name", {"m", "./m"}, "is the manifest itself"},
      {"the output is a source", {"m", "data"}, "m:1: data is this line's source"},
      {"the manifest is a directory", {"tree", "out.exe"}, "is a directory, not a manifest"},
      {"the manifest is a device", {"/dev/null", "out.exe"}, "not a regular file"},
      {"an installer as the manifest",
       {"packed.exe", "out.exe"},
       "is an installer, not a manifest: try `mkinstaller --list packed.exe`"},
      {"an installer as the stub",
       {"--stub", "packed.exe", "m", "out.exe"},
       "packed.exe is not an installer stub"},
      {"a program as the stub",
       {"--stub", MKINSTALLER_PATH, "m", "out.exe"},
       "is not an installer stub"},
      {"a text file as the stub",
       {"--stub", "/etc/passwd", "m", "out.exe"},
       "is not an installer stub"},
      {"an empty file as the stub",
       {"--stub", "empty", "m", "out.exe"},
       "is not an installer stub"},
      {"a program of another kind, cut to its image, as the stub",
       {"--stub", "true", "m", "out.exe"},
       "it is a program, but none of our installer stubs"},
  };
  auto before = snapshot_tree(directory_.path());
  std::string packed = read_file(at("packed.exe"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult result = mkinstaller(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(snapshot_tree(directory_.path()), before);
  }
  EXPECT_EQ(read_file(at("m")), "file DATA.TXT data\n");
  EXPECT_EQ(read_file(at("data")), "data\n");
  EXPECT_EQ(read_file(at("packed.exe")), packed);
}

// A stub for another machine than --target asks for is packed, as given,
// and the packer says so.
TEST_F(MkinstallerTest, AStubForAnotherMachineThanTheTargetIsToldOf) {
  write_file(at("m"), "replace\n");
  const std::string other = test_target() == "x86_64" ? "aarch64" : "x86_64";
  CommandResult packed = mkinstaller({"--target", other, "--stub", test_stub(), "m", "out"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_NE(packed.err.find("is for " + test_target() + ", not " + other), std::string::npos)
      << packed.err;
}

// A source written to while it is packed (the same size, rewritten in
// place) is refused, naming it, and nothing is written: the packer never
// stores a state the file never had. A writer rewrites a byte of it every
// few milliseconds for as long as the packer runs.
TEST_F(MkinstallerTest, ASourceThatChangesWhileItIsPackedIsRefused) {
  std::string text;
  for (int line = 0; text.size() < (48u << 20); line++) {
    text += "line " + std::to_string(line) + " of a source that changes while it is packed\n";
  }
  write_file(at("big.txt"), text);
  write_file(at("m"), "names exact\nfile big.txt\n");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int fd = open(at("big.txt").c_str(), O_WRONLY);
    for (char byte = 'a'; !done; byte = byte == 'z' ? 'a' : byte + 1) {
      EXPECT_EQ(pwrite(fd, &byte, 1, 1000), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
  });
  CommandResult packed = mkinstaller({"--compress=9", "m", "out"});
  done = true;
  writer.join();
  EXPECT_EQ(packed.status, 1);
  EXPECT_NE(packed.err.find("big.txt changed while it was packed"), std::string::npos)
      << packed.err;
  EXPECT_FALSE(file_exists(at("out")));
}

// A source is packed for exactly the length it had when it was checked.
// Files under /proc report size 0: /proc/self/pagemap, which reads on
// without end, packs as the empty file it was checked as, at once, and
// /proc/self/maps, which holds text, is refused with nothing left behind.
TEST_F(MkinstallerTest, PacksASourceForTheLengthItWasCheckedAt) {
  write_file(at("m"), "file MAP.DAT /proc/self/pagemap\n");
  CommandResult packed = mkinstaller({"m", "out.exe"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  CommandResult listing = mkinstaller({"--list", "out.exe"});
  std::vector<std::vector<std::string>> rows = listing_rows(listing.out);
  ASSERT_EQ(rows.size(), 2u) << listing.out;
  EXPECT_EQ(rows[1][3], "MAP.DAT");
  EXPECT_EQ(rows[1][4], "0");

  write_file(at("m"), "file MAPS.TXT /proc/self/maps\n");
  CommandResult refused = mkinstaller({"m", "maps.exe"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("/proc/self/maps is not 0 bytes long"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(file_exists(at("maps.exe")));
  EXPECT_EQ(run_command({"/bin/sh", "-c", "ls | wc -l"}, directory_.path()).out, "2\n");
}

// Interrupted while it writes, the packer removes its temporary output.
// The source is large enough (sparse, 1 GiB) for the packer to be caught
// while it copies it.
// An installer cut short while it is checked (the check reads it through a
// mapping, where a page cut away faults) is refused with one line and the
// packer's failure status, never a bus error, whether it was cut before
// the check or during it: the packer's --extract reads one that is not
// running, which can be cut (a running installer's own file cannot be).
TEST_F(MkinstallerTest, AnInstallerCutShortWhileCheckedIsRefused) {
  write_file(at("big"), "");
  std::filesystem::resize_file(at("big"), uintmax_t{1} << 30);
  write_file(at("m"), "file BIG.DAT big store\n");
  ASSERT_EQ(run_command({MKINSTALLER_PATH, "m", "out.exe"}, directory_.path()).status, 0);
  for (int delay_us : {1500, 5000}) {
    SCOPED_TRACE(delay_us);
    std::filesystem::copy_file(at("out.exe"), at("cut.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    pid_t extractor = fork();
    if (extractor == 0) {
      int errors = open(at("errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (errors >= 0 && dup2(errors, 2) == 2 && chdir(directory_.path().c_str()) == 0) {
        execl(MKINSTALLER_PATH, MKINSTALLER_PATH, "--extract", "cut.exe", "out",
              static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    usleep(static_cast<useconds_t>(delay_us));
    ASSERT_EQ(truncate(at("cut.exe").c_str(), 1 << 20), 0);
    int status = 0;
    waitpid(extractor, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string errors = read_file(at("errors"));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("cut short"), std::string::npos) << errors;
    std::filesystem::remove_all(at("out"));
  }
}

TEST_F(MkinstallerTest, InterruptedItLeavesNothingBehind) {
  write_file(at("big"), "");
  std::filesystem::resize_file(at("big"), uintmax_t{1} << 30);
  write_file(at("m"), "file BIG.DAT big store\n");
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    pid_t packer = fork();
    if (packer == 0) {
      if (chdir(directory_.path().c_str()) == 0) {
        execl(MKINSTALLER_PATH, MKINSTALLER_PATH, "m", "out.exe", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    bool caught = false;
    for (int tries = 0; tries < 5000 && !caught; tries++) {
      for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
        caught = caught || entry.path().filename().string().rfind("out.exe.", 0) == 0;
      }
      if (!caught) {
        usleep(1000);
      }
    }
    kill(packer, signal_number);
    int status = 0;
    waitpid(packer, &status, 0);
    if (!caught || !WIFSIGNALED(status)) {
      GTEST_SKIP() << "the packer finished before it could be interrupted";
    }
    EXPECT_EQ(WTERMSIG(status), signal_number);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
      left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big", "m"}));
  }
}

// Started with SIGHUP ignored (nohup), the packer keeps it ignored: a
// hang-up while it writes neither stops it nor loses the installer.
TEST_F(MkinstallerTest, AnIgnoredHangUpStaysIgnored) {
  write_file(at("big"), "");
  std::filesystem::resize_file(at("big"), uintmax_t{1} << 28);
  write_file(at("m"), "file BIG.DAT big store\n");
  // Ignored from before the fork, so that no hang-up finds it otherwise.
  void (*before)(int) = signal(SIGHUP, SIG_IGN);
  pid_t packer = fork();
  if (packer == 0) {
    if (chdir(directory_.path().c_str()) == 0) {
      execl(MKINSTALLER_PATH, MKINSTALLER_PATH, "m", "out.exe", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  signal(SIGHUP, before);
  int status = 0;
  for (int tries = 0; tries < 2000 && waitpid(packer, &status, WNOHANG) == 0; tries++) {
    kill(packer, SIGHUP);
    usleep(1000);
  }
  waitpid(packer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The stub, the check and file records, the data, the trailer.
  EXPECT_EQ(file_status(at("out.exe")).st_size,
            file_status(test_stub()).st_size + 2 * 26 + (off_t{1} << 28) + 4);
}

// Each record as the manifest wrote it, a file or stamp by its path in the
// directory the record before it named.
TEST_F(MkinstallerTest, ListShowsTheScriptAsTheManifestWroteIt) {
  write_file(at("DATA"), std::string(12574, 'd'));
  write_file(at("m"),
             "replace\ndirectory MISC\nfile FSHELP.BBS DATA at=\"1994-01-27 02:35:00\"\n"
             "execute \"UPDATE1 /Q\"\nstamp TARN.OVL at=\"2107-12-31 23:59:58\"\n"
             "record 13 name=\"\\x1b[2J\" length=-1\nrecord stamp time=0xFFFF date=0\n");
  ASSERT_EQ(mkinstaller({"--stub", test_stub(), "m", "out"}).status, 0);
  const size_t stub = read_file(test_stub()).size();
  CommandResult listed = mkinstaller({"--list", "out"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << "no control byte reaches the terminal";
  struct Row {
    const char* index;
    size_t offset;  // behind the stub
    const char *type, *name, *length, *stamp;
  };
  const Row expected[] = {
      {"1", 0, "check", "CRC32C", "12756", "-"},
      {"2", 26, "replace", "\"\"", "0", "-"},
      {"3", 52, "directory", "MISC", "0", "-"},
      {"4", 78, "file", "MISC\\FSHELP.BBS", "12574", "1994-01-27 02:35:00"},
      {"5", 12678, "execute", "\"UPDATE1 /Q\"", "0", "-"},
      {"6", 12704, "stamp", "MISC\\TARN.OVL", "0", "2107-12-31 23:59:58"},
      {"7", 12730, "type 13", "\"\\x1B[2J\"", "-1", "-"},
      {"8", 12756, "stamp", "\"\"", "0", "invalid (time 0xFFFF, date 0x0000)"},
  };
  std::vector<std::vector<std::string>> rows = listing_rows(listed.out);
  ASSERT_EQ(rows.size(), sizeof expected / sizeof expected[0]) << listed.out;
  for (size_t i = 0; i < rows.size(); i++) {
    const std::vector<std::string>& fields = rows[i];
    ASSERT_GE(fields.size(), 6u) << listed.out;
    EXPECT_EQ(fields[0], expected[i].index);
    EXPECT_EQ(fields[1], std::to_string(stub + expected[i].offset));
    EXPECT_EQ(fields[2], expected[i].type);
    EXPECT_EQ(fields[3], expected[i].name);
    EXPECT_EQ(fields[4], expected[i].length);
    EXPECT_EQ(fields[5], expected[i].stamp);
  }
  EXPECT_NE(listed.out.find("\nintact: "), std::string::npos) << listed.out;
}

// --list and --verify of files that are not installers, or are damaged,
// say so and fail; a file without a check record lists but does not verify.
TEST_F(MkinstallerTest, ListAndVerifySayWhatIsWrong) {
  struct Case {
    const char* what;
    std::string bytes;
    int list_status;
    const char* problem;
  };
  std::string record(26, '\0');
  record[0] = REC_FILE;
  record[22] = 100;  // its data runs past the end of the file
  std::string replace(26, '\0');
  replace[0] = REC_REPLACE;
  write_file(at("m"), "replace\n");
  ASSERT_EQ(mkinstaller({"m", "packed"}).status, 0);
  std::string packed = read_file(at("packed"));
  std::string changed = packed;
  changed[changed.size() - 10] ^= 1;
  const Case cases[] = {
      {"empty", "", 1, "not an installer"},
      {"the trailer past the end", "abcd" + std::string("\xff\x00\x00\x00", 4), 1,
       "not an installer"},
      {"an entry past the trailer", "abcd" + record + std::string("\x04\x00\x00\x00", 4), 1,
       "not an installer"},
      {"a record cut by the trailer", std::string(40, 'x') + std::string("\x05\x00\x00\x00", 4), 1,
       "not an installer"},
      {"cut short", packed.substr(0, packed.size() - 5), 1, "cut short"},
      {"bytes appended", packed + "extra", 1, "changed after it was packed"},
      {"a byte changed", changed, 1, "changed after it was packed"},
      {"no check record", "abcd" + replace + std::string("\x04\x00\x00\x00", 4), 0,
       "no check record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(at("bad"), c.bytes);
    CommandResult listed = mkinstaller({"--list", "bad"});
    EXPECT_EQ(listed.status, c.list_status) << listed.out;
    CommandResult verified = mkinstaller({"--verify", "bad"});
    EXPECT_EQ(verified.status, 1);
    for (const CommandResult* result : {&listed, &verified}) {
      if (result->status != 0) {
        EXPECT_NE(result->err.find(c.problem), std::string::npos) << result->err;
        EXPECT_NE(result->err.find("bad"), std::string::npos) << result->err;
      }
    }
  }
  CommandResult intact = mkinstaller({"--verify", "packed"});
  EXPECT_EQ(intact.status, 0) << intact.err;
  // Both end with the file's SHA-256, as sha256sum computes it.
  CommandResult listed = mkinstaller({"--list", "packed"});
  CommandResult summed = run_command({"/usr/bin/sha256sum", "packed"}, directory_.path());
  ASSERT_EQ(summed.status, 0) << summed.err;
  const std::string expected = "SHA-256: " + summed.out.substr(0, 64) + "\n";
  for (const CommandResult* result : {&intact, &listed}) {
    ASSERT_GE(result->out.size(), expected.size());
    EXPECT_EQ(result->out.substr(result->out.size() - expected.size()), expected) << result->out;
  }
  CommandResult missing = mkinstaller({"--list", "missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
}

// The command line as a user of Linux tools expects it: --opt=VALUE, "--"
// ending the options, errors that name the user's files, 1 for errors in
// the input and 2 for usage.
TEST_F(MkinstallerTest, CommandLineConventions) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* fragment;  // in standard output for status 0, else in standard error
    const char* absent;    // in neither, when set
  };
  write_file(at("m"), "replace\n");
  write_file(at("-m"), "preserve\n");
  ASSERT_EQ(mkinstaller({"m", "packed"}).status, 0);
  const std::string stub = std::string("--stub=") + test_stub();
  const Case cases[] = {
      {{"--help"}, 0, "usage: mkinstaller", nullptr},
      {{"--version"}, 0, "mkinstaller ", nullptr},
      {{"--frobnicate"}, 2, "unknown option --frobnicate", nullptr},
      {{"only-one"}, 2, "expected a manifest and an output file", nullptr},
      {{"--help=x"}, 2, "takes no value", nullptr},
      {{"m", "-"}, 2, "standard output", nullptr},
      {{"--", "-m", "from-dash"}, 0, "", nullptr},
      {{stub, "m", "with-stub"}, 0, "", nullptr},
      {{"--stub", test_stub(), "--no-check", "m", "unchecked"}, 0, "", nullptr},
      {{"--stub=missing", "m", "x"}, 1, "cannot read the stub missing", nullptr},
      {{"m", "no/such/dir/X.EXE"}, 1, "cannot create no/such/dir/X.EXE: No such file", "X.EXE."},
      {{"--list=packed"}, 0, "intact", nullptr},
      {{"--list", "m"}, 1, "m: it is not an installer", "offset"},
      {{"--list", "missing"}, 1, "missing: cannot open it: No such file", "offset"},
      {{"--verify=packed"}, 0, "packed: intact", nullptr},
      {{"--extract", "m", "out"}, 1, "not an installer", nullptr},
      {{"--extract=missing", "out"}, 1, "missing: cannot open it", nullptr},
      {{"--verify"}, 2, "--verify takes one installer file", nullptr},
      {{"--list", "packed", "m"}, 2, "--list takes one installer file", nullptr},
      {{"--extract", "packed"}, 2, "--extract takes an installer file and a directory", nullptr},
      {{"--list", "--verify", "packed"}, 2, "cannot be combined", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    CommandResult result = mkinstaller(c.arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    const std::string& said = c.status == 0 ? result.out : result.err;
    EXPECT_NE(said.find(c.fragment), std::string::npos) << said;
    if (c.absent != nullptr) {
      EXPECT_EQ((result.out + result.err).find(c.absent), std::string::npos)
          << result.out << result.err;
    }
  }
  EXPECT_FALSE(file_exists(at("-"))) << "no file named -";
  EXPECT_FALSE(file_exists(at("out"))) << "nothing extracted from what is not an installer";
  for (const char* made : {"from-dash", "with-stub", "unchecked"}) {
    EXPECT_TRUE(file_exists(at(made))) << made;
  }
  EXPECT_NE(mkinstaller({"--list", "from-dash"}).out.find("preserve"), std::string::npos);
}

// The ELF machine an installer file was made for (e_machine).
int elf_machine(const std::string& path) {
  std::string image = read_file(path);
  return image.size() < 20 ? -1 : static_cast<unsigned char>(image[18]) | image[19] << 8;
}

// --target picks the stub made for that machine, beside the packer in the
// build tree; MKINSTALLER_TARGET sets the default; --stub wins over both.
TEST_F(MkinstallerTest, TargetsPickTheirStubs) {
  const int X86_64 = 62, AARCH64 = 183;
  write_file(at("m"), "replace\n");
  bool arm64_built = file_exists(std::string(BUILD_DIR) + "/installer-aarch64");
  struct Case {
    std::vector<std::string> arguments;
    const char* setting;  // MKINSTALLER_TARGET, when not null
    int status;
    int machine;           // of the installer made, for status 0
    const char* fragment;  // in standard error, for other statuses
  };
  const Case cases[] = {
      {{"--target", "x86_64", "m", "x"}, nullptr, 0, X86_64, ""},
      {{"--target=aarch64", "m", "a"},
       nullptr,
       arm64_built ? 0 : 1,
       AARCH64,
       "no installer stub for aarch64"},
      {{"m", "default"}, "aarch64", arm64_built ? 0 : 1, AARCH64, "no installer stub for aarch64"},
      {{"--target=x86_64", "m", "over-setting"}, "aarch64", 0, X86_64, ""},
      {{"--target=aarch64", "--stub", BUILD_DIR "/installer", "m", "stub-wins"},
       nullptr,
       0,
       X86_64,
       ""},
      {{"--target=arm64", "m", "u"},
       nullptr,
       2,
       0,
       "unknown target arm64: the known ones are x86_64, aarch64"},
      {{"m", "u"}, "mips", 2, 0, "unknown target mips (MKINSTALLER_TARGET)"},
      {{"--target"}, nullptr, 2, 0, "--target needs a machine: x86_64, aarch64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + (c.setting ? c.setting : ""));
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "MKINSTALLER_TARGET"};
    if (c.setting != nullptr) {
      argv.push_back(std::string("MKINSTALLER_TARGET=") + c.setting);
    }
    argv.push_back(MKINSTALLER_PATH);
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    CommandResult result = run_command(argv, directory_.path());
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 0) {
      EXPECT_EQ(elf_machine(at(c.arguments.back())), c.machine);
      EXPECT_EQ(mkinstaller({"--verify", c.arguments.back()}).status, 0);
    } else {
      EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
      EXPECT_FALSE(file_exists(at(c.arguments.back())));
    }
  }
  CommandResult version = mkinstaller({"--version"});
  EXPECT_NE(version.out.find("installers for x86_64\n"), std::string::npos) << version.out;
  EXPECT_EQ(version.out.find("installers for aarch64\n") != std::string::npos, arm64_built)
      << version.out;
}

// Warnings go to standard error and packing goes on; --strict makes them
// errors, and no installer is written.
TEST_F(MkinstallerTest, WarningsAndStrict) {
  write_file(at("m"), "directory DOCS\\SUB\nexecute SETUP\n");
  CommandResult warned = mkinstaller({"m", "SETUP.EXE"});
  EXPECT_EQ(warned.status, 0);
  EXPECT_NE(warned.err.find("m:1: directory \"DOCS\\SUB\""), std::string::npos) << warned.err;
  EXPECT_NE(warned.err.find("m:2: execute \"SETUP\""), std::string::npos) << warned.err;
  EXPECT_TRUE(file_exists(at("SETUP.EXE")));
  CommandResult strict = mkinstaller({"--strict", "m", "STRICT.EXE"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("m:1:"), std::string::npos) << strict.err;
  EXPECT_FALSE(file_exists(at("STRICT.EXE")));
}

}  // namespace

namespace {

// A packed installer round-trips: its listing shows exactly the manifest's
// records (a file by its path, as DOS joins it), and running it reproduces the manifest's files
// byte for byte, with their stamps. The manifests are random but seeded.
TEST(RoundTripTest, ListingAndInstallReproduceTheManifest) {
  for (unsigned seed = 1; seed <= 8; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    ScratchDirectory package;
    struct Expected {
      std::string type, name, path, contents, stamp;
      time_t when;
    };
    std::vector<Expected> records;
    std::string manifest;
    std::string destination = ".";
    for (int i = 0; i < 12; i++) {
      if (random() % 4 == 0) {
        destination = random() % 2 ? "." : "D" + std::to_string(random() % 3);
        manifest += "directory " + destination + "\n";
        records.push_back({"directory", destination, "", "", "-", 0});
        continue;
      }
      std::string name = "F" + std::to_string(i) + ".DAT";
      std::string contents(random() % 3 == 0 ? 12574 : random() % 40000, '\0');
      for (char& byte : contents) {
        byte = static_cast<char>(random());
      }
      write_file(package / name, contents);
      // Hours clear of daylight-saving changes, even seconds as DOS keeps.
      int year = 1980 + static_cast<int>(random() % 128);
      int month = 1 + static_cast<int>(random() % 12);
      int day = 1 + static_cast<int>(random() % 28);
      int hour = 4 + static_cast<int>(random() % 16);
      int minute = static_cast<int>(random() % 60);
      int second = 2 * static_cast<int>(random() % 30);
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                    minute, second);
      manifest += "file " + name + " " + name + " at=\"" + stamp + "\"\n";
      std::string path = destination == "." ? name : destination + "/" + name;
      records.push_back({"file", name, path, contents, stamp,
                         local_time_of(year, month, day, hour, minute, second)});
    }
    std::string installer = pack_installer(package.path(), manifest);

    CommandResult listed = run_command({MKINSTALLER_PATH, "--list", installer});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::vector<std::string>> rows = listing_rows(listed.out);
    ASSERT_EQ(rows.size(), records.size() + 1) << listed.out;
    EXPECT_EQ(rows[0][2], "check");
    for (size_t i = 0; i < records.size(); i++) {
      const std::vector<std::string>& fields = rows[i + 1];
      ASSERT_GE(fields.size(), 6u) << listed.out;
      EXPECT_EQ(fields[2], records[i].type);
      std::string listed_path = records[i].path;
      std::replace(listed_path.begin(), listed_path.end(), '/', '\\');
      EXPECT_EQ(fields[3], records[i].type == "file" ? listed_path : records[i].name);
      EXPECT_EQ(fields[4], std::to_string(records[i].contents.size()));
      EXPECT_EQ(fields[5], records[i].stamp);
    }

    ScratchDirectory target;
    RunResult result = run_installer(installer, target.path());
    EXPECT_EQ(result.exit_status, 0);
    for (const Expected& record : records) {
      if (record.type == "file") {
        EXPECT_EQ(read_file(target / record.path), record.contents) << record.path;
        EXPECT_EQ(file_status(target / record.path).st_mtime, record.when) << record.path;
      }
    }
  }
}

}  // namespace
