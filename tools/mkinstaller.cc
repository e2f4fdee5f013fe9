// mkinstaller: packs a manifest into a self-extracting installer (see
// pack.h), or lists, verifies, extracts or scans: the command line read
// against a table of its options and modes.
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "installer/driver.h"
#include "installer/own_file_check.h"
#include "tools/encode.h"
#include "tools/listing.h"
#include "tools/pack.h"
#include "tools/scan.h"
#include "tools/targets.h"

namespace {

// Reads the command line into a Request and hands it to the one function that does the work.
// read_command_line looks each option up in OPTIONS and lets take_option act on it; a mode option
// points the request at its row of MODES, which also says how many operands must be there at the
// end. Along this path -1 means go on, and a status of 0 or more ends the program with it. main
// then runs the chosen mode or, for packing, first settles the target and the stubs and calls
// pack. Results go to standard output and complaints to standard error.
const char VERSION[] = "mkinstaller 1.0";

// Kept by hand beside OPTIONS and MODES: an option or mode added there does not show up here by
// itself, and the range of levels is spelled out again in take_option's message.
const char USAGE[] =
    "usage: mkinstaller [--compress[=LEVEL]] [--target MACHINE | --stub FILE]\n"
    "                   [--no-check] [--strict] [--] MANIFEST OUTPUT\n"
    "       mkinstaller --list INSTALLER\n"
    "       mkinstaller --verify INSTALLER\n"
    "       mkinstaller --extract INSTALLER DIRECTORY\n"
    "       mkinstaller --scan DIRECTORY [--output MANIFEST]\n"
    "\n"
    "Packs the records of MANIFEST behind the installer stub into OUTPUT, a\n"
    "self-extracting installer whose script opens with a check record (a\n"
    "CRC-32C of the rest), so that the installer refuses a damaged copy.\n"
    "OUTPUT must be a file: the check record is written last, in front of\n"
    "the script, so '-' (standard output) is refused.\n"
    "\n"
    "  --target=MACHINE  make the installer for MACHINE, as uname -m names\n"
    "                  it: x86_64 or aarch64 (default: MKINSTALLER_TARGET,\n"
    "                  else this machine)\n"
    "  --stub=FILE     use FILE as the program image, whatever the target\n"
    "                  (default: the target's stub installed with\n"
    "                  mkinstaller, or built beside it; the one that decodes\n"
    "                  when a file is compressed)\n"
    "  --compress[=LEVEL]  compress each file with zstd at LEVEL (1 to 19,\n"
    "                  fast or max; default 19) where that makes it smaller;\n"
    "                  max: 19, and a large file may decode after all of an\n"
    "                  earlier one (up to 128 MiB), which the installer\n"
    "                  then needs twice that memory for\n"
    "  --no-check      write no check record (for tests and comparisons)\n"
    "  --strict        treat warnings about the manifest as errors\n"
    "  --list          print the script of an installer, whether it is\n"
    "                  intact and the file's SHA-256\n"
    "  --verify        check an installer without running it: status 0 and\n"
    "                  the file's SHA-256 when intact, else 1 and the reason\n"
    "  --extract       write an installer's directories and files into\n"
    "                  DIRECTORY as a first installation would, running no\n"
    "                  command and deleting nothing\n"
    "  --scan          print a manifest that packs DIRECTORY as it stands\n"
    "  --output=FILE, -o FILE\n"
    "                  --scan's manifest into FILE, its sources relative to\n"
    "                  FILE's directory, where the packer looks for them\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "  --              end of the options\n"
    "\n"
    "Manifest lines, one record each, in script order ('#' starts a comment):\n"
    "  names exact                 (first: every name below is a Linux name)\n"
    "  replace | preserve\n"
    "  directory NAME [mode=NNNN] [mtime=TIME]\n"
    "  file NAME [SOURCE] [at=\"YYYY-MM-DD HH:MM:SS\"] [mode=NNNN] [mtime=TIME]\n"
    "       [store] [keep]\n"
    "  link NAME TARGET [mtime=TIME]\n"
    "  stamp NAME at=\"YYYY-MM-DD HH:MM:SS\" [mtime=TIME]\n"
    "  delete NAME\n"
    "  execute COMMAND [required | before] [arguments]\n"
    "  banner \"TEXT\" | copyright \"TEXT\" | start WORD | marker NAME [required]\n"
    "  license FILE                (to accept before anything is touched)\n"
    "  record TYPE [name=TEXT] [time=WORD] [date=WORD] [length=N] [data=PATH]\n"
    "TIME (after names exact): seconds since 1970 in UTC, as date +%s.%N prints;\n"
    "a file without it carries its source's to the nanosecond.\n"
    "\n"
    "Exit status: 0 done, 1 an error in the input, 2 a usage error.\n"
    "See mkinstaller(1) for the manifest format and what the installer does.\n";

// The directory mkinstaller runs from, where its stubs are; empty when
// unknown (then the current directory is searched).
std::string tool_directory() {
  std::error_code error;
  // The link names the running program itself, so the stubs are found however it was started,
  // through PATH or a symbolic link. The error_code form reports a failure without throwing.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

// The machine this runs on, as uname -m names it.
std::string this_machine() {
  struct utsname names;
  return uname(&names) == 0 ? names.machine : "";
}

// --compress's value: a level from 1 to ENCODE_LEVEL_MAX, "fast" or
// "max"; -1 for anything else.
int compress_level(const std::string& value) {
  // A bare --compress arrives here as an empty value, and so does --compress= with nothing behind
  // it.
  if (value.empty()) {
    return ENCODE_LEVEL_DEFAULT;
  }
  if (value == "fast") {
    return ENCODE_LEVEL_FAST;
  }
  // The level alone does not tell max from the highest number; take_option compares the value
  // again to set long_prefixes.
  if (value == "max") {
    return ENCODE_LEVEL_MAX;
  }
  // At most two characters, all digits, so std::stoi can neither throw nor overflow, and signs are
  // refused. What is left to the range test is a value such as 0 or 42.
  if (value.size() > 2 || value.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  int level = std::stoi(value);
  return level >= 1 && level <= ENCODE_LEVEL_MAX ? level : -1;
}

// --scan: the manifest on standard output, its sources relative to the
// current directory; or into the file output, relative to its directory,
// whence the packer reads them.
int scan(const std::string& directory, const std::string& output) {
  if (output.empty()) {
    return scan_tree(directory, "", std::cout, std::cerr) ? 0 : 1;
  }
  // Collected in memory first, so that a scan that fails returns before the output file is opened
  // and truncated.
  std::ostringstream manifest;
  // For out/list.txt the base is out; for a plain list.txt it is empty, the same base as for
  // standard output.
  std::filesystem::path base = std::filesystem::path(output).parent_path();
  if (!scan_tree(directory, base.string(), manifest, std::cerr)) {
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << manifest.str();
  // Closed before the test, because buffered bytes may reach the disk only now and a full disk
  // would show up only here.
  out.close();
  if (!out) {
    std::cerr << "mkinstaller: cannot write " << output << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}

int list(const std::string& path) {
  std::string problem;
  std::string checksum;
  // The checksum is sought only after the listing succeeded, so problem holds the reason of the
  // step that failed.
  if (!list_installer(path, std::cout, &problem) || !checksum_line(path, &checksum, &problem)) {
    // The listing may have been printed in part; it goes out ahead of the reason when both streams
    // share a terminal.
    std::cout.flush();
    std::cerr << "mkinstaller: " << path << ": " << problem << "\n";
    return 1;
  }
  std::cout << checksum;
  return 0;
}

int verify(const std::string& path) {
  std::string problem;
  std::string checksum;
  // Both steps must succeed before "intact" is printed, so a script reading standard output never
  // sees that word for a file that failed.
  if (!verify_installer(path, &problem) || !checksum_line(path, &checksum, &problem)) {
    std::cerr << "mkinstaller: " << path << ": " << problem << "\n";
    return 1;
  }
  std::cout << path << ": intact\n" << checksum;
  return 0;
}

// The installer's own extraction, run on another installer's file: the
// same walk and the same whole-file replacement, nothing of the file run.
int extract(const std::string& path, const std::string& directory) {
  std::cout.flush();
  set_cut_short_status(1);
  // Whatever other status the extraction ends with becomes 1, to keep to the three exit statuses
  // the usage text promises.
  return run_extraction(path.c_str(), directory.c_str()) == EXIT_COMPLETE ? 0 : 1;
}

int usage_error(const std::string& message) {
  std::cerr << "mkinstaller: " << message << "\n"
            << "Try 'mkinstaller --help' for more.\n";
  // Returned so that callers can write return usage_error(...): being 0 or more, it also stops
  // read_command_line and main.
  return 2;
}

// What the command line asks for.
enum Mode { MODE_PACK, MODE_LIST, MODE_VERIFY, MODE_EXTRACT, MODE_SCAN };

// The options: a flag, an option with a value, or a mode with its
// operands (how many, and what the usage error says otherwise).
enum OptionKind {
  FLAG_HELP,
  FLAG_VERSION,
  FLAG_NO_CHECK,
  FLAG_STRICT,
  VALUE_STUB,
  VALUE_TARGET,
  VALUE_OUTPUT,
  // Takes a level only after '='. The next argument is left alone, so in --compress 9 MANIFEST
  // OUTPUT the 9 counts as a third operand and the command line is refused.
  MAY_TAKE_LEVEL,
  // A value given with '=' becomes an operand: --list=FILE is the same as --list FILE.
  SELECTS_MODE
};
struct OptionSpec {
  const char* name;
  OptionKind kind;
  // take_option reads this for SELECTS_MODE; that --output belongs to --scan is tested at the end
  // of read_command_line.
  Mode mode;
};
// Names are compared whole, so abbreviations are unknown options. The search does not stop at a
// match, so of two rows with one name the later would win.
const OptionSpec OPTIONS[] = {
    {"--help", FLAG_HELP, MODE_PACK},          {"-h", FLAG_HELP, MODE_PACK},
    {"--version", FLAG_VERSION, MODE_PACK},    {"--no-check", FLAG_NO_CHECK, MODE_PACK},
    {"--strict", FLAG_STRICT, MODE_PACK},      {"--stub", VALUE_STUB, MODE_PACK},
    {"--target", VALUE_TARGET, MODE_PACK},     {"--compress", MAY_TAKE_LEVEL, MODE_PACK},
    {"--output", VALUE_OUTPUT, MODE_SCAN},     {"-o", VALUE_OUTPUT, MODE_SCAN},
    {"--list", SELECTS_MODE, MODE_LIST},       {"--verify", SELECTS_MODE, MODE_VERIFY},
    {"--extract", SELECTS_MODE, MODE_EXTRACT}, {"--scan", SELECTS_MODE, MODE_SCAN},
};

struct ModeSpec {
  Mode mode;
  const char* name;
  // The exact number, neither a minimum nor a maximum; main indexes the operands relying on it.
  size_t operands;
  const char* wrong_operands;
};
// Packing must stay the first row, because a Request starts out pointing at it. A new mode needs a
// row here, or selecting it would leave the request's mode as it was.
const ModeSpec MODES[] = {
    {MODE_PACK, "", 2, "expected a manifest and an output file"},
    {MODE_LIST, "--list", 1, "--list takes one installer file"},
    {MODE_VERIFY, "--verify", 1, "--verify takes one installer file"},
    {MODE_EXTRACT, "--extract", 2, "--extract takes an installer file and a directory"},
    {MODE_SCAN, "--scan", 1, "--scan takes a directory"},
};

// What the command line asks for: a mode, its operands, the packing
// options.
struct Request {
  const ModeSpec* mode = &MODES[0];
  std::vector<std::string> operands;
  PackOptions options;
  std::string scan_output;  // --scan's manifest file; empty: standard output
  std::string target;       // --target's machine; empty: the default
};

// Acts on one option (its value given with '=' when has_value, else taken
// from the next argument where it needs one). -1 to go on, else the exit
// status to end with.
int take_option(const OptionSpec& option, const std::string& value, bool has_value, int argc,
                char** argv, int* i, Request* request) {
  // Lists the kinds that accept '='; a new kind with a value must be added here, or its
  // --name=VALUE form is refused before the switch.
  if (has_value && option.kind != VALUE_STUB && option.kind != VALUE_TARGET &&
      option.kind != VALUE_OUTPUT && option.kind != SELECTS_MODE && option.kind != MAY_TAKE_LEVEL) {
    return usage_error(std::string(option.name) + " takes no value");
  }
  switch (option.kind) {
    case FLAG_HELP:
      std::cout << USAGE;
      return 0;
    case FLAG_VERSION:
      std::cout << VERSION << "\n";
      for (const std::string& target : available_targets(tool_directory(), INSTALLED_STUB)) {
        std::cout << "installers for " << target << "\n";
      }
      return 0;
    case FLAG_NO_CHECK:
      request->options.with_check = false;
      return -1;
    case FLAG_STRICT:
      request->options.strict = true;
      return -1;
    case VALUE_STUB:
      if (!has_value && *i + 1 >= argc) {
        return usage_error("--stub needs a file");
      }
      // The index belongs to read_command_line's loop: moving it on here keeps the value from
      // being read again as an operand or option. The value is taken as it stands, even when it
      // starts with '-'.
      request->options.stub = has_value ? value : argv[++*i];
      return -1;
    case VALUE_TARGET:
      if (!has_value && *i + 1 >= argc) {
        return usage_error("--target needs a machine: " + known_targets_text());
      }
      request->target = has_value ? value : argv[++*i];
      return -1;
    case VALUE_OUTPUT:
      if (!has_value && *i + 1 >= argc) {
        return usage_error(std::string(option.name) + " needs a file");
      }
      request->scan_output = has_value ? value : argv[++*i];
      return -1;
    case MAY_TAKE_LEVEL:
      request->options.compress_level = compress_level(value);
      // Set anew each time, so the last --compress decides: after --compress=max --compress=9 the
      // level is 9 and long_prefixes is false.
      request->options.long_prefixes = value == "max";
      if (request->options.compress_level < 0) {
        return usage_error("--compress takes a level from 1 to 19, fast or max");
      }
      return -1;
    case SELECTS_MODE:
      // Naming the same mode twice passes here. The name in the message is never packing's empty
      // one, since packing is the mode that any other may replace.
      if (request->mode->mode != MODE_PACK && request->mode->mode != option.mode) {
        return usage_error(std::string(request->mode->name) + " and " + option.name +
                           " cannot be combined");
      }
      for (const ModeSpec& candidate : MODES) {
        if (candidate.mode == option.mode) {
          request->mode = &candidate;
        }
      }
      if (has_value) {
        // Operands keep the order of the command line: --extract=setup dir gives setup, then dir,
        // but dir --extract=setup gives them the other way round.
        request->operands.push_back(value);
      }
      return -1;
  }
  return -1;
}

// Reads the command line into request: -1 to go on, else the exit status.
int read_command_line(int argc, char** argv, Request* request) {
  bool options_ended = false;
  for (int i = 1; i < argc; i++) {
    std::string argument = argv[i];
    // A lone "-" and an empty argument are operands, and so is everything after "--", which lets a
    // file name start with '-'.
    if (options_ended || argument == "-" || argument.empty() || argument[0] != '-') {
      request->operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    // --name=VALUE, or --name followed by its value where one is needed.
    std::string name = argument;
    std::string value;
    size_t equals = argument.find('=');
    // Only names with two dashes are split, at the first '=': --stub=a=b has the value a=b, while
    // -o=FILE is looked up whole and is unknown.
    bool has_value = argument.compare(0, 2, "--") == 0 && equals != std::string::npos;
    if (has_value) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    const OptionSpec* option = nullptr;
    for (const OptionSpec& candidate : OPTIONS) {
      if (name == candidate.name) {
        option = &candidate;
      }
    }
    if (option == nullptr) {
      return usage_error("unknown option " + argument);
    }
    int status = take_option(*option, value, has_value, argc, argv, &i, request);
    if (status >= 0) {
      return status;
    }
  }
  // Counted once all arguments are read, because the mode may come after its operands, as in setup
  // --list. The test of --output below waits for the same reason.
  if (request->operands.size() != request->mode->operands) {
    return usage_error(request->mode->wrong_operands);
  }
  if (!request->scan_output.empty() && request->mode->mode != MODE_SCAN) {
    return usage_error("--output goes with --scan");
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Request request;
  int status = read_command_line(argc, argv, &request);
  if (status >= 0) {
    return status;
  }
  const std::vector<std::string>& operands = request.operands;
  // read_command_line has matched the number of operands to the mode, so operands[1] exists for
  // extracting and for packing.
  switch (request.mode->mode) {
    case MODE_LIST:
      return list(operands[0]);
    case MODE_VERIFY:
      return verify(operands[0]);
    case MODE_SCAN:
      return scan(operands[0], request.scan_output);
    case MODE_EXTRACT:
      return extract(operands[0], operands[1]);
    case MODE_PACK:
      break;
  }
  if (operands[1] == "-") {
    return usage_error(
        "an installer cannot go to standard output ('-'): its check record is written last, in "
        "front of the script; give a file name");
  }
  std::string target = request.target;
  // --target comes first; the environment variable, which may be unset and then gives a null
  // pointer, and this machine's name count only without it.
  if (target.empty()) {
    target = default_target(std::getenv("MKINSTALLER_TARGET"), this_machine());
  }
  if (!is_known_target(target)) {
    return usage_error("unknown target " + target +
                       (request.target.empty() ? " (MKINSTALLER_TARGET)" : "") +
                       ": the known ones are " + known_targets_text());
  }
  if (!request.options.stub.empty()) {
    // Passes on what --target asked for, not the default: pack warns when the stub is for another
    // machine, and an empty target keeps it from warning when none was asked for.
    request.options.target = request.target;
  } else {
    std::string directory = tool_directory();
    request.options.stub = stub_for_target(directory, INSTALLED_STUB, target, false);
    // pack changes to this stub only when some file really ended up compressed; otherwise the
    // plain one is used even with --compress.
    request.options.decoding_stub = stub_for_target(directory, INSTALLED_STUB, target, true);
    std::error_code error;
    // Tests the plain stub, so that the message can name the target and the path tried. The
    // decoding one is tested by pack once it is chosen. With error passed, a missing file gives
    // false and does not throw.
    if (!std::filesystem::is_regular_file(request.options.stub, error)) {
      std::cerr << "mkinstaller: no installer stub for " << target << " (looked for "
                << request.options.stub << ")\n";
      return 1;
    }
  }
  return pack(operands[0], operands[1], request.options, std::cerr);
}
