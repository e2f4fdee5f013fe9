// Malformed installers by the thousand: a seeded generator writes scripts of
// raw records (random types, hostile names, lengths of every kind, and the
// records added since the release: attributes of every kind, links, the
// product's texts, "names exact"), packs them with mkinstaller behind
// either stub, damages some of the results (trailer offsets that point
// anywhere, files cut short in every region, flipped bytes), seals most of
// the cut and flipped ones again (a check record and a trailer that match
// them), so that the walk rather than the checksum meets the damage, and
// runs each under the terminal in a scratch directory of a watched parent.
//
// Every case must end by itself, not by a signal, and change nothing outside
// its scratch directory. A damaged file, and one whose script does not walk
// to its trailer, must be refused with nothing in its directory changed and
// nothing drawn; the installer refuses exactly what mkinstaller --verify
// calls damaged, and for a script of the release's records alone both agree
// with a reference walk written here. An intact, well-formed one must
// complete: leave the cursor visible, never draw in columns 79 and 80 of
// row 25, which no status line reaches, and delete its own file.
//
// MALFORMED_SEED and MALFORMED_COUNT (environment) run another stretch of
// seeds, for a long soak by hand:
//   MALFORMED_SEED=5000 MALFORMED_COUNT=100000 build/end_to_end_tests
//       --gtest_filter='Malformed*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "installer/format/crc32c.h"
#include "installer/format/entry_attributes.h"
#include "installer/format/record.h"
#include "installer/format/script_check.h"
#include "tests/installer_fixture.h"

namespace {

namespace fs = std::filesystem;

const int DEFAULT_COUNT = 1000;
const int COPY_CHUNK = 12574;

// Commands the generator may put in a script: all harmless.
const char* const COMMANDS[] = {"", "true", ":", "echo generated", "NOPE", "exit 3", "UPDATE1"};

std::string hex_escaped(const std::string& bytes) {
  std::string out;
  char code[5];
  for (unsigned char byte : bytes) {
    std::snprintf(code, sizeof code, "\\x%02X", byte);
    out += code;
  }
  return out;
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  int below(int bound) { return static_cast<int>(random_() % static_cast<uint64_t>(bound)); }

  std::string name() {
    static const char* const PLAIN[] = {"A.TXT", "config.dat", "MISC", "SUB\\B.DAT", ".", "X"};
    switch (below(10)) {
      case 0:
        return "..\\ESCAPE";
      case 1:
        return "/tmp/ESCAPE";
      case 2:
        return "C:ESCAPE";
      case 3:
        return "ABCDEFGHIJKLM";  // 13 characters and the NUL
      case 4:
        return "ABCDEFGHIJKLMN";  // 14: no NUL in the field
      case 5: {
        std::string bytes;
        for (int i = below(14) + 1; i > 0; i--) {
          bytes += static_cast<char>(below(2) ? below(32) + 1 : below(128) + 128);
        }
        return bytes;
      }
      case 6:
        return "";
      default:
        return PLAIN[below(6)];
    }
  }

  // Mostly the true size: a script whose lengths do not match its data is
  // refused before it runs, so the hostile lengths are a minority.
  long long length(long long data_size) {
    switch (below(32)) {
      case 0:
        return 0;
      case 1:
        return COPY_CHUNK * (below(3) + 1);
      case 2:
        return -1 - below(1000000);  // top bit set
      case 3:
        return 0x7FFFFFFF;  // past the end of any file here
      case 4:
        return data_size + below(40000);
      default:
        return data_size;
    }
  }

  uint16_t type() {
    static const uint16_t KNOWN[] = {2, 4, 5, 6, 7, 7, 7, 8, 9};
    return below(6) == 0 ? static_cast<uint16_t>(random_()) : KNOWN[below(9)];
  }

  std::string number() {
    static const char* const NUMBERS[] = {"0", "1", "26", "52", "3000", "12x", "99999999999"};
    return below(3) == 0 ? NUMBERS[below(7)] : std::to_string(below(3 * COPY_CHUNK));
  }

  // The text of an attribute of a kind, mostly of its form, at most the
  // name field's 14 bytes.
  std::string attribute_text(int kind) {
    switch (kind) {
      case ATTRIBUTE_NAME:
        return name();
      case ATTRIBUTE_LINK_TARGET: {
        static const char* const TARGETS[] = {"A.TXT", "../x", "/etc", "SUB/B", ""};
        return TARGETS[below(5)];
      }
      case ATTRIBUTE_ENCODING: {
        static const char* const FORMS[] = {"", " +", " =", " +", " x"};
        int form = below(5);
        return "zstd " + number() + FORMS[form] + (form == 1 || form == 3 ? number() : "");
      }
      case ATTRIBUTE_REUSE:
        return number() + " " + number();
      case ATTRIBUTE_PREFIX:
        return number() + " " + number() + " " + number();
      default:
        return number();
    }
  }

  // One of the records added since the release, as a raw manifest line:
  // an attribute (its piece's index mostly 0), a link, a text's piece or
  // the names record.
  std::string extension_line() {
    char reserved[8];
    switch (below(4)) {
      case 0:
      case 1: {
        int kind = below(8) == 0 ? below(16) : 1 + below(6);
        std::snprintf(reserved, sizeof reserved, "0x%02X%02X", kind, below(4) == 0 ? below(3) : 0);
        return std::string("record attribute reserved=") + reserved + " name=\"" +
               hex_escaped(attribute_text(kind).substr(0, NAME_FIELD_SIZE)) + "\"";
      }
      case 2:
        std::snprintf(reserved, sizeof reserved, "0x%02X%02X", below(7), below(2));
        return std::string("record text reserved=") + reserved + " name=\"" + hex_escaped(name()) +
               "\"";
      default:
        return below(2) == 0 ? "record link name=\"" + hex_escaped(name()) + "\""
                             : "record names name=exact";
    }
  }

  std::mt19937_64 random_;
};

struct Damage {
  std::string what;
  size_t cut_at = 0;  // 0: not cut
  bool set_trailer = false;
  uint32_t trailer = 0;
  std::vector<size_t> flips;
  // Sealed again after the damage: a check record and a trailer that
  // match what is left, so that the walk, not the checksum, meets it.
  bool resealed = false;
};

// Writes the case's data files into package and returns its manifest;
// *extended tells whether it holds records added since the release.
std::string generate_script(Generator* g, const std::string& package, bool* extended) {
  std::string manifest;
  int records = g->below(12);
  *extended = g->below(2) == 0;
  for (int i = 0; i < records; i++) {
    if (*extended && g->below(3) == 0) {
      manifest += g->extension_line() + "\n";
      continue;
    }
    uint16_t type = g->type();
    std::string line = "record " + std::to_string(type);
    if (type == 8) {
      line += " name=\"" + hex_escaped(COMMANDS[g->below(7)]) + "\"";
    } else {
      line += " name=\"" + hex_escaped(g->name()) + "\"";
    }
    line += " time=" + std::to_string(g->below(65536)) + " date=" + std::to_string(g->below(65536));
    long long data_size = g->below(3) == 0 ? 0 : g->below(3 * COPY_CHUNK);
    if (type == 7 || g->below(16) == 0) {
      std::string data_name = "data" + std::to_string(i);
      std::string data(static_cast<size_t>(data_size), '\0');
      for (char& byte : data) {
        byte = static_cast<char>(g->below(256));
      }
      write_file(package + "/" + data_name, data);
      line += " data=" + data_name;
    } else {
      data_size = 0;
    }
    line += " length=" + std::to_string(g->length(data_size));
    manifest += line + "\n";
  }
  return manifest;
}

// Whether the walk of a packed script, from behind its check record, ends
// exactly at the trailer: a reference walk over the bytes, in which only a
// file record (type 7) with a non-negative length is followed by data. It
// knows the release's records alone: *within_reach is false when it met a
// type added since.
bool walks_to_the_trailer(const std::string& image, size_t image_size, bool* within_reach) {
  const size_t end = image.size() - 4;
  size_t at = image_size + 26;
  *within_reach = true;
  while (at + 26 <= end) {
    const unsigned char* header = reinterpret_cast<const unsigned char*>(image.data()) + at;
    uint32_t length =
        header[22] | header[23] << 8 | header[24] << 16 | static_cast<uint32_t>(header[25]) << 24;
    uint16_t type = static_cast<uint16_t>(header[0] | header[1] << 8);
    at += 26;
    if (type == 7 && length < 0x80000000u) {
      at += length;
    }
    *within_reach = *within_reach && (type <= REC_STAMP || record_type_name(type) == nullptr);
  }
  return at == end;
}

Damage choose_damage(Generator* g, size_t image_size, size_t file_size) {
  Damage damage;
  size_t script_size = file_size - image_size - 4;
  switch (g->below(11)) {
    case 0:
      damage.what = "trailer offset 0";
      damage.set_trailer = true;
      break;
    case 1:
      damage.what = "trailer offset inside the image";
      damage.set_trailer = true;
      damage.trailer = static_cast<uint32_t>(g->below(static_cast<int>(image_size)));
      break;
    case 2:
      damage.what = "trailer offset mid-record";
      damage.set_trailer = true;
      damage.trailer = static_cast<uint32_t>(image_size + 1 + g->below(25));
      break;
    case 3:
      damage.what = "trailer offset at the trailer";
      damage.set_trailer = true;
      damage.trailer = static_cast<uint32_t>(file_size - 4);
      break;
    case 4:
      damage.what = "trailer offset past the end";
      damage.set_trailer = true;
      damage.trailer = static_cast<uint32_t>(file_size + g->below(100000));
      break;
    case 5: {
      // Cut in the image, in the script or in the trailer.
      static const char* const REGIONS[] = {"cut in the image", "cut in the script",
                                            "cut in the trailer"};
      int region = g->below(3);
      damage.what = REGIONS[region];
      if (region == 0) {
        damage.cut_at = 1 + g->below(static_cast<int>(image_size - 1));
      } else if (region == 1 && script_size > 0) {
        damage.cut_at = image_size + g->below(static_cast<int>(script_size));
      } else {
        damage.cut_at = file_size - 1 - g->below(3);
      }
      break;
    }
    case 6:
    case 7:
      damage.what = "flipped bytes in the script";
      for (int i = g->below(8) + 1; i > 0 && script_size > 0; i--) {
        damage.flips.push_back(image_size + g->below(static_cast<int>(script_size)));
      }
      break;
    default:
      damage.what = "undamaged";
      break;
  }
  // Most of what was cut in the script, or flipped, is sealed again; a cut
  // into the check record leaves nothing to seal.
  bool in_script = damage.cut_at == 0 || damage.cut_at >= image_size + RECORD_SIZE;
  if (!damage.set_trailer && (damage.cut_at > 0 || !damage.flips.empty()) && in_script &&
      damage.what != "cut in the image" && g->below(4) != 0) {
    damage.resealed = true;
    damage.what += ", sealed again";
  }
  return damage;
}

// A check record and a trailer for what the image now holds behind its
// check record: a script cut or changed, that the checksum now vouches
// for.
void reseal(size_t image_size, bool cut, std::string* image) {
  if (cut) {
    image->append(4, '\0');
  }
  size_t script_end = image->size() - 4;
  size_t covered_from = image_size + RECORD_SIZE;
  const char* bytes = image->data() + covered_from;
  uint32_t crc = crc32c_update(0, bytes, script_end - covered_from);
  unsigned char check[RECORD_SIZE];
  encode_check_record(crc, script_end - covered_from, check);
  image->replace(image_size, RECORD_SIZE, reinterpret_cast<const char*>(check), RECORD_SIZE);
  unsigned char trailer[4];
  write_le32(static_cast<uint32_t>(image_size), trailer);
  image->replace(script_end, 4, reinterpret_cast<const char*>(trailer), 4);
}

void apply_damage(const Damage& damage, size_t image_size, std::string* image) {
  if (damage.set_trailer && image->size() >= 4) {
    for (int i = 0; i < 4; i++) {
      (*image)[image->size() - 4 + i] = static_cast<char>(damage.trailer >> (8 * i));
    }
  }
  for (size_t at : damage.flips) {
    (*image)[at] = static_cast<char>((*image)[at] ^ 0x5A);
  }
  bool cut = damage.cut_at > 0 && damage.cut_at < image->size();
  if (cut) {
    image->resize(damage.cut_at);
  }
  if (damage.resealed) {
    reseal(image_size, cut, image);
  }
}

// Whether any byte of [from, to) differs between the two images.
bool changed_in(const std::string& a, const std::string& b, size_t from, size_t to) {
  for (size_t at = from; at < to; at++) {
    if (at >= a.size() || at >= b.size() || a[at] != b[at]) {
      return true;
    }
  }
  return false;
}

// The parent's listing without the case's own directory.
std::map<std::string, std::string> outside(const std::string& parent) {
  std::map<std::string, std::string> listing = snapshot_tree(parent);
  for (auto it = listing.begin(); it != listing.end();) {
    it = it->first.rfind("case", 0) == 0 ? listing.erase(it) : std::next(it);
  }
  return listing;
}

// Whether the installer ever drew in columns 79-80 of row 25.
bool drew_past_the_status_line(const std::string& output) {
  // Up to the move to row 24 at the end: what follows is the report on
  // standard error, lines of any length that scroll the screen.
  size_t end = output.rfind("\x1b[24;1H");
  end = end == std::string::npos ? output.size() : end;
  TerminalScreen screen(25, 80);
  for (size_t at = 0; at < end; at += 64) {
    size_t length = std::min<size_t>(64, end - at);
    screen.feed(output.data() + at, length);
    if (screen.cell(79, 25) != U' ' || screen.cell(80, 25) != U' ') {
      return true;
    }
  }
  return false;
}

uint64_t environment_number(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST(MalformedTest, EveryGeneratedInstallerEndsCleanlyAndStaysInItsDirectory) {
  const uint64_t first_seed = environment_number("MALFORMED_SEED", 1);
  const uint64_t count = environment_number("MALFORMED_COUNT", DEFAULT_COUNT);
  const size_t plain_image_size = static_cast<size_t>(file_status(test_stub()).st_size);
  const size_t decoding_image_size = static_cast<size_t>(file_status(test_stub(true)).st_size);
  ScratchDirectory parent;
  write_file(parent / "SENTINEL", "outside\n");
  write_file(parent / "ESCAPE", "outside too\n");
  ASSERT_FALSE(file_exists("/tmp/ESCAPE"));
  const auto before = outside(parent.path());
  int failures = 0;
  uint64_t tried = 0;
  uint64_t completed = 0;
  uint64_t refusals = 0;
  uint64_t incomplete = 0;
  uint64_t not_started = 0;
  uint64_t walked = 0;
  for (uint64_t seed = first_seed; seed < first_seed + count && failures < 5; seed++) {
    Generator g(seed);
    ScratchDirectory package;
    bool extended = false;
    std::string manifest = generate_script(&g, package.path(), &extended);
    const bool decoding = g.below(2) == 0;
    const size_t image_size = decoding ? decoding_image_size : plain_image_size;
    write_file(package / "m", manifest);
    CommandResult packed = run_command(
        {MKINSTALLER_PATH, "--stub", test_stub(decoding), package / "m", package / "X.EXE"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string original = read_file(package / "X.EXE");
    std::string image = original;
    Damage damage = choose_damage(&g, image_size, image.size());
    apply_damage(damage, image_size, &image);

    std::string target = parent / ("case" + std::to_string(seed));
    fs::create_directory(target);
    if (g.below(2) == 0) {
      write_file(target + "/CONFIG.DAT", "");
    }
    write_file(target + "/INSTALL.EXE", image);
    fs::permissions(target + "/INSTALL.EXE", fs::perms::owner_all);
    // What the file now holds is vouched for by its checksum when it is
    // undamaged or sealed again: then the walk alone decides, and what
    // the installer does must be what mkinstaller --verify says.
    const bool sealed = image == original || damage.resealed;
    const bool verified =
        sealed && run_command({MKINSTALLER_PATH, "--verify", target + "/INSTALL.EXE"}).status == 0;
    const auto inside_before = snapshot_tree(target);
    RunOptions options;
    options.directory = target;
    options.argv = {target + "/INSTALL.EXE"};
    options.end_of_file_when_idle = true;
    options.timeout_ms = 20000;
    // A program image cut short may die mapping what is missing: in a
    // sanitized build the signal is left to kill it rather than reported
    // as a fault of the installer's code.
    if (damage.what == "cut in the image") {
      for (const char* sanitizer : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* given = getenv(sanitizer);
        options.set_environment.push_back({sanitizer, std::string(given != nullptr ? given : "") +
                                                          ":handle_segv=0:handle_sigbus=0"});
      }
    }
    RunResult result = run_in_terminal(options);

    // What the installer must make of the case: a damaged file is refused,
    // and so is a sealed one whose walk does not hold. Flips that hit both
    // marks of the check record leave a file that no longer says it was
    // checked; it may then run or be refused.
    bool marks_lost = !sealed && damage.cut_at == 0 &&
                      changed_in(original, image, image_size, image_size + 2) &&
                      changed_in(original, image, image_size + 4, image_size + 12);
    bool must_refuse = sealed ? !verified : !marks_lost;
    bool must_install = sealed && verified;

    std::string where = "seed " + std::to_string(seed) + " (" + damage.what + ")";
    bool ok = true;
    auto check = [&](bool holds, const char* what) {
      if (!holds) {
        ADD_FAILURE() << where << ": " << what << "\n" << manifest;
        ok = false;
      }
    };
    check(!result.timed_out, "did not end by itself");
    check(outside(parent.path()) == before, "changed something outside its directory");
    check(!file_exists("/tmp/ESCAPE"), "wrote to an absolute path");
    bool within_reach = false;
    bool reference_well_formed = walks_to_the_trailer(image, image_size, &within_reach);
    if (sealed && !extended && damage.flips.empty() && within_reach) {
      check(verified == reference_well_formed, "the walk and the reference walk disagree");
    }
    bool refused = result.exit_status == EXIT_DAMAGED;
    if (must_refuse || damage.what == "cut in the image") {
      // A program image cut short may not start at all: the loader refuses
      // it or it dies mapping what is missing. Either way nothing changes.
      if (damage.what != "cut in the image") {
        check(refused, "was not refused");
        check(result.output.find("nothing was changed") != std::string::npos,
              "said nothing on standard error");
      } else {
        check(result.exit_status != 0, "completed from a cut image");
      }
      check(snapshot_tree(target) == inside_before, "changed its directory when refused");
      check(result.output.find('\x1b') == std::string::npos, "drew on the terminal when refused");
    } else {
      check(result.signal == 0, "died of a signal");
      // Files with names that leave the directory, or that name a
      // directory, cannot be written: the run then ends incomplete.
      bool ended = result.exit_status == 0 || result.exit_status == EXIT_INCOMPLETE;
      check(must_install ? ended : ended || refused, "did not complete");
    }
    if (result.exit_status == EXIT_INCOMPLETE) {
      check(file_exists(target + "/INSTALL.EXE"), "deleted its own file after an incomplete run");
      incomplete++;
    }
    if (result.exit_status == 0 || result.exit_status == EXIT_INCOMPLETE) {
      walked++;
      check(result.exit_status != 0 || !file_exists(target + "/INSTALL.EXE"),
            "left its own file after completing");
      check(result.screen->cursor_visible(), "left the cursor hidden");
      // Commands may draw anywhere; the installer's own writes may not.
      if (result.output.find("Execut") == std::string::npos) {
        check(!drew_past_the_status_line(result.output), "drew past column 78 of row 25");
      }
      completed++;
    } else if (refused) {
      refusals++;
      walked += result.output.find("it is not an installer, or it is damaged") != std::string::npos;
    } else {
      // Checked above to be a program image cut short, which never ran.
      not_started++;
    }
    failures += ok ? 0 : 1;
    tried++;
    fs::remove_all(target);
  }
  std::printf(
      "malformed installers tried: %llu (seeds %llu to %llu): %llu ran (%llu of them incomplete), "
      "%llu refused, %llu did not start (a program image cut short); %llu reached the walk\n",
      static_cast<unsigned long long>(tried), static_cast<unsigned long long>(first_seed),
      static_cast<unsigned long long>(first_seed + tried - 1),
      static_cast<unsigned long long>(completed), static_cast<unsigned long long>(incomplete),
      static_cast<unsigned long long>(refusals), static_cast<unsigned long long>(not_started),
      static_cast<unsigned long long>(walked));
}

}  // namespace
