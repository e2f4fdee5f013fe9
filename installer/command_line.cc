// The installer's command line; see command_line.h.
#include "installer/command_line.h"

#include <string.h>

namespace {

// Parses the argument vector in one pass, matching each word against a table that says which
// action an option selects and, through member pointers, which CommandLine field it fills. Actions
// other than installing stand alone, while an installation's options share ACTION_INSTALL and so
// can be combined. The first fault ends the pass with a usage error. A table row for
// ACTION_INSTALL must name a value or a flag, since the check for repeats reads one of the two.
struct Option {
  const char* name;
  InstallerAction action;
  // For an option that takes a value: where it goes, and what a missing
  // one is told as; for an installation's own switches: the one it sets.
  const char* CommandLine::*value;
  const char* missing;
  bool CommandLine::*flag;
};

const Option OPTIONS[] = {
    {"--help", ACTION_HELP, 0, 0, 0},
    {"-h", ACTION_HELP, 0, 0, 0},
    {"--version", ACTION_VERSION, 0, 0, 0},
    {"--list", ACTION_LIST, 0, 0, 0},
    {"--verify", ACTION_VERIFY, 0, 0, 0},
    {"--license", ACTION_LICENSE, 0, 0, 0},
    {"--extract", ACTION_EXTRACT, &CommandLine::directory, "needs a directory", 0},
    {"--target", ACTION_INSTALL, &CommandLine::directory, "needs a directory", 0},
    {"--report", ACTION_INSTALL, &CommandLine::report, "needs a file", 0},
    {"--keep", ACTION_INSTALL, 0, 0, &CommandLine::keep},
    {"--quiet", ACTION_INSTALL, 0, 0, &CommandLine::quiet},
    {"--accept", ACTION_INSTALL, 0, 0, &CommandLine::accept},
};

// Starts from an empty line, so nothing parsed before the fault reaches the caller.
CommandLine usage_error(const char* problem, const char* argument) {
  CommandLine line = {ACTION_USAGE_ERROR, 0, 0, false, false, false, 0, 0, problem, argument};
  return line;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine line = {ACTION_INSTALL, 0, 0, false, false, false, 0, 0, 0, 0};
  // Whether an option chose the action.
  bool chosen = false;
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    if (strcmp(argument, "--") == 0) {
      if (i + 1 < argc && line.action != ACTION_INSTALL) {
        return usage_error("takes no operand", argv[i + 1]);
      }
      // Points into argv itself, so the caller's array must outlive the result.
      line.command_arguments = argv + i + 1;
      line.command_argument_count = argc - i - 1;
      break;
    }
    // A lone "-" is an operand too; an empty word already differs at its first byte, so no byte
    // past its end is read.
    if (argument[0] != '-' || argument[1] == '\0') {
      return usage_error("takes no operand", argument);
    }
    const Option* option = 0;
    size_t name_length = strcspn(argument, "=");
    for (const Option& candidate : OPTIONS) {
      // Equal lengths are required, so neither --lis nor --listing matches --list.
      if (strlen(candidate.name) == name_length &&
          strncmp(candidate.name, argument, name_length) == 0) {
        option = &candidate;
      }
    }
    if (option == 0) {
      return usage_error("unknown option", argument);
    }
    bool installs = option->action == ACTION_INSTALL;
    bool repeated =
        installs && (option->value != 0 ? line.*option->value != 0 : line.*option->flag);
    // --keep --target d passes, since both install; --list --keep and --quiet --verify mix actions
    // and fail.
    if ((chosen && !(installs && line.action == ACTION_INSTALL)) || repeated) {
      return usage_error("takes one option at a time", argument);
    }
    chosen = true;
    line.action = option->action;
    if (option->flag != 0) {
      line.*option->flag = true;
    }
    const char* value = argument[name_length] == '=' ? argument + name_length + 1 : 0;
    if (option->value == 0) {
      if (value != 0) {
        return usage_error("takes no value", argument);
      }
      continue;
    }
    if (value == 0) {
      if (i + 1 >= argc) {
        return usage_error(option->missing, argument);
      }
      // The next word is taken whatever it looks like: --extract --list extracts into a directory
      // named --list.
      value = argv[++i];
    }
    if (value[0] == '\0') {
      return usage_error(option->missing, argument);
    }
    line.*option->value = value;
  }
  return line;
}
