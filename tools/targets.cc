// The packer's targets and their stubs; see targets.h.
#include "tools/targets.h"

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "installer/format/stub_kind.h"

namespace {

std::string suffixed(const std::string& base, const std::string& target, bool decoding) {
  return base + (decoding ? "-zstd" : "") + (target == own_target() ? "" : "-" + target);
}

}  // namespace

const std::vector<std::string>& known_targets() {
  static const std::vector<std::string> targets = {"x86_64", "aarch64"};
  return targets;
}

bool is_known_target(const std::string& target) {
  for (const std::string& known : known_targets()) {
    if (target == known) {
      return true;
    }
  }
  return false;
}

std::string known_targets_text() {
  std::string text;
  for (const std::string& known : known_targets()) {
    text += (text.empty() ? "" : ", ") + known;
  }
  return text;
}

std::string own_target() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::string default_target(const char* environment, const std::string& machine) {
  if (environment != nullptr && environment[0] != '\0') {
    return environment;
  }
  return is_known_target(machine) ? machine : own_target();
}

std::string stub_for_target(const std::string& tool_directory, const std::string& installed_base,
                            const std::string& target, bool decoding) {
  std::filesystem::path directory(tool_directory);
  std::filesystem::path installed = directory / suffixed(installed_base, target, decoding);
  std::error_code error;
  if (std::filesystem::is_regular_file(installed, error)) {
    return installed.lexically_normal().string();
  }
  return (directory / suffixed("installer", target, decoding)).string();
}

std::vector<std::string> available_targets(const std::string& tool_directory,
                                           const std::string& installed_base) {
  std::vector<std::string> available;
  for (const std::string& target : known_targets()) {
    std::error_code error;
    if (std::filesystem::is_regular_file(
            stub_for_target(tool_directory, installed_base, target, false), error)) {
      available.push_back(target);
    }
  }
  return available;
}

bool read_stub_kind(const std::string& path, uint64_t length, StubKind* kind,
                    std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    *problem = "cannot read it";
    return false;
  }
  if (length > 0 && length < image.size()) {
    image.resize(length);
  }
  Elf64_Ehdr header;
  if (image.size() < sizeof header || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    *problem = "it is no program";
    return false;
  }
  std::memcpy(&header, image.data(), sizeof header);
  size_t mark = image.find(STUB_KIND_MARK);
  if (mark == std::string::npos) {
    *problem = "it is a program, but none of our installer stubs";
    return false;
  }
  const char* decoder = image.c_str() + mark + sizeof STUB_KIND_MARK - 1;
  kind->decodes = std::strncmp(decoder, STUB_DECODES_NOTHING, sizeof STUB_DECODES_NOTHING) != 0;
  kind->target = header.e_machine == EM_X86_64    ? "x86_64"
                 : header.e_machine == EM_AARCH64 ? "aarch64"
                                                  : "machine " + std::to_string(header.e_machine);
  return true;
}
