// Tests of the containment check and cleaning of DOS paths.
#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each test calls clean_dos_path with the default DOS style and checks the result code, then the
// cleaned text where a path passes. The first runs a table of accepted and refused spellings
// through a roomy buffer; the second uses a buffer so small that a single character decides.
TEST(DosPathTest, CleansOrRefuses) {
  struct Case {
    const char* path;
    DosPathResult result;
    // Compared only for DOS_PATH_OK; refused rows leave it empty.
    const char* cleaned;
  };
  const Case cases[] = {
      {"CONFIG.DAT", DOS_PATH_OK, "CONFIG.DAT"},
      {".", DOS_PATH_OK, "."},
      {".\\FSHELP.BBS", DOS_PATH_OK, "FSHELP.BBS"},
      {"MISC\\FSHELP.BBS", DOS_PATH_OK, "MISC/FSHELP.BBS"},
      {"MISC/SUB\\X", DOS_PATH_OK, "MISC/SUB/X"},
      {"MISC\\\\X", DOS_PATH_OK, "MISC/X"},
      {"MISC\\", DOS_PATH_OK, "MISC"},
      {".\\.", DOS_PATH_OK, "."},
      {"...", DOS_PATH_OK, "..."},
      {"..X", DOS_PATH_OK, "..X"},
      {"A:", DOS_PATH_DRIVE, ""},  // fits 13 characters, names a drive
      {"", DOS_PATH_EMPTY, ""},
      {"\\AUTOEXEC.BAT", DOS_PATH_ABSOLUTE, ""},
      {"/etc/passwd", DOS_PATH_ABSOLUTE, ""},
      {"C:\\CONFIG.SYS", DOS_PATH_DRIVE, ""},
      {"c:FOO", DOS_PATH_DRIVE, ""},
      {".\\C:FOO", DOS_PATH_DRIVE, ""},
      {"MISC\\D:", DOS_PATH_DRIVE, ""},
      {"A:B\\..", DOS_PATH_DRIVE, ""},
      {"MISC\\1:X", DOS_PATH_OK, "MISC/1:X"},
      {"..", DOS_PATH_PARENT, ""},
      {"..\\X", DOS_PATH_PARENT, ""},
      {"MISC\\..\\..\\X", DOS_PATH_PARENT, ""},
      {"MISC/..", DOS_PATH_PARENT, ""},
  };
  for (const Case& c : cases) {
    char out[64] = "";
    EXPECT_EQ(clean_dos_path(c.path, out, sizeof out), c.result) << c.path;
    if (c.result == DOS_PATH_OK) {
      EXPECT_STREQ(out, c.cleaned) << c.path;
    }
  }
}

TEST(DosPathTest, RefusesWhatDoesNotFitTheBuffer) {
  // Room for seven characters and the NUL, so eight letters fail and seven just fit.
  char out[8];
  EXPECT_EQ(clean_dos_path("ABCDEFGH", out, sizeof out), DOS_PATH_TOO_LONG);
  EXPECT_EQ(clean_dos_path("ABCDEFG", out, sizeof out), DOS_PATH_OK);
  EXPECT_STREQ(out, "ABCDEFG");
  // Seven letters again, but the joining '/' makes eight characters, so the separator must be
  // counted too.
  EXPECT_EQ(clean_dos_path("ABC\\DEFG", out, sizeof out), DOS_PATH_TOO_LONG);
}

}  // namespace
