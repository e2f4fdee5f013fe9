// Compressed installers: what --compress packs comes back byte for byte as
// the plain installer gives it, and stored data that is no valid encoding
// of its file (crafted frames) fails that file, the old one whole.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <zstd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "installer/format/entry_attributes.h"
#include "installer/format/record.h"
#include "tests/installer_fixture.h"

namespace fs = std::filesystem;

namespace {

using CompressedTest = InstallerFixture;

// Every file of a tree by its path: bytes, modes and modification time.
std::map<std::string, std::string> files_of(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& [path, state] : snapshot_tree(root)) {
    if (path != "INSTALL.EXE") {
      files[path] = state + " " + read_file(root + "/" + path);
    }
  }
  return files;
}

std::string text_of(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; line++) {
    text += "line " + std::to_string(line) + " of a text that compresses well\n";
  }
  return text.substr(0, size);
}

// A raw attribute record of a crafted manifest, of one of the kinds of
// entry_attributes.h: a text of up to a whole piece (22 bytes), what does
// not fit the name field in the time, date and length fields behind it.
std::string attribute_line(int kind, const std::string& text) {
  char reserved[8];
  std::snprintf(reserved, sizeof reserved, "0x%02X00", kind);
  std::string line =
      std::string("record 0x5441 reserved=") + reserved + " name=\"" + text.substr(0, 14) + "\"";
  if (text.size() > 14) {
    std::string piece = text;
    piece.resize(TEXT_PIECE_SIZE, '\0');
    auto byte = [&](size_t at) {
      return static_cast<unsigned long>(static_cast<unsigned char>(piece[at]));
    };
    line += " time=" + std::to_string(byte(14) | byte(15) << 8) +
            " date=" + std::to_string(byte(16) | byte(17) << 8) +
            " length=" + std::to_string(byte(18) | byte(19) << 8 | byte(20) << 16 | byte(21) << 24);
  }
  return line + "\n";
}

// The attributes of a file stored as stored bytes of an encoding.
std::string encoded_lines(size_t stored, const std::string& encoding) {
  return attribute_line(ATTRIBUTE_LENGTH, std::to_string(stored)) +
         attribute_line(ATTRIBUTE_ENCODING, encoding);
}

// Packs a crafted manifest behind the decoding stub as X.EXE.
bool pack_crafted(const ScratchDirectory& package, const std::string& manifest) {
  write_file(package / "m", manifest);
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--stub", test_stub(true), package / "m", package / "X.EXE"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  return packed.status == 0;
}

// A crafted X.EXE that no packer writes: --verify calls it damaged, and
// the installer refuses it before it touches anything.
void expect_refused_whole(const ScratchDirectory& package) {
  CommandResult verified = run_command({MKINSTALLER_PATH, "--verify", package / "X.EXE"});
  EXPECT_NE(verified.status, 0);
  EXPECT_NE(verified.err.find("damaged"), std::string::npos) << verified.err;
  ScratchDirectory product;
  RunResult result = run_installer(package / "X.EXE", product.path());
  EXPECT_EQ(result.exit_status, EXIT_DAMAGED);
  EXPECT_NE(result.output.find("nothing was changed"), std::string::npos) << result.output;
  EXPECT_EQ(snapshot_tree(product.path()).size(), 1u) << "refused before anything was touched";
}

// A run on the writers, or on one processor, where the main thread decodes.
RunOptions on_processors(bool one_processor, const std::string& installer) {
  RunOptions options;
  if (one_processor) {
    options.argv = {"/usr/bin/taskset", "-c", "0", installer};
  }
  return options;
}

// Kills the program once the status line says it unpacks a file: its
// writers have it then.
std::function<void(const std::string&, TerminalScreen&, pid_t, int)> kill_once_unpacking() {
  bool sent = false;
  return [sent](const std::string&, TerminalScreen& screen, pid_t program, int) mutable {
    if (!sent && screen.text(25, 1, 10) == "Unpacking:") {
      kill(program, SIGKILL);
      sent = true;
    }
  };
}

// Runs installer in directory, emptied and filled by prepare, which gives
// the run's options, and kills it with SIGKILL once the bar shows cells.
// On a busy machine the frame that shows them can come only after the
// last byte was written: a run the kill did not reach is tried again, up
// to three times.
RunResult run_killed_at_cells(const std::string& installer, const std::string& directory, int cells,
                              const std::function<RunOptions()>& prepare) {
  RunResult killed;
  for (int attempt = 0; attempt < 3 && killed.signal != SIGKILL; attempt++) {
    fs::remove_all(directory);
    fs::create_directories(directory);
    RunOptions options = prepare();
    options.on_output = cells > 0 ? kill_at_bar_cells(cells) : kill_once_unpacking();
    killed = run_installer(installer, directory, options);
  }
  return killed;
}

TEST_F(CompressedTest, ComesBackAsThePlainInstallerGivesIt) {
  std::mt19937 random(2026);
  std::string noise(300000, '\0');
  for (char& c : noise) {
    c = static_cast<char>(random());
  }
  source("small1.txt", text_of(900));
  source("small2.txt", text_of(5000));
  source("small3.txt", text_of(7000));
  source("large.txt", text_of(9 << 20));  // three frames
  source("noise.bin", noise);
  source("kept.txt", text_of(70000));
  source("empty", "");
  // Files much like an earlier one, which their frames decode after: one
  // stored as it is (noise alone), one compressed (noise, then text).
  std::string edited = noise;
  edited[1000] ^= 1;
  edited[200000] ^= 1;
  source("noise-edited.bin", edited);
  source("mixed.bin", noise + text_of(1 << 20));
  source("mixed-edited.bin", edited + text_of(1 << 20) + "more");
  // Several after the same bytes, decoded on several threads at once.
  std::string several;
  for (int i = 0; i < 6; i++) {
    std::string variant = noise;
    variant[5000 + i] ^= 0x40;
    std::string name = "variant" + std::to_string(i) + ".bin";
    source(name, variant);
    several += "file " + name + "\n";
  }
  // The same bytes again, under other names and in another directory.
  const std::string manifest =
      "names exact\nfile small1.txt\nfile small3.txt\nfile small2.txt\nfile large.txt mode=0640\n"
      "file noise.bin\nfile kept.txt store\nfile empty\nfile noise-edited.bin\nfile mixed.bin\n"
      "file mixed-edited.bin\n" +
      several +
      "directory copies\n"
      "file small2.txt\nfile large.txt\nfile noise.bin\nfile mixed-edited.bin\n";
  std::string plain = pack_installer(package_.path(), manifest, "PLAIN.EXE");
  write_file(package_ / "z.manifest", manifest);
  CommandResult packed = run_command(
      {MKINSTALLER_PATH, "--compress=fast", package_ / "z.manifest", package_ / "Z.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_LT(fs::file_size(package_ / "Z.EXE") - fs::file_size(test_stub(true)),
            (fs::file_size(plain) - fs::file_size(test_stub())) / 2);

  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", package_ / "Z.EXE"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* name : {"small1.txt", "small2.txt", "small3.txt", "large.txt"}) {
    std::vector<std::string> row = listing_row(listed.out, "file", name);
    ASSERT_FALSE(row.empty()) << name << "\n" << listed.out;
    EXPECT_NE(row[6].find("zstd, "), std::string::npos) << name;
  }
  // Each copy reuses the bytes stored for the first.
  size_t copies = 0;
  for (size_t at = listed.out.find("the bytes at script offset"); at != std::string::npos;
       at = listed.out.find("the bytes at script offset", at + 1)) {
    copies++;
  }
  EXPECT_EQ(copies, 4u) << listed.out;
  // The edited files are stored as little more than their edits.
  for (const char* name :
       {"noise-edited.bin", "mixed-edited.bin", "variant0.bin", "variant5.bin"}) {
    std::vector<std::string> row = listing_row(listed.out, "file", name);
    ASSERT_FALSE(row.empty()) << name << "\n" << listed.out;
    const std::string& listing = row[6];
    EXPECT_NE(listing.find("after the "), std::string::npos) << listing;
    size_t stored = listing.find("zstd, ");
    ASSERT_NE(stored, std::string::npos) << listing;
    EXPECT_LT(std::stoul(listing.substr(stored + 6)), 20000u) << listing;
  }
  EXPECT_NE(listed.out.rfind("after the "), listed.out.find("after the ")) << "the copy's too";
  // Two small files share one frame, held by the first; the one whose
  // bytes a copy reuses is stored alone.
  EXPECT_NE(listing_row(listed.out, "file", "small3.txt")[6].find("zstd, in its group's frame"),
            std::string::npos)
      << listed.out;
  for (const char* name : {"noise.bin", "kept.txt", "empty"}) {
    std::vector<std::string> row = listing_row(listed.out, "file", name);
    ASSERT_FALSE(row.empty()) << name << "\n" << listed.out;
    EXPECT_EQ(row[6].find("zstd"), std::string::npos) << name << ": stored as it is";
  }

  RunResult from_plain = run_installer(plain, target_);
  expect_completed(from_plain);
  auto expected = files_of(target_);
  // Decoded on the writer threads (a group's frame too, its files waiting
  // for it), written on the main thread where the pool cannot go (no
  // O_TMPFILE), and all of it on the main thread where there is no pool
  // (one processor); and over an installation of the same files, each
  // replaced.
  for (int tmpfile_error : {0, EOPNOTSUPP, -1}) {
    SCOPED_TRACE(tmpfile_error);
    ScratchDirectory again;
    RunOptions options;
    options.tmpfile_error = tmpfile_error > 0 ? tmpfile_error : 0;
    if (tmpfile_error < 0) {
      options.argv = {"/usr/bin/taskset", "-c", "0", again / "INSTALL.EXE"};
    }
    for (int round = 0; round < 2; round++) {
      RunResult from_compressed = run_installer(package_ / "Z.EXE", again.path(), options);
      EXPECT_EQ(from_compressed.exit_status, EXIT_COMPLETE) << from_compressed.output;
      EXPECT_EQ(files_of(again.path()), expected);
    }
  }
  ScratchDirectory extracted;
  CommandResult extraction =
      run_command({MKINSTALLER_PATH, "--extract", package_ / "Z.EXE", extracted / "out"});
  EXPECT_EQ(extraction.status, 0) << extraction.err;
  EXPECT_EQ(files_of(extracted / "out"), expected);
}

// A frame of text, as the packer would write it, after prefix where given.
std::string frame_of(const std::string& text, int window_log = 0, const std::string& prefix = "") {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  if (window_log != 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  }
  if (!prefix.empty()) {
    ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size());
  }
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  size_t size = ZSTD_compress2(context, frame.data(), frame.size(), text.data(), text.size());
  ZSTD_freeCCtx(context);
  frame.resize(size);
  return frame;
}

// Stored bytes that are no encoding of their file's length fail that
// file: the old one stays whole, nothing past the length is written, the
// run is incomplete and says why; the next file is installed.
TEST_F(CompressedTest, CraftedFramesFailTheirFile) {
  const std::string text = text_of(100000);
  const std::string frame = frame_of(text);
  std::string broken = frame;
  broken[0] ^= 0x55;  // no frame's magic number
  // A frame whose window is larger than the installer allows, and frames
  // within the window that hold more than a frame may, one that says so
  // in its header and one that does not.
  const std::string wide_text = text_of(6 << 20);
  const std::string long_text = text_of((4 << 20) + 1);
  std::string undeclared(ZSTD_compressBound(long_text.size()), '\0');
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 22);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  undeclared.resize(ZSTD_compress2(context, undeclared.data(), undeclared.size(), long_text.data(),
                                   long_text.size()));
  ZSTD_freeCCtx(context);
  // "hello" as a frame of zstd's format 0.7, which its library still
  // decodes and the installer does not.
  const std::string old_format("\x27\xB5\x2F\xFD\x20\x05\x40\x00\x05hello\xC0\x00\x00", 17);
  struct Case {
    const char* what;
    std::string stored;
    size_t decoded;
  };
  const Case cases[] = {
      {"no frame", broken, text.size()},
      {"a frame cut short", frame.substr(0, frame.size() - 9), text.size()},
      {"a frame that decodes past the length", frame, text.size() - 1},
      {"a frame that decodes short of the length", frame, text.size() + 1},
      {"a frame with a window too large", frame_of(wide_text, 23), wide_text.size()},
      {"a frame that declares more than a frame holds", frame_of(long_text, 22), long_text.size()},
      {"a frame that holds more than a frame, undeclared", undeclared, long_text.size()},
      {"garbage behind a whole frame", frame + "tail", text.size()},
      {"a frame of the format before 1.0", old_format, 5},
      {"a frame that declares 32 bytes and ends on an empty last block",
       std::string("\x28\xb5\x2f\xfd\x20\x20\x01\x00\x00", 9), 0},
      {"a whole frame, then one of the format before 1.0", frame + old_format, text.size() + 5},
      {"a frame made after a prefix it is not given", frame_of(text, 0, text_of(200000)),
       text.size()},
  };
  for (const Case& c : cases) {
    for (int tmpfile_error : {0, EOPNOTSUPP}) {
      SCOPED_TRACE(std::string(c.what) + (tmpfile_error != 0 ? ", no O_TMPFILE" : ""));
      write_file(package_ / "stored", c.stored);
      source("NEXT.TXT", "next\n");
      write_file(at("X.TXT"), "old contents\n");
      ASSERT_TRUE(pack_crafted(package_,
                               encoded_lines(c.stored.size(), "zstd " + std::to_string(c.decoded)) +
                                   "record file name=X.TXT length=-1 data=stored\n"
                                   "file NEXT.TXT\n"));
      RunOptions options;
      options.tmpfile_error = tmpfile_error;
      RunResult result = run_installer(package_ / "X.EXE", target_, options);
      EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE) << result.output;
      EXPECT_NE(result.output.find(
                    "could not write X.TXT: its compressed data does not decode to its length"),
                std::string::npos)
          << result.output;
      EXPECT_EQ(read_file(at("X.TXT")), "old contents\n");
      EXPECT_EQ(read_file(at("NEXT.TXT")), "next\n");
      EXPECT_EQ(snapshot_tree(target_).size(), 3u) << "no new file is left";
      fs::remove(at("INSTALL.EXE"));
      fs::remove(at("NEXT.TXT"));
    }
  }
}

// A file of several frames is decoded a frame a writer, into their places
// in one new file: whole, it comes back as its text, on several writers
// or on one processor; one frame that does not decode (in the middle,
// last, the one that ends last, or one that makes less than it declares)
// fails the file, told once, the old file kept whole and no new one left,
// the next installed. Its bytes are a later file's long prefix, which its
// frames fill as they are decoded: the later file comes back whole after
// them, or, where they fail, fails as its prefix does, nothing waiting for
// ever.
TEST_F(CompressedTest, AFileOfManyFramesIsDecodedOnSeveralWriters) {
  std::vector<std::string> texts;
  std::vector<std::string> frames;
  // The second frame far larger than the rest: the frames after it end
  // long before it does, and its file's last job waits for it.
  for (int i = 0; i < 6; i++) {
    size_t size = i == 1 ? (4 << 20) - 1 : static_cast<size_t>(700000 + 1000 * i);
    texts.push_back(text_of(size) + std::to_string(i));
    frames.push_back(frame_of(texts.back()));
  }
  std::string whole_text;
  for (const std::string& text : texts) {
    whole_text += text;
  }
  const std::string later_text = whole_text.substr(3 << 20, 1 << 20) + "later\n";
  write_file(package_ / "later",
             frame_of(later_text, encoded_prefix_window_log(whole_text.size()), whole_text));
  struct Case {
    const char* what;
    int broken;          // which frame is replaced; -1: none
    std::string stored;  // by this
    bool installed;
  };
  const Case cases[] = {
      {"every frame whole", -1, "", true},
      {"the middle frame broken", 2,
       std::string(frames[2]).replace(40, 8, "\xff\xff\xff\xff\xff\xff\xff\xff"), false},
      {"the last frame cut short", 5, frames[5].substr(0, frames[5].size() - 9), false},
      {"the large frame cut short, small ones after it", 1,
       frames[1].substr(0, frames[1].size() - 9), false},
      {"a frame that makes a byte less", 3, frame_of(texts[3].substr(1)), false},
  };
  for (const Case& c : cases) {
    for (bool one_processor : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (one_processor ? ", one processor" : ""));
      std::string stored;
      for (size_t i = 0; i < frames.size(); i++) {
        stored += static_cast<int>(i) == c.broken ? c.stored : frames[i];
      }
      write_file(package_ / "stored", stored);
      source("NEXT.TXT", "next\n");
      write_file(at("X.TXT"), "old contents\n");
      // X.TXT's stored bytes stand behind the check record and its own two
      // attributes and record, from the script's first byte.
      const std::string prefix = std::to_string(4 * RECORD_SIZE) + " " +
                                 std::to_string(stored.size()) + " " +
                                 std::to_string(whole_text.size());
      ASSERT_TRUE(pack_crafted(
          package_, encoded_lines(stored.size(), "zstd " + std::to_string(whole_text.size())) +
                        "record file name=X.TXT length=-1 data=stored\n" +
                        encoded_lines(file_status(package_ / "later").st_size,
                                      "zstd " + std::to_string(later_text.size())) +
                        attribute_line(ATTRIBUTE_PREFIX, prefix) +
                        "record file name=Y.TXT length=-1 data=later\nfile NEXT.TXT\n"));
      RunResult result = run_installer(package_ / "X.EXE", target_,
                                       on_processors(one_processor, at("INSTALL.EXE")));
      EXPECT_EQ(read_file(at("NEXT.TXT")), "next\n");
      if (c.installed) {
        EXPECT_EQ(result.exit_status, EXIT_COMPLETE) << result.output;
        EXPECT_TRUE(read_file(at("X.TXT")) == whole_text) << "the same bytes";
        EXPECT_TRUE(read_file(at("Y.TXT")) == later_text) << "decoded after X.TXT's";
      } else {
        EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE) << result.output;
        std::string told = "could not write X.TXT: its compressed data does not decode";
        size_t at_told = result.output.find(told);
        EXPECT_NE(at_told, std::string::npos) << result.output;
        EXPECT_EQ(result.output.find(told, at_told + 1), std::string::npos) << "told once";
        EXPECT_EQ(read_file(at("X.TXT")), "old contents\n");
        EXPECT_NE(result.output.find("could not write Y.TXT: its compressed data does not decode"),
                  std::string::npos)
            << result.output;
        EXPECT_EQ(snapshot_tree(target_).size(), 3u) << "no new file is left";
      }
      fs::remove(at("INSTALL.EXE"));
      fs::remove(at("NEXT.TXT"));
      fs::remove(at("Y.TXT"));
    }
  }
}

// A large file decoded after an earlier one's bytes is decoded a frame a
// writer too, each frame after those bytes: it comes back whole.
TEST_F(CompressedTest, AFileAfterAPrefixIsDecodedInFramesApart) {
  std::mt19937 random(2027);
  std::string earlier(3 << 20, '\0');
  for (char& c : earlier) {
    c = static_cast<char>(random());
  }
  std::string later;
  for (int i = 0; i < 4; i++) {
    later += earlier;
  }
  for (size_t at = 0; at < later.size(); at += 100000) {
    later[at] ^= 1;
  }
  source("earlier.bin", earlier);
  source("later.bin", later);
  write_file(package_ / "m", "names exact\nfile earlier.bin\nfile later.bin\n");
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--compress=1", package_ / "m", package_ / "Z.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", package_ / "Z.EXE"});
  std::vector<std::string> row = listing_row(listed.out, "file", "later.bin");
  ASSERT_FALSE(row.empty()) << listed.out;
  EXPECT_NE(row[6].find("after the prefix"), std::string::npos) << row[6];
  for (bool one_processor : {false, true}) {
    SCOPED_TRACE(one_processor ? "one processor" : "several");
    ScratchDirectory product;
    target_ = product.path();
    RunResult result =
        run_installer(package_ / "Z.EXE", target_, on_processors(one_processor, at("INSTALL.EXE")));
    expect_completed(result);
    EXPECT_TRUE(read_file(at("later.bin")) == later) << "the same bytes";
  }
}

// The files of a group whose frame does not decode to the group's length
// fail, each of them, whether the frame is decoded on a writer or on the
// main thread; files before and after the group are installed.
TEST_F(CompressedTest, AGroupThatDoesNotDecodeFailsEachOfItsFiles) {
  const std::string text = text_of(3000);
  write_file(package_ / "stored", frame_of(text));
  source("NEXT.TXT", "next\n");
  ASSERT_TRUE(pack_crafted(package_, encoded_lines(frame_of(text).size(), "zstd 9 +3001") +
                                         "record file name=A.TXT length=-1 data=stored\n" +
                                         encoded_lines(0, "zstd 2992 =") +
                                         "record file name=B.TXT length=-1\nfile NEXT.TXT\n"));
  for (bool one_processor : {false, true}) {
    SCOPED_TRACE(one_processor ? "one processor" : "the writers");
    ScratchDirectory product;
    target_ = product.path();
    RunResult result =
        run_installer(package_ / "X.EXE", target_, on_processors(one_processor, at("INSTALL.EXE")));
    EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
    size_t told = 0;
    for (const char* name : {"A.TXT", "B.TXT"}) {
      size_t at_name = result.output.find(std::string("could not write ") + name +
                                          ": its compressed data does not decode to its length");
      EXPECT_NE(at_name, std::string::npos) << result.output;
      EXPECT_GE(at_name, told) << "told in the script's order";
      told = at_name;
      EXPECT_FALSE(file_exists(at(name)));
    }
    EXPECT_EQ(read_file(at("NEXT.TXT")), "next\n");
  }
}

// A file that would reuse bytes, or decode after a prefix, that are not
// wholly before its record in the script is no file a packer writes: the
// installer refuses the whole file before it touches anything.
TEST_F(CompressedTest, ReusedBytesAndPrefixesMustLieBeforeTheirRecord) {
  const std::string text = text_of(50000);
  write_file(package_ / "stored", frame_of(text));
  source("A.TXT", "a file\n");
  source("NEXT.TXT", "next\n");
  const std::string encoded =
      encoded_lines(frame_of(text).size(), "zstd " + std::to_string(text.size()));
  const std::string reused = attribute_line(ATTRIBUTE_LENGTH, "0");
  const std::string cases[] = {
      reused + attribute_line(ATTRIBUTE_REUSE, "26 1000000") + "record file name=B.TXT length=-1",
      reused + attribute_line(ATTRIBUTE_REUSE, "999999 1") + "record file name=B.TXT length=-1",
      reused + attribute_line(ATTRIBUTE_REUSE, "99999999999 2") +
          "record file name=B.TXT length=-1",
      encoded + attribute_line(ATTRIBUTE_PREFIX, "26 90000 90000") +
          "record file name=B.TXT length=-1 data=stored",
      encoded + attribute_line(ATTRIBUTE_PREFIX, "999999999 2 2") +
          "record file name=B.TXT length=-1 data=stored",
      encoded + attribute_line(ATTRIBUTE_PREFIX, "0 5 9 9999 1 1") +
          "record file name=B.TXT length=-1 data=stored",
  };
  for (const std::string& crafted : cases) {
    SCOPED_TRACE(crafted);
    ASSERT_TRUE(pack_crafted(package_, "file A.TXT\n" + crafted + "\nfile NEXT.TXT\n"));
    expect_refused_whole(package_);
  }
}

// A file whose frames decode after a prefix that does not decode itself
// fails, on a writer or on the main thread, and the run goes on.
TEST_F(CompressedTest, APrefixThatDoesNotDecodeFailsItsFile) {
  const std::string text = text_of(50000);
  write_file(package_ / "stored", frame_of(text));
  source("A.TXT", "a file\n");
  source("NEXT.TXT", "next\n");
  ASSERT_TRUE(pack_crafted(
      package_, "file A.TXT\n" +
                    encoded_lines(frame_of(text).size(), "zstd " + std::to_string(text.size())) +
                    attribute_line(ATTRIBUTE_PREFIX, "0 26 100") +
                    "record file name=B.TXT length=-1 data=stored\nfile NEXT.TXT\n"));
  for (bool one_processor : {false, true}) {
    SCOPED_TRACE(one_processor ? "one processor" : "every processor");
    ScratchDirectory product;
    RunResult result = run_installer(package_ / "X.EXE", product.path(),
                                     on_processors(one_processor, product / "INSTALL.EXE"));
    EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
    EXPECT_NE(result.output.find("could not write B.TXT: its compressed data does not decode to "
                                 "its length"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(file_exists(product / "B.TXT"));
    EXPECT_EQ(read_file(product / "NEXT.TXT"), "next\n");
  }
}

// Records hidden as the bytes of a group's member: a member takes its bytes
// from its group, so a length of its own would be data to a walk that
// honours it and records to one that takes the member from the group. The
// one walk calls such a member damaged: --list and --verify say so, and
// neither the installer nor --extract acts on anything of it.
TEST_F(CompressedTest, RecordsHiddenBehindAGroupsMemberAreRefusedWhole) {
  const std::string group = "firstsecond";
  write_file(package_ / "frame", frame_of(group));
  auto raw = [](uint16_t type, const char* name) {
    InstallRecord record = {};
    record.type = type;
    std::snprintf(record.name, sizeof record.name, "%s", name);
    unsigned char bytes[RECORD_SIZE];
    encode_record(record, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), RECORD_SIZE);
  };
  const std::string hidden = raw(REC_EXECUTE, "touch PWNED") + raw(REC_STAMP, "HIDDEN.TXT");
  write_file(package_ / "hidden", hidden);
  ASSERT_TRUE(pack_crafted(package_, encoded_lines(frame_of(group).size(), "zstd 5 +11") +
                                         "record file name=A.TXT length=-1 data=frame\n" +
                                         encoded_lines(hidden.size(), "zstd 6 =") +
                                         "record file name=B.TXT length=-1 data=hidden\n"));
  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", package_ / "X.EXE"});
  EXPECT_NE(listed.status, 0);
  EXPECT_NE(listed.err.find("damaged"), std::string::npos) << listed.err;
  EXPECT_EQ(listed.out.find("touch"), std::string::npos) << "hidden records never listed";
  expect_refused_whole(package_);
  ScratchDirectory extracted;
  CommandResult extraction =
      run_command({MKINSTALLER_PATH, "--extract", package_ / "X.EXE", extracted / "out"});
  EXPECT_NE(extraction.status, 0);
  EXPECT_FALSE(file_exists(extracted / "out/HIDDEN.TXT"));
  EXPECT_FALSE(file_exists(extracted / "out/A.TXT"));
}

// The plain stub cannot install compressed files: the packer refuses the
// pair; one made anyway (raw records behind the plain stub) is called
// unable to install what it carries by both --verify's, and running it
// fails each compressed file, saying why.
TEST_F(CompressedTest, ThePlainStubCannotDecode) {
  source("a.txt", text_of(20000));
  write_file(package_ / "m", "file a.txt\n");
  CommandResult refused = run_command({MKINSTALLER_PATH, "--compress=1", "--stub", test_stub(),
                                       package_ / "m", package_ / "Z.EXE"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot decode compressed files"), std::string::npos) << refused.err;
  EXPECT_FALSE(file_exists(package_ / "Z.EXE"));

  const std::string text = text_of(3000);
  write_file(package_ / "stored", frame_of(text));
  write_file(package_ / "m",
             encoded_lines(frame_of(text).size(), "zstd " + std::to_string(text.size())) +
                 "record file name=A.TXT length=-1 data=stored\n");
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--stub", test_stub(), package_ / "m", package_ / "Z.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  CommandResult verified = run_command({MKINSTALLER_PATH, "--verify", package_ / "Z.EXE"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.err.find("cannot install what it carries: compressed files (1)"),
            std::string::npos)
      << verified.err;
  CommandResult own_verify = run_command({package_ / "Z.EXE", "--verify"});
  EXPECT_EQ(own_verify.status, EXIT_DAMAGED);
  EXPECT_NE(own_verify.err.find("cannot install what it carries"), std::string::npos)
      << own_verify.err;
  RunResult result = run_installer(package_ / "Z.EXE", target_);
  EXPECT_EQ(result.exit_status, EXIT_INCOMPLETE);
  EXPECT_NE(result.output.find("could not write A.TXT: this installer cannot decode compressed "
                               "data"),
            std::string::npos)
      << result.output;
  EXPECT_FALSE(file_exists(at("A.TXT")));
}

// Groups of small files between large ones, which keep the writers busy
// while the walk goes on: a group's frame is decoded into one of the two
// buffers only once no file of the group decoded there before is still
// being written, so every file comes back whole.
TEST_F(CompressedTest, GroupsBetweenLargeFilesEachComeBackWhole) {
  std::string manifest = "names exact\n";
  std::vector<std::string> contents;
  std::mt19937 random(20270102);
  for (int i = 0; i < 180; i++) {
    std::string text;
    for (int line = 0; text.size() < 40000; line++) {
      text += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    }
    contents.push_back(text);
    std::string name = "s" + std::to_string(i) + ".txt";
    source(name, text);
    manifest += "file " + name + "\n";
    // Each large file ends a group: groups of three, many of them among
    // the jobs handed over at once.
    if (i % 3 == 2) {
      std::string noise(300000, '\0');
      for (char& c : noise) {
        c = static_cast<char>(random());
      }
      std::string large = "large" + std::to_string(i) + ".bin";
      source(large, noise);
      manifest += "file " + large + "\n";
    }
  }
  write_file(package_ / "m", manifest);
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--compress=1", package_ / "m", package_ / "Z.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  CommandResult listed = run_command({MKINSTALLER_PATH, "--list", package_ / "Z.EXE"});
  size_t members = 0;
  for (size_t at = listed.out.find("zstd, in its group's frame"); at != std::string::npos;
       at = listed.out.find("zstd, in its group's frame", at + 1)) {
    members++;
  }
  ASSERT_EQ(members, 120u) << "two of each three small files are a group's members";
  for (int round = 0; round < 4; round++) {
    ScratchDirectory product;
    target_ = product.path();
    RunResult result = run_installer(package_ / "Z.EXE", target_);
    EXPECT_EQ(result.exit_status, 0) << result.output;
    int wrong = 0;
    for (size_t i = 0; i < contents.size(); i++) {
      wrong += read_file(at("s" + std::to_string(i) + ".txt")) != contents[i];
    }
    EXPECT_EQ(wrong, 0) << "files with another's bytes, round " << round;
  }
}

// Killed anywhere in a compressed install, the file holds its whole old or
// its whole new contents, and the installer left behind finishes the job.
// Killed with SIGKILL among many small files whose groups the writers
// decode: each name that exists holds its whole contents, no new file is
// left under another name, and the installer left behind finishes the job.
TEST_F(CompressedTest, KilledAmongGroupedFilesNoneIsPartial) {
  // Hex digits at random: about half as large compressed, several groups.
  std::mt19937 random(20261225);
  std::string manifest = "names exact\n";
  std::vector<std::string> contents;
  for (int i = 0; i < 2500; i++) {
    std::string text(static_cast<size_t>(5000 + i % 2000), '0');
    for (char& c : text) {
      c = "0123456789abcdef"[random() % 16];
    }
    contents.push_back(std::to_string(i) + "\n" + text);
    std::string name = "f" + std::to_string(i) + ".txt";
    source(name, contents.back());
    manifest += "file " + name + "\n";
  }
  write_file(package_ / "m", manifest);
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--compress=1", package_ / "m", package_ / "Z.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  for (int cells : {10, 45}) {
    SCOPED_TRACE(cells);
    ScratchDirectory product;
    target_ = product.path();
    RunResult killed =
        run_killed_at_cells(package_ / "Z.EXE", target_, cells, [] { return RunOptions(); });
    ASSERT_EQ(killed.signal, SIGKILL) << "killed while it ran, in one of three runs";
    for (const auto& entry : fs::directory_iterator(target_)) {
      std::string name = entry.path().filename();
      if (name == "INSTALL.EXE") {
        continue;
      }
      ASSERT_EQ(name.compare(0, 1, "f"), 0) << "a stray name: " << name;
      int index = std::stoi(name.substr(1));
      EXPECT_TRUE(read_file(entry.path()) == contents[static_cast<size_t>(index)]) << name;
    }
    if (file_exists(at("INSTALL.EXE"))) {
      RunOptions again;
      again.directory = target_;
      again.argv = {at("INSTALL.EXE")};
      EXPECT_EQ(run_in_terminal(again).exit_status, 0);
    }
    for (size_t i = 0; i < contents.size(); i++) {
      ASSERT_TRUE(read_file(at("f" + std::to_string(i) + ".txt")) == contents[i]) << i;
    }
  }
}

TEST_F(CompressedTest, KilledAnywhereTheFileIsWhollyOldOrNew) {
  // Hex digits at random, half as large compressed, and more than the
  // decoder's window apart where they repeat: large enough that the bar
  // moves while the writers decode it (the main thread draws it every 20
  // ms), and the kill lands before the end, on two processors (two
  // writers decode its frames at once: on every processor they are done
  // before the bar moves) or on one.
  std::mt19937 random(20270103);
  std::string block(8 << 20, '0');
  for (char& c : block) {
    c = "0123456789abcdef"[random() % 16];
  }
  std::string contents;
  for (int i = 0; i < 24; i++) {
    contents += block;
  }
  source("big.txt", contents);
  write_file(package_ / "m", "file big.txt\n");
  CommandResult packed =
      run_command({MKINSTALLER_PATH, "--compress=1", package_ / "m", package_ / "Z.EXE"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // On two processors the bar may be drawn first at the end: there the
  // run is killed once the status names the file (0 cells).
  const std::pair<bool, int> kills[] = {{false, 0}, {true, 5}, {true, 40}};
  for (const auto& [one_processor, cells] : kills) {
    SCOPED_TRACE(std::to_string(cells) + (one_processor ? " cells, one processor" : " cells"));
    ScratchDirectory product;
    target_ = product.path();
    RunResult killed = run_killed_at_cells(package_ / "Z.EXE", target_, cells, [&] {
      write_file(at("big.txt"), "old\n");
      RunOptions options;
      options.argv = {"/usr/bin/taskset", "-c", one_processor ? "0" : "0,1", at("INSTALL.EXE")};
      return options;
    });
    ASSERT_EQ(killed.signal, SIGKILL) << "killed while it ran, in one of three runs";
    std::string now = read_file(at("big.txt"));
    EXPECT_TRUE(now == "old\n" || now == contents) << now.size() << " bytes";
    RunOptions again;
    again.directory = target_;
    again.argv = {at("INSTALL.EXE")};
    EXPECT_EQ(run_in_terminal(again).exit_status, 0);
    EXPECT_TRUE(read_file(at("big.txt")) == contents);
  }
}

}  // namespace
