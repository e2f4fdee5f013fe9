// Tests of the manifest parser: what it makes of good lines, and the
// FILE:LINE message of every class of bad one.
#include "tools/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>

#include "installer/format/entry_attributes.h"
#include "installer/format/product_text.h"
#include "tests/installer_fixture.h"

namespace {

// Feeds manifest texts to parse_manifest and checks the entries it builds, the records in them and
// the wording of its errors. Every parse here goes through parse(), which overwrites manifest_ and
// error_, so a check has to stand between its own parse and the next one. Source files named in a
// text are looked up in a scratch directory, where SetUp puts two small ones and some tests add
// more. Product texts and license records are also handed to the functions that read them back,
// and parsed manifests go on to manifest_warnings and check_layout.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files are exactly 10 bytes long with their newline; the lengths and data sizes of 10
    // expected in EveryKindOfRecord come from this one, so changing its text breaks them.
    write_file(directory_ / "FSHELP.BBS", "help text\n");
    write_file(directory_ / "tool.sh", "#!/bin/sh\n");
  }

  // Tests parse many texts in a row, so the manifest and the error are reset first: neither
  // entries nor messages of an earlier text can satisfy a later check. References into
  // manifest_.entries do not outlive the next call.
  bool parse(const std::string& text) {
    manifest_ = Manifest();
    error_.clear();
    return parse_manifest(text, "release.manifest", directory_.path(), &manifest_, &error_);
  }

  // The line, third in a manifest, is refused with a message that names
  // the file and that line and holds the fragment.
  void expect_refused_on_line_three(const char* line, const char* fragment) {
    // Two good lines, one of them a comment, go in front and one follows, so the number 3 also
    // shows that comment lines are counted.
    EXPECT_FALSE(parse(std::string("replace\n# comment\n") + line + "\nreplace\n")) << line;
    // rfind from position 0 can match only at the very start, so the message about line three has
    // to be the first one in the error text.
    EXPECT_EQ(error_.rfind("release.manifest:3: ", 0), 0u) << line << " -> " << error_;
    EXPECT_NE(error_.find(fragment), std::string::npos) << line << " -> " << error_;
  }

  // Its path is handed to parse_manifest as the place where source names are looked up; tests add,
  // resize and re-time files here before they parse.
  ScratchDirectory directory_;
  Manifest manifest_;
  std::string error_;
};

TEST_F(ManifestTest, EveryKindOfRecord) {
  // Twelve lines: a comment, a blank one and ten that each make one entry. The second file line
  // packs tool.sh under another name, and its at= does without quotes because a T stands where the
  // blank would be.
  ASSERT_TRUE(
      parse("# the 2.35 upgrade\n"
            "\n"
            "replace\n"
            "directory .   # the current directory\n"
            "file FSHELP.BBS at=\"1994-01-27 02:35:00\"\n"
            "file TPATCH.EXE tool.sh at=1994-01-27T02:35\n"
            "preserve\n"
            "execute \"UPDATE1 /Q\"\n"
            "delete MISC\\OLD.TXT\n"
            "stamp TARN.OVL at=\"1994-01-27 02:35:01\"\n"
            "record 13 name=\"ABCDEFGHIJKLMN\" time=0x1234 date=7 length=-1 reserved=0xFFFF\n"
            "record file name=\"\\x01\\\"#\" data=FSHELP.BBS\n"))
      << error_;
  const auto& e = manifest_.entries;
  // Checked with ASSERT, since the loop and the indexes below would otherwise read past the end of
  // a shorter list.
  ASSERT_EQ(e.size(), 10u);
  const uint16_t types[] = {REC_REPLACE, REC_DIRECTORY, REC_FILE,  REC_FILE, REC_PRESERVE,
                            REC_EXECUTE, REC_DELETE,    REC_STAMP, 13,       REC_FILE};
  // Lines without a name leave the field empty. The last name shows that the escapes for a byte
  // and for a quote are undone inside quotes, and that a # there starts no comment.
  const char* names[] = {"",
                         ".",
                         "FSHELP.BBS",
                         "TPATCH.EXE",
                         "",
                         "UPDATE1 /Q",
                         "MISC\\OLD.TXT",
                         "TARN.OVL",
                         "ABCDEFGHIJKLMN",
                         "\x01\"#"};
  for (size_t i = 0; i < e.size(); i++) {
    EXPECT_EQ(e[i].record.type, types[i]) << i;
    EXPECT_EQ(std::string(e[i].record.name), names[i]) << i;
  }
  // Comments and blank lines count: the line is the third entry but the fifth line of the text.
  EXPECT_EQ(e[2].line, 5);
  EXPECT_EQ(e[2].record.length, 10);
  EXPECT_EQ(e[2].data_size, 10u);
  // A DOS time is hours << 11 | minutes << 5 | seconds / 2, so 02:35:00 is 0x1000 + 0x460 =
  // 0x1460. TARN.OVL's 02:35:01 gives the same, as 1 / 2 is 0.
  EXPECT_EQ(e[2].record.dos_time, 0x1460);
  // A DOS date is (year - 1980) << 9 | month << 5 | day: 14 << 9 is 0x1C00, January adds 0x20 and
  // the 27th 0x1B.
  EXPECT_EQ(e[2].record.dos_date, 0x1C3B);
  EXPECT_EQ(e[3].source, directory_ / "tool.sh");
  EXPECT_EQ(e[3].record.dos_time, 0x1460);
  EXPECT_EQ(e[7].record.dos_time, 0x1460) << "odd seconds round down";
  // This and the next checks show that a raw record takes its fields as written, decimal or
  // hexadecimal: length -1 stays -1 and is not replaced by a size, as the line names no data.
  EXPECT_EQ(e[8].record.length, -1);
  EXPECT_EQ(e[8].record.dos_time, 0x1234);
  EXPECT_EQ(e[8].record.dos_date, 7);
  EXPECT_EQ(e[8].record.reserved, 0xFFFF);
  EXPECT_TRUE(e[8].source.empty());
  EXPECT_EQ(e[9].record.length, 10) << "a raw record's length defaults to its data";
  EXPECT_EQ(e[9].data_size, 10u);
}

// The product's texts become text records, in CP437, that the installer
// reads back whole; a file's mode and a required command go in their
// records' reserved fields.
TEST_F(ManifestTest, TextsModesAndRequiredCommands) {
  // The bytes E2 94 80 are one character, the horizontal box line U+2500, which CP437 has as the
  // single byte C4. The text is thus 74 bytes here but 72 in the records.
  const std::string banner =
      "   QuillNote 2.1 \xE2\x94\x80 the notes of everyone in the office, all "
      "in one place";
  ASSERT_TRUE(parse("banner \"" + banner +
                    "\"\ncopyright \"Gr\xC3\xBC\xC3\x9F"
                    "e\"\n"
                    "start QNOTE\nmarker QNOTE.INI\nfile FSHELP.BBS mode=0750\n"
                    "execute SETUP required\nexecute \"UPDATE /Q\"\n"))
      << error_;
  ProductTexts texts;
  // The defaults go in first and the records are then taken over them in manifest order. What is
  // read back below can therefore come only from the records, as the expected texts are the ones
  // given in the manifest.
  default_product_texts(&texts);
  size_t text_records = 0;
  for (const ManifestEntry& entry : manifest_.entries) {
    if (entry.record.type == REC_TEXT) {
      EXPECT_TRUE(take_product_text(entry.record, &texts));
      text_records++;
    }
  }
  EXPECT_EQ(text_records, 4u + 1 + 1 + 1) << "the banner takes four records";
  std::string expected_banner =
      "   QuillNote 2.1 \xC4 the notes of everyone in the office, all "
      "in one place";
  EXPECT_EQ(std::string(texts.banner), expected_banner);
  // The literal is split because e is a hexadecimal digit and would otherwise become part of the
  // \xE1 escape in front of it.
  EXPECT_EQ(std::string(texts.copyright),
            "Gr\x81\xE1"
            "e");
  EXPECT_EQ(std::string(texts.start), "QNOTE");
  EXPECT_EQ(std::string(texts.marker), "QNOTE.INI");
  const auto& e = manifest_.entries;
  // Counted from the end, because the number of text records in front depends on how long the
  // texts are; the last three lines make one entry each.
  const InstallRecord& file = e[e.size() - 3].record;
  EXPECT_EQ(file.type, REC_FILE);
  // The flag marks the mode as given. A line without mode= leaves the field 0, as the next test of
  // exact times expects of its file lines.
  EXPECT_EQ(file.reserved, FILE_MODE_GIVEN | 0750);
  EXPECT_EQ(e[e.size() - 2].record.reserved, EXECUTE_REQUIRED);
  EXPECT_EQ(e[e.size() - 1].record.reserved, 0);
}

// One run shows every error of a manifest (twenty, then how many more),
// each with a hint where one helps; a byte-order mark at the start is no
// record.
TEST_F(ManifestTest, DiagnosticsForTheWholeManifest) {
  // EF BB BF is the byte-order mark in UTF-8. Were it taken as part of the first word, "replace"
  // would be an unknown kind and the parse would fail.
  ASSERT_TRUE(parse("\xEF\xBB\xBFreplace\nfile FSHELP.BBS\n")) << error_;
  EXPECT_EQ(manifest_.entries[0].record.type, REC_REPLACE);

  // Three of the four lines are bad, each in its own way, and all three must be reported from one
  // parse. In the last, DOCUMENTS goes down one level and the two ".." go up two, which ends above
  // the start.
  EXPECT_FALSE(
      parse("bogus\nreplace\nfile FSHELP.BBS at=1994-01-27 02:35\n"
            "file DOCUMENTS\\..\\..\\GUIDE.TXT tool.sh\n"));
  const std::string expected[] = {
      "release.manifest:1: unknown record kind \"bogus\"",
      "release.manifest:3: \"02:35\" follows at=1994-01-27: a value that holds blanks goes in "
      "double quotes, as at=\"1994-01-27 02:35\"",
      "release.manifest:4: name \"DOCUMENTS\\..\\..\\GUIDE.TXT\": a \"..\" component leaves "
      "the current directory",
  };
  // Each search begins where the last message was found, so the messages must also come in line
  // order. One that is not found leaves the position alone, and the rest are still checked.
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = error_.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n in \n" << error_;
    at = found == std::string::npos ? at : found;
  }

  std::string many;
  for (int i = 0; i < 25; i++) {
    many += "bogus\n";
  }
  EXPECT_FALSE(parse(many));
  EXPECT_NE(error_.find("release.manifest:20: "), std::string::npos);
  EXPECT_EQ(error_.find("release.manifest:21: "), std::string::npos);
  EXPECT_NE(error_.find("release.manifest: and 5 more errors"), std::string::npos) << error_;
}

TEST_F(ManifestTest, FileStampDefaultsToTheSourceModificationTime) {
  struct utimbuf times;
  // The time is built from local clock fields and expected back as the same fields, so the result
  // does not depend on the time zone of the machine.
  times.actime = times.modtime = local_time_of(2001, 9, 8, 7, 6, 5);
  ASSERT_EQ(utime((directory_ / "FSHELP.BBS").c_str(), &times), 0);
  ASSERT_TRUE(parse("file FSHELP.BBS\n")) << error_;
  const InstallRecord& record = manifest_.entries[0].record;
  // Five seconds become 5 / 2 = 2 steps of two seconds, so the stamp stands for 07:06:04.
  EXPECT_EQ(record.dos_time, (7 << 11) | (6 << 5) | 2);
  EXPECT_EQ(record.dos_date, ((2001 - 1980) << 9) | (9 << 5) | 8);

  // A time a DOS stamp cannot hold is stamped as the nearest it holds,
  // and said so in a warning.
  struct Clamped {
    time_t modified;
    uint16_t dos_time;
    uint16_t dos_date;
    const char* said;
  };
  // The lowest stamp has time 0, but its date is 0x21 and not 0, because month and day count from
  // 1. The highest has year 127, the most seven bits hold, and 29 two-second steps for :58. The
  // year 2108 lies past 2^32 seconds after 1970, so that case needs a 64-bit time_t and a file
  // system that stores such times.
  const Clamped clamped[] = {
      {local_time_of(1975, 1, 1, 0, 0, 0), 0, (0 << 9) | (1 << 5) | 1,
       "modified 1975-01-01, before what a DOS stamp holds: stamped 1980-01-01 00:00:00"},
      {local_time_of(2108, 6, 1, 12, 0, 0), (23 << 11) | (59 << 5) | 29,
       ((2107 - 1980) << 9) | (12 << 5) | 31,
       "modified 2108-06-01, after what a DOS stamp holds: stamped 2107-12-31 23:59:58"},
  };
  for (const Clamped& c : clamped) {
    SCOPED_TRACE(c.said);
    times.actime = times.modtime = c.modified;
    ASSERT_EQ(utime((directory_ / "FSHELP.BBS").c_str(), &times), 0);
    ASSERT_TRUE(parse("\nfile FSHELP.BBS\n")) << error_;
    EXPECT_EQ(manifest_.entries[0].record.dos_time, c.dos_time);
    EXPECT_EQ(manifest_.entries[0].record.dos_date, c.dos_date);
    // The entry holds the bare sentence; manifest_warnings puts the manifest's name, the line and
    // the file in front of it when it reports.
    EXPECT_EQ(manifest_.entries[0].stamp_clamped, c.said);
  }
}

TEST_F(ManifestTest, ErrorsNameTheFileAndLine) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Many cases sit just past a limit: 15 characters for the 14-byte field, 0x10000 for 16 bits,
  // 0x100000000 for 32, 39 characters for a start word of at most 38, and the last second of 1979
  // and the first minute of 2108 around the DOS years. A message is given as a fragment that may
  // stand anywhere in the error, so it should be long enough to tell one refusal from another.
  const Case cases[] = {
      {"file \"AB\\x00C\" tool.sh", "holds a NUL byte"},
      {"names loose", "names takes exact alone"},
      {"link LIB.SO", "link needs a name"},
      {"link LIB.SO \"\"", "link target \"\" is empty"},
      {"directory", "directory needs a name"},
      {"delete \"\"", "a name is needed"},
      {"execute \"\"", "execute needs a command"},
      {"directory ..\\X", "leaves the current directory"},
      {"delete \\AUTOEXEC.BAT", "leaves the current directory"},
      {"stamp C:TARN.OVL at=\"1994-01-27 02:35\"", "leaves the current directory"},
      {"file MISC\\..\\..\\X tool.sh", "leaves the current directory"},
      {"stamp TARN.OVL at=\"1979-12-31 23:59:58\"", "outside the DOS range 1980-2107"},
      {"stamp TARN.OVL at=\"2108-01-01 00:00\"", "outside the DOS range 1980-2107"},
      {"stamp TARN.OVL at=\"1994-02-30 00:00\"", "not a valid date-time"},
      {"stamp TARN.OVL at=yesterday", "not a date-time"},
      {"stamp TARN.OVL", "stamp needs at="},
      {"file MISSING.TXT", "cannot read"},
      {"file X.TXT missing/source", "cannot read"},
      {"file X.TXT .", "not a regular file"},
      {"copy X.TXT", "unknown record kind \"copy\""},
      {"replace now", "unexpected \"now\" after replace"},
      {"file X.TXT tool.sh extra", "unexpected \"extra\""},
      {"execute \"UPDATE1", "unterminated quote"},
      {"execute \"\\q\"", "unknown escape"},
      {"record 13 name=\"\\x4\"", "two hexadecimal digits"},
      {"record 70000", "neither 0-65535 nor a record kind"},
      {"record 13 name=ABCDEFGHIJKLMNO", "longer than the 14-byte field"},
      {"record 13 time=0x10000", "time= needs a number"},
      {"record 13 length=0x100000000", "length= needs a number"},
      {"record 13 length=12x", "length= needs a number"},
      {"file X.TXT tool.sh at=\"1994-01-27 02:35\" at=\"1994-01-27 02:35\"", "given twice"},
      // A refused character named as itself, with what CP437 has nearest.
      {"banner \"\xE2\x80\x94 dash\"",
       "the character \xE2\x80\x94 (U+2014) has no place in CP437, the screen's set; the "
       "nearest it has: -"},
      {"banner \"S\xC3\xA3o Paulo\"",
       "the character \xC3\xA3 (U+00E3) has no place in CP437, the screen's set; the nearest it "
       "has: a"},
      {"banner \"\xE2\x80\x9CQuoted\xE2\x80\x9D\"",
       "(U+201C) has no place in CP437, the "
       "screen's set; the nearest it has: \""},
      {"banner \"\xE6\x97\xA5\"",
       "the character \xE6\x97\xA5 (U+65E5) has no place in CP437, the screen's set"},
      // One that could act on a terminal, or hide or reorder what it shows,
      // stays escaped.
      {"banner \"\xC2\x9B"
       "2J\"",
       "the character \"\\xC2\\x9B\" (U+009B)"},
      {"banner \"a\xE2\x80\xAE"
       "b\"",
       "the character \"\\xE2\\x80\\xAE\" (U+202E)"},
      {"banner \"\xC3\"", "not UTF-8"},
      {"copyright \"a\\tb\"", "control character 0x09"},
      {"banner The Product", "quote a text that holds blanks"},
      {"banner", "banner needs a text"},
      {"start \"TWO WORDS\"", "start needs one word"},
      {"start ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLM", "more than 38"},
      {"marker ..\\CONFIG.DAT", "leaves the current directory"},
      {"marker CONFIGURATION.DAT", "longer than 13 characters"},
      {"file X.TXT tool.sh mode=4755", "setuid, setgid and sticky bits are refused"},
      {"file X.TXT tool.sh mode=rwx", "mode= needs octal permission bits"},
      {"execute SETUP optional", "required or before, and arguments, may follow"},
      {"execute SETUP required before", "unexpected \"before\""},
      {"execute SETUP arguments arguments", "unexpected \"arguments\""},
      {"file X.TXT tool.sh mtime=1700000000", "mtime= needs names exact"},
      {"directory D mode=10000", "more than a directory's mode bits (07777)"},
      {"directory D mode=2775x", "mode= needs octal mode bits"},
      {"delete X.TXT mtime=5", "unexpected \"mtime=5\""},
  };
  // Each line is parsed in a text of its own. The file lines about options name tool.sh, which
  // SetUp has made, so that a missing source cannot be what gets them refused.
  for (const Case& c : cases) {
    expect_refused_on_line_three(c.line, c.message);
  }
}

// After names exact each file, link, directory and stamp carries its
// exact time in a time record in front of its attributes: mtime= as
// given (a time before 1970 held as a timespec holds it), else a file's
// source's to the nanosecond, else at= read as local time; a link or
// directory without mtime= carries none. A directory's mode bits, setgid
// and sticky among them, go in its record.
TEST_F(ManifestTest, ExactTimesAndDirectoryModes) {
  // The first element is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time. utime() could set whole seconds only, so utimensat is used, and the file
  // system must keep nanoseconds for the first case to hold.
  struct timespec source_time[2] = {{0, UTIME_OMIT}, {1600000001, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, (directory_ / "tool.sh").c_str(), source_time, 0), 0);
  struct Case {
    const char* line;
    const char* time;  // the time record's text; 0 for none
    uint16_t reserved;
  };
  // Nanoseconds in a timespec are never negative, so -1.25 is held as -2 seconds and 750000000
  // nanoseconds forward, written "-2.750000000"; a whole -7 needs no such step. The time
  // 2001-09-09 01:46:40 is second 1000000000 in UTC. In the last case both times are given and
  // mtime= wins over at=.
  const Case cases[] = {
      {"file a tool.sh", "1600000001.987654321", 0},
      {"file a tool.sh mtime=1700000000.5", "1700000000.500000000", 0},
      {"file a tool.sh mtime=-1.25", "-2.750000000", 0},
      {"file a tool.sh mtime=-7", "-7.000000000", 0},
      {"file a tool.sh at=\"2001-09-09 01:46:40\"", "1000000000.000000000", 0},
      {"link l tool.sh mtime=1700000000.000000001", "1700000000.000000001", 0},
      {"link l tool.sh", 0, 0},
      {"directory d mode=2775 mtime=90000000000", "90000000000.000000000",
       DIRECTORY_MODE_GIVEN | 02775},
      {"directory d mode=0700", 0, DIRECTORY_MODE_GIVEN | 0700},
      {"directory d", 0, 0},
      {"stamp s at=\"2001-09-09 01:46:40\" mtime=3", "3.000000000", 0},
  };
  // The at= times are read as local time, so the zone is fixed to make the expected seconds hold
  // everywhere; tzset makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(parse(std::string("names exact\n") + c.line + "\n")) << error_;
    // The line "names exact" makes an entry of its own at the front, so the line under test is the
    // last entry, not the first.
    const ManifestEntry& entry = manifest_.entries.back();
    EXPECT_EQ(entry.record.reserved, c.reserved);
    // The time record, where there is one, comes first among the attributes, ahead of pieces such
    // as a link's target. Both links have a target to carry, so a non-empty list alone would not
    // prove a time.
    bool timed = !entry.attributes.empty() && entry.attributes[0].type == REC_TIME;
    ASSERT_EQ(timed, c.time != 0);
    if (timed) {
      // One byte more than a piece can hold, for the NUL that the comparison below needs.
      char text[TEXT_PIECE_SIZE + 1];
      text_piece(entry.attributes[0], text);
      EXPECT_STREQ(text, c.time);
    }
  }
  // Digits are needed on both sides of the point and at most nine after it; an exponent or a plus
  // sign is refused. The large values show an upper limit: 90000000000 is taken above, 94672800001
  // is not.
  for (const char* refused : {"mtime=", "mtime=1.", "mtime=.5", "mtime=1.0000000001",
                              "mtime=100000000000", "mtime=94672800001", "mtime=1e9", "mtime=+5"}) {
    EXPECT_FALSE(parse(std::string("names exact\nfile a tool.sh ") + refused + "\n")) << refused;
    EXPECT_NE(error_.find("mtime="), std::string::npos) << error_;
  }
  // Without TZ the C library goes back to the system's default zone, and the second tzset makes it
  // do so for tests that run later in this process.
  unsetenv("TZ");
  tzset();
}

// A license file becomes the license's records, which read back whole:
// UTF-8 in CP437, tabs as blanks to the next eighth column, CRLF as LF;
// one CP437 cannot show, twice, empty or too long is refused, and the line
// named.
TEST_F(ManifestTest, ALicenseBecomesItsRecords) {
  // The first two lines try the three conversions; the forty clauses after them make the text long
  // enough to need many records.
  std::string text = "Caf\xC3\xA9 license\r\n\tone\r\n";
  for (int i = 0; i < 40; i++) {
    text += "clause " + std::to_string(i) + "\n";
  }
  write_file(directory_ / "LICENSE", text);
  ASSERT_TRUE(parse("license LICENSE\nfile a tool.sh\n")) << error_;
  ProductLicense license;
  // The length says how much has been taken so far, so it must be 0 before the first piece.
  license.length = 0;
  size_t records = 0;
  for (const ManifestEntry& entry : manifest_.entries) {
    if (entry.record.type == REC_LICENSE) {
      EXPECT_TRUE(take_license_piece(entry.record, &license)) << records;
      records++;
    }
  }
  // In CP437 0x82 is the e with an acute accent. The tab stands at column 0 and so becomes eight
  // blanks, and both carriage returns are gone.
  std::string expected = "Caf\x82 license\n        one\n";
  for (int i = 0; i < 40; i++) {
    expected += "clause " + std::to_string(i) + "\n";
  }
  // The string is built from the length, not up to a NUL, so the length is checked along with the
  // bytes.
  EXPECT_EQ(std::string(license.text, static_cast<size_t>(license.length)), expected);
  // Pieces hold 22 bytes, and adding 21 rounds the division up. The converted text is 25 + 90 +
  // 300 = 415 bytes: 18 full pieces and one of 19 bytes, so 19 records.
  EXPECT_EQ(records, (expected.size() + 21) / 22);
  // A piece out of order is not taken.
  InstallRecord skipped = manifest_.entries[2].record;
  // With nothing taken yet the first piece is the one expected, while the copy is the third.
  license.length = 0;
  EXPECT_FALSE(take_license_piece(skipped, &license));

  // The bad character is on the second line, and the message must give the line within the license
  // file. The next file holds nothing but blanks and newlines, which counts as empty.
  write_file(directory_ / "SMILE", "fine\nnot \xF0\x9F\x98\x80\n");
  write_file(directory_ / "EMPTY", "\n  \n");
  write_file(directory_ / "HUGE", std::string(70000, 'x'));
  struct Case {
    const char* manifest;
    const char* message;
  };
  const Case cases[] = {
      {"license SMILE\n", "SMILE, line 2: the character"},
      {"license LICENSE\nlicense LICENSE\n", "license is given twice"},
      {"license EMPTY\n", "is empty"},
      {"license HUGE\n", "more than 65536"},
      {"license MISSING\n", "cannot read the license"},
      {"license\n", "license needs a file"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse(c.manifest)) << c.manifest;
    EXPECT_NE(error_.find(c.message), std::string::npos) << error_;
  }
}

// Names a DOS name cannot hold are carried in full and matched as Linux
// names (a '\\' of a DOS manifest still separates); a marker, which stays a
// DOS name, is refused with the reason.
TEST_F(ManifestTest, NamesADosNameCannotHoldAreCarriedInFull) {
  struct Case {
    const char* name;
    const char* carried;  // as the installer takes it
    const char* marker_problem;
  };
  // The reasons in the last column are those a marker is refused for. In DOCUMENTS\GUIDE.TXT it is
  // the whole path of 19 characters that is too long, and the carried form has a slash where the
  // manifest has a backslash. The tab in "A\tB" is a real tab character in the manifest, not an
  // escape.
  const Case cases[] = {
      {"A*.TXT", "A*.TXT", "holds '*'"},
      {"\"A B.TXT\"", "A B.TXT", "holds a space"},
      {"A+B.TXT", "A+B.TXT", "holds '+'"},
      {"\"A\\\"B\"", "A\"B", "holds '\"'"},
      {"\"na\xC3\xAFve.txt\"", "na\xC3\xAFve.txt", "outside ASCII"},
      {"\"A\tB\"", "A\tB", "control character 0x09"},
      {"TARN.OVL.", "TARN.OVL.", "ends in a dot"},
      {"DOCUMENTS\\GUIDE.TXT", "DOCUMENTS/GUIDE.TXT", "longer than 13 characters"},
      {"changelog.Debian.gz", "changelog.Debian.gz", "longer than 13 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(parse(std::string("file ") + c.name + " tool.sh\n")) << error_;
    const ManifestEntry& entry = manifest_.entries[0];
    EXPECT_EQ(entry.name, c.carried);
    EXPECT_TRUE(entry.linux_name);
    EXPECT_STREQ(entry.record.name, "") << "an installer that knows no carried name finds none";
    ASSERT_FALSE(entry.attributes.empty());
    EXPECT_EQ(entry.attributes[0].type, REC_ATTRIBUTE);
    // This has to stay last in the loop: it parses again, which replaces manifest_ and leaves the
    // reference entry pointing at an element that is gone.
    expect_refused_on_line_three((std::string("marker ") + c.name).c_str(), c.marker_problem);
  }
  // These names need no carried form, so no attribute goes with them. The raw record shows that
  // its name= goes into the field as it is, even with a space.
  for (const char* good : {"directory .", "directory MISC\\.", "file TARN.OVL tool.sh",
                           "file A_B-C~1.$$$ tool.sh", "record delete name=\"A B.TXT\""}) {
    EXPECT_TRUE(parse(std::string(good) + "\n")) << good << " -> " << error_;
    EXPECT_TRUE(manifest_.entries[0].attributes.empty()) << good;
  }
}

// After "names exact" every name is a Linux name: a short one that is also
// a DOS name stays in the field, a backslash is part of a name, case
// variants are two files; long names, long commands and link targets are
// carried, each in pieces in front of their record.
TEST_F(ManifestTest, LinuxNamesLinksAndLongCommands) {
  // 256 bytes in all, but the longer component has 250, within the 255 allowed for one.
  std::string long_name = "share/" + std::string(250, 'n');
  ASSERT_TRUE(
      parse("names exact\n"
            "file README tool.sh\n"
            "file readme tool.sh\n"
            "file \"a\\\\b\" tool.sh\n"
            "directory share\n"
            "directory " +
            long_name +
            "\n"
            "link libfoo.so libfoo.so.1\n"
            "execute \"sh scripts/post-install.sh --configure\" required\n"))
      << error_;
  const std::vector<ManifestEntry>& entries = manifest_.entries;
  // Eight lines make eight entries: the names line is an entry too, so the indexes below start
  // from it.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].record.type, REC_NAMES);
  EXPECT_STREQ(entries[0].record.name, "exact");
  EXPECT_STREQ(entries[1].record.name, "README");
  // Its name fits the field: in front of it only its exact time.
  ASSERT_EQ(entries[1].attributes.size(), 1u);
  EXPECT_EQ(entries[1].attributes[0].type, REC_TIME);
  // The case check in manifest_warnings looks at DOS names only. Other warnings may turn up here,
  // so the loop looks for this one text and not for an empty list.
  for (const std::string& warning : manifest_warnings(manifest_, "release.manifest", "SETUP")) {
    EXPECT_EQ(warning.find("only in case"), std::string::npos)
        << "README and readme are two files: " << warning;
  }
  // The manifest has two backslashes inside quotes, the escape for one, and that one stays in the
  // name instead of separating a directory.
  EXPECT_EQ(entries[3].name, "a\\b");
  EXPECT_STREQ(entries[3].record.name, "") << "an older installer would split a\\b";
  EXPECT_EQ(entries[5].name, long_name);
  // 256 bytes in pieces of 22 make (256 + 21) / 22 = 12 records. There is no time record to add,
  // as the directory has no mtime=.
  EXPECT_EQ(entries[5].attributes.size(), (long_name.size() + 21) / 22);
  EXPECT_EQ(entries[6].record.type, REC_LINK);
  EXPECT_STREQ(entries[6].record.name, "libfoo.so");
  ASSERT_EQ(entries[6].attributes.size(), 1u);
  // The high byte of an attribute's reserved field tells its kind.
  EXPECT_EQ(entries[6].attributes[0].reserved >> 8, ATTRIBUTE_LINK_TARGET);
  EXPECT_EQ(entries[7].name, "sh scripts/post-install.sh --configure");
  EXPECT_STREQ(entries[7].record.name, "exit 1") << "fails where it cannot run as written";
  EXPECT_EQ(entries[7].record.reserved, EXECUTE_REQUIRED);

  struct Refused {
    std::string manifest;
    const char* message;
  };
  // The directory name is one byte over the limit for a component. The last name has a component
  // of 4000 bytes and 4201 in all; what is reported is the length of the whole.
  const Refused refused[] = {
      {"file A tool.sh\nnames exact\n", "release.manifest:2: names exact must come before"},
      {"names exact\nfile /etc/passwd tool.sh\n", "release.manifest:2: name \"/etc/passwd\": an"},
      {"names exact\nlink a/../../b x\n", "release.manifest:2: name \"a/../../b\": a \"..\""},
      {"names exact\ndirectory \"" + std::string(256, 'x') + "\"\n", "longer than 255 bytes"},
      {"file \"" + std::string(4000, 'x') + "/" + std::string(200, 'y') + "\" tool.sh\n",
       "longer than 4095 bytes"},
  };
  for (const Refused& c : refused) {
    EXPECT_FALSE(parse(c.manifest)) << c.manifest;
    EXPECT_NE(error_.find(c.message), std::string::npos) << error_;
  }
}

// Warnings: no product texts, a directory whose parent no earlier record
// creates, a file or stamp in a directory none creates, a command word that
// names the installer itself, one whose program went elsewhere or is
// nowhere. Each case's manifest gives the product's texts unless it is
// about them.
TEST_F(ManifestTest, WarningsForWhatCannotWorkAtTheUsersSite) {
  const std::string texts = "banner \"  Acme 2\"\ncopyright \"  (C) Acme\"\nstart ACME\n";
  struct Case {
    const char* what;
    std::string manifest;
    const char* output;
    const char* warning;  // nullptr: none
    bool with_texts = true;
  };
  // Directories are quoted with the destination in front: after "directory M" the stamp X\B.TXT
  // needs M\X, and m\B.TXT needs M\M, not M. SETUP.DAT is not a program's name, so the word SETUP
  // does not stand for it. The case with "sh -c true" needs an sh on the PATH of the machine that
  // runs the test.
  const Case cases[] = {
      {"no product texts", "file A.TXT tool.sh\n", "SETUP.EXE",
       "release.manifest: no banner, copyright or start line: the installer will show the "
       "example release's",
       false},
      {"a banner alone", "banner \"Acme\"\n", "SETUP.EXE", "no copyright or start line", false},
      {"the example's own texts",
       "banner \"          TarnBBS-DOS v2.35 - The Computer-Based Information System\"\n"
       "copyright \"        Copyright (c) 1989-1994 Tarn Software Group. All rights "
       "reserved.\"\nstart TARN\n",
       "SETUP.EXE", nullptr, false},
      {"no parent", "directory DOCS\\SUB\n", "SETUP.EXE", "no earlier record creates \"DOCS\""},
      {"parent made first", "directory docs\ndirectory DOCS\\SUB\n", "SETUP.EXE", nullptr},
      {"parent of the parent", "directory A\ndirectory A\\B\\C\n", "SETUP.EXE", "creates \"A\\B\""},
      {"a file in a directory none makes", "file SUB\\A.TXT tool.sh\n", "SETUP.EXE",
       "file \"SUB\\A.TXT\": no earlier record creates \"SUB\""},
      {"a stamp in one", "directory M\nstamp X\\B.TXT at=\"1994-01-27 02:35\"\n", "SETUP.EXE",
       "stamp \"X\\B.TXT\": no earlier record creates \"M\\X\""},
      {"a file in a directory made", "directory M\nfile A.TXT tool.sh\nfile m\\B.TXT tool.sh\n",
       "SETUP.EXE", "creates \"M\\M\""},
      {"a file in the destination", "directory M\\N\n", "SETUP.EXE", "creates \"M\""},
      {"the installer's own name", "execute SETUP\n", "out/SETUP.EXE",
       "names the installer itself"},
      {"with its extension", "execute \"setup.exe /q\"\n", "SETUP.EXE", "the installer itself"},
      {"no extension packed", "execute SETUP\n", "SETUP", "the installer itself"},
      {"another program packed", "file SETUPX.BAT tool.sh\nexecute SETUPX\n", "SETUP.EXE", nullptr},
      {"a data file's name", "file SETUP.BAT tool.sh\nexecute SETUP\n", "SETUP.DAT", nullptr},
      {"a program packed into another directory",
       "directory MISC\nfile SETUP.BAT tool.sh\ndirectory .\nexecute SETUP\n", "INSTALL.EXE",
       "execute \"SETUP\": its program went into \"MISC\", but commands run in the current "
       "directory"},
      {"a program neither packed nor here", "execute FROBNICATE9\n", "SETUP.EXE",
       "\"FROBNICATE9\" is neither packed nor a command of this machine"},
      {"a command of this machine", "execute \"sh -c true\"\nexecute \"exit 0\"\n", "SETUP.EXE",
       nullptr},
      {"a program by its path here, not packed", "execute \"./setup.sh --go\"\n", "SETUP.EXE",
       "\"./setup.sh\" is not packed into the current directory, where commands run"},
      {"a program by its path here, packed",
       "names exact\nfile setup.sh tool.sh\nexecute \"./setup.sh --go\"\n", "SETUP.EXE", nullptr},
      {"a program by its path here, packed elsewhere",
       "names exact\ndirectory bin\nfile setup.sh tool.sh\ndirectory .\n"
       "execute \"./setup.sh --go\"\n",
       "SETUP.EXE", "is not packed into the current directory"},
      {"names that differ in case", "file A.TXT tool.sh\nfile a.txt tool.sh\n", "SETUP.EXE",
       "release.manifest:5: file \"a.txt\" differs from \"A.TXT\" (line 4) only in case"},
      {"the same name in another directory",
       "file A.TXT tool.sh\ndirectory M\nfile a.txt tool.sh\n", "SETUP.EXE", nullptr},
      {"one name twice", "file A.TXT tool.sh\nfile A.TXT tool.sh\n", "SETUP.EXE", nullptr},
      {"the same file through its directory",
       "directory M\nfile A.TXT tool.sh\ndirectory .\n"
       "file m\\a.txt tool.sh\n",
       "SETUP.EXE", "only in case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(parse((c.with_texts ? texts : "") + c.manifest)) << error_;
    std::vector<std::string> warnings = manifest_warnings(manifest_, "release.manifest", c.output);
    if (c.warning == nullptr) {
      // The text after << is evaluated only when the check fails, and then there is a first
      // warning to show.
      EXPECT_TRUE(warnings.empty()) << warnings[0];
      continue;
    }
    // Exactly one warning is wanted, so a manifest that draws a second one for another reason
    // fails as well.
    ASSERT_EQ(warnings.size(), 1u) << warnings[0];
    EXPECT_EQ(warnings[0].rfind("release.manifest:", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
  }
}

TEST_F(ManifestTest, LayoutNeedsTheStubWithinTheTrailersReach) {
  ASSERT_TRUE(parse("replace\nfile FSHELP.BBS\nreplace\n")) << error_;
  // The trailer holds the script's start in 32 bits; the script itself
  // may reach past 4 GiB.
  EXPECT_TRUE(check_layout(manifest_, 0xFFFFFFFFull, "release.manifest", &error_));
  // 0xFFFFFFFF is the largest start that 32 bits hold; this is the first one beyond it.
  EXPECT_FALSE(check_layout(manifest_, 0x100000000ull, "release.manifest", &error_));
  EXPECT_NE(error_.find("the stub is larger"), std::string::npos) << error_;
}

TEST_F(ManifestTest, EntryOverTwoGibibytesCarriesItsLength) {
  // A sparse source file costs no disk space; stored, it is packed as it
  // stands, its holes as zeros.
  std::string big = directory_ / "BIG.DAT";
  write_file(big, "");
  // 2147483647 is 2^31 - 1, the most a signed 32-bit length holds. At that size the length still
  // goes in the record and no attribute is made.
  ASSERT_EQ(truncate(big.c_str(), 2147483647LL), 0);
  ASSERT_TRUE(parse("file BIG.DAT store at=\"1994-01-27 02:35\"\n")) << error_;
  EXPECT_EQ(manifest_.entries[0].record.length, 2147483647);
  EXPECT_TRUE(manifest_.entries[0].attributes.empty());
  ASSERT_EQ(truncate(big.c_str(), 5000000000LL), 0);
  ASSERT_TRUE(parse("file BIG.DAT store at=\"1994-01-27 02:35\"\n")) << error_;
  const ManifestEntry& entry = manifest_.entries[0];
  EXPECT_EQ(entry.record.length, -1) << "an older installer refuses the file as damaged";
  // The real length goes along as decimal digits in a single attribute record. Its reserved field
  // is compared whole, so the byte below the kind must be 0 for this lone piece.
  ASSERT_EQ(entry.attributes.size(), 1u);
  EXPECT_EQ(entry.attributes[0].reserved, ATTRIBUTE_LENGTH << 8);
  EXPECT_STREQ(entry.attributes[0].name, "5000000000");
  EXPECT_EQ(entry.data_size, 5000000000u);
}

}  // namespace
