// Tests of the packer's writer as a library: what write_installer makes of
// a manifest is a file the installer's own check passes, holding the
// manifest's records in order and each entry's data at its place, whatever
// the blocks it was written in.
#include "tools/pack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installer/format/script_check.h"
#include "tests/installer_fixture.h"
#include "tools/listing.h"

namespace {

struct SeenRecord {
  uint64_t offset;
  InstallRecord record;
};

TEST(PackTest, WrittenInstallersPassTheCheckWithEveryRecordAndByteInPlace) {
  struct Case {
    const char* what;
    std::string manifest;
    uint64_t stub_size;  // of a stub of another kind: its trailer says where the script is
    bool with_check;
  };
  const uint64_t MIB = 1 << 20;
  const Case cases[] = {
      {"an empty manifest", "", 1000, true},
      {"an empty manifest without a check record", "", 1000, false},
      {"the product's texts",
       "banner \"  Acme Board 2.0\"\ncopyright \"(C) 1994 Acme\"\n"
       "start ACME\nmarker ACME.CFG\nfile SMALL.TXT SMALL\n",
       4096, true},
      // The large entry's data runs over the first 1 MiB block's end, the
      // small one's stands right on it.
      {"entries across a block boundary", "file BIG.DAT BIG\nfile SMALL.TXT SMALL\n", MIB - 5000,
       true},
  };
  ScratchDirectory scratch;
  write_file(scratch / "SMALL", "small file\n");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); i++) {
    big[i] = static_cast<char>(i * 7 + i / 251);
  }
  write_file(scratch / "BIG", big);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(scratch / "STUB", std::string(c.stub_size, 'S'));
    Manifest manifest;
    std::string error;
    ASSERT_TRUE(parse_manifest(c.manifest, "test.manifest", scratch.path(), &manifest, &error))
        << error;
    std::string output = scratch / "OUT.EXE";
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        write_installer(manifest, scratch / "STUB", c.stub_size, c.with_check, fd, output, &error))
        << error;
    close(fd);

    std::vector<SeenRecord> seen;
    ScriptCheck check;
    std::string problem;
    ASSERT_TRUE(check_installer(
        output,
        [&](uint64_t offset, const InstallRecord& record, const ScriptEntry*) {
          seen.push_back({offset, record});
        },
        &check, &problem))
        << problem;
    EXPECT_EQ(check.verdict, c.with_check ? SCRIPT_INTACT : SCRIPT_UNCHECKED);

    std::string written = read_file(output);
    EXPECT_EQ(written.substr(0, c.stub_size), std::string(c.stub_size, 'S'));
    size_t first = c.with_check ? 1 : 0;
    ASSERT_EQ(seen.size(), manifest.entries.size() + first);
    if (c.with_check) {
      EXPECT_EQ(seen[0].offset, c.stub_size);
      EXPECT_EQ(seen[0].record.type, REC_CHECK);
    }
    uint64_t next = c.stub_size + first * RECORD_SIZE;
    for (size_t i = 0; i < manifest.entries.size(); i++) {
      const ManifestEntry& entry = manifest.entries[i];
      const SeenRecord& record = seen[i + first];
      EXPECT_EQ(record.offset, next) << "record " << i;
      EXPECT_EQ(record.record.type, entry.record.type) << "record " << i;
      EXPECT_STREQ(record.record.name, entry.record.name) << "record " << i;
      if (!entry.source.empty()) {
        EXPECT_EQ(written.substr(next + RECORD_SIZE, entry.data_size), read_file(entry.source))
            << "record " << i;
      }
      next += RECORD_SIZE + entry.data_size;
    }
    EXPECT_EQ(written.size(), next + TRAILER_SIZE);
    EXPECT_EQ(read_le32(reinterpret_cast<const unsigned char*>(written.data()) + written.size() -
                        TRAILER_SIZE),
              c.stub_size);
  }
}

// A source that is not the size it had when the manifest was read fails
// the write, naming it.
TEST(PackTest, ASourceThatChangedFailsTheWrite) {
  ScratchDirectory scratch;
  write_file(scratch / "STUB", "stub");
  write_file(scratch / "DATA", "twelve bytes");
  Manifest manifest;
  std::string error;
  ASSERT_TRUE(
      parse_manifest("file DATA.TXT DATA\n", "test.manifest", scratch.path(), &manifest, &error));
  write_file(scratch / "DATA", "now longer than before");
  std::string output = scratch / "OUT.EXE";
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(write_installer(manifest, scratch / "STUB", 4, true, fd, output, &error));
  close(fd);
  EXPECT_NE(error.find("DATA is not 12 bytes long"), std::string::npos) << error;
}

}  // namespace
