// The machines the packer makes installers for, and where the stub for
// each is: beside the installed mkinstaller (cmake --install, the Debian
// package) or beside it in a build tree.
#ifndef TOOLS_TARGETS_H_
#define TOOLS_TARGETS_H_

#include <cstdint>
#include <string>
#include <vector>

// Every target, named as uname -m names the machine: "x86_64", "aarch64".
const std::vector<std::string>& known_targets();
bool is_known_target(const std::string& target);
// The targets' names for a message: "x86_64, aarch64".
std::string known_targets_text();

// The machine the packer itself was built for, whose stubs carry no
// target in their names.
std::string own_target();

// The default target: environment (MKINSTALLER_TARGET's value, when not
// empty), else machine (uname -m) when it is a known target, else the
// packer's own.
std::string default_target(const char* environment, const std::string& machine);

// The stub for target in the directory of the packer: installed_base (the
// installed stub's path relative to that directory) or, when that file is
// not there, "installer", each followed by "-zstd" for the stub that
// decodes and by "-TARGET" for a target not the packer's own.
std::string stub_for_target(const std::string& tool_directory, const std::string& installed_base,
                            const std::string& target, bool decoding);

// What a stub file is, from its image: the target its ELF header names
// and whether it decodes compressed files, which its own mark says
// (installer/format/stub_kind.h). length is where the image ends (an
// installer's script follows it), or the whole file when 0. False, with
// why in problem, for a file that is no stub of ours.
struct StubKind {
  std::string target;
  bool decodes = false;
};
bool read_stub_kind(const std::string& path, uint64_t length, StubKind* kind, std::string* problem);

// The targets whose plain stub stub_for_target finds.
std::vector<std::string> available_targets(const std::string& tool_directory,
                                           const std::string& installed_base);

#endif  // TOOLS_TARGETS_H_
