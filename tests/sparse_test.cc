// End-to-end tests of sparse files: the packer carries only their data,
// and the installer writes those where they lie and leaves the holes as
// holes, on a writer thread or on its own, plain or compressed, and in
// --extract.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

using SparseTest = InstallerFixture;

// Writes data at offset of a file of size bytes, the rest holes.
void write_sparse(const std::string& path, off_t size,
                  const std::vector<std::pair<off_t, std::string>>& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (const auto& [offset, bytes] : data) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
}

off_t allocated(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_blocks * 512;
}

// 64 MiB with data at its start, in its middle and near its end (a hole
// after them), and 8 MiB of holes alone: each installs with the same bytes and about as
// little disk as its data take, whether a writer or the walk itself
// writes it (preserve mode), plain or compressed.
TEST_F(SparseTest, HolesStayHoles) {
  std::string random(3 << 20, '\0');
  for (size_t i = 0; i < random.size(); i++) {
    random[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  const off_t SIZE = off_t{64} << 20;
  write_sparse(package_ / "disk.img", SIZE,
               {{0, "HEAD"}, {off_t{20} << 20, random}, {SIZE - (off_t{2} << 20), "TAIL"}});
  write_sparse(package_ / "empty.img", off_t{8} << 20, {});
  if (allocated(package_ / "disk.img") > (off_t{8} << 20)) {
    GTEST_SKIP() << "this file system keeps no holes";
  }
  struct Case {
    const char* what;
    const char* mode;  // the manifest's first line
    bool compress;
  };
  const Case cases[] = {
      {"on a writer", "replace", false},
      {"on a writer, compressed", "replace", true},
      {"by the walk", "preserve", false},
      {"by the walk, compressed", "preserve", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(package_ / "m", std::string("names exact\n") + c.mode +
                                   "\ndirectory .\nfile disk.img\nfile empty.img\n");
    std::vector<std::string> pack = {MKINSTALLER_PATH, "m", "SPARSE.EXE"};
    if (c.compress) {
      pack.insert(pack.begin() + 1, "--compress");
    }
    CommandResult packed = run_command(pack, package_.path());
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_LT(fs::file_size(package_ / "SPARSE.EXE"), uintmax_t{5} << 20)
        << "the installer carries the data alone";
    CommandResult listed = run_command({MKINSTALLER_PATH, "--list", "SPARSE.EXE"}, package_.path());
    EXPECT_NE(listed.out.find("67108864  "), std::string::npos) << listed.out;
    // Its data as the file system keeps them: the bytes written, rounded
    // out to its blocks.
    size_t data = listed.out.find("sparse, ");
    ASSERT_NE(data, std::string::npos) << listed.out;
    uint64_t data_size = std::stoull(listed.out.substr(data + 8));
    EXPECT_GE(data_size, 3145736u);
    EXPECT_LT(data_size, 3145736u + (1 << 20));
    EXPECT_NE(listed.out.find("sparse, 0 of data"), std::string::npos) << listed.out;

    fs::remove_all(target_);
    fs::create_directories(target_);
    RunResult result = run_installer(package_ / "SPARSE.EXE", target_);
    expect_completed(result);
    ScratchDirectory extracted;
    CommandResult extraction =
        run_command({MKINSTALLER_PATH, "--extract", package_ / "SPARSE.EXE", extracted.path()});
    EXPECT_EQ(extraction.status, 0) << extraction.err;
    for (const std::string& directory : {target_, extracted.path()}) {
      for (const char* name : {"disk.img", "empty.img"}) {
        SCOPED_TRACE(directory + "/" + name);
        std::string installed = directory + "/" + name;
        EXPECT_EQ(fs::file_size(installed), fs::file_size(package_ / name));
        EXPECT_TRUE(read_file(installed) == read_file(package_ / name)) << "the same bytes";
        EXPECT_LE(allocated(installed), allocated(package_ / name) + (off_t{1} << 20));
      }
    }
  }
}

}  // namespace
