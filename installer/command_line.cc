// The installer's command line; see command_line.h.
#include "installer/command_line.h"

#include <string.h>

namespace {

struct Option {
  const char* name;
  InstallerAction action;
  bool takes_directory;
  // For an installation's own switches: the one it sets.
  bool CommandLine::*flag;
};

const Option OPTIONS[] = {
    {"--help", ACTION_HELP, false, 0},
    {"-h", ACTION_HELP, false, 0},
    {"--version", ACTION_VERSION, false, 0},
    {"--list", ACTION_LIST, false, 0},
    {"--verify", ACTION_VERIFY, false, 0},
    {"--extract", ACTION_EXTRACT, true, 0},
    {"--target", ACTION_INSTALL, true, 0},
    {"--keep", ACTION_INSTALL, false, &CommandLine::keep},
    {"--quiet", ACTION_INSTALL, false, &CommandLine::quiet},
};

CommandLine usage_error(const char* problem, const char* argument) {
  CommandLine line = {ACTION_USAGE_ERROR, 0, false, false, 0, 0, problem, argument};
  return line;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine line = {ACTION_INSTALL, 0, false, false, 0, 0, 0, 0};
  // The action an option chose, and the installation's options given.
  bool chosen = false;
  bool target_given = false;
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    if (strcmp(argument, "--") == 0) {
      if (i + 1 < argc && line.action != ACTION_INSTALL) {
        return usage_error("takes no operand", argv[i + 1]);
      }
      line.command_arguments = argv + i + 1;
      line.command_argument_count = argc - i - 1;
      break;
    }
    if (argument[0] != '-' || argument[1] == '\0') {
      return usage_error("takes no operand", argument);
    }
    const Option* option = 0;
    size_t name_length = strcspn(argument, "=");
    for (const Option& candidate : OPTIONS) {
      if (strlen(candidate.name) == name_length &&
          strncmp(candidate.name, argument, name_length) == 0) {
        option = &candidate;
      }
    }
    if (option == 0) {
      return usage_error("unknown option", argument);
    }
    bool installs = option->action == ACTION_INSTALL;
    bool repeated = installs && (option->takes_directory ? target_given : line.*option->flag);
    if ((chosen && !(installs && line.action == ACTION_INSTALL)) || repeated) {
      return usage_error("takes one option at a time", argument);
    }
    chosen = true;
    line.action = option->action;
    if (option->flag != 0) {
      line.*option->flag = true;
    }
    target_given = target_given || (installs && option->takes_directory);
    const char* value = argument[name_length] == '=' ? argument + name_length + 1 : 0;
    if (!option->takes_directory) {
      if (value != 0) {
        return usage_error("takes no value", argument);
      }
      continue;
    }
    if (value == 0) {
      if (i + 1 >= argc) {
        return usage_error("needs a directory", argument);
      }
      value = argv[++i];
    }
    if (value[0] == '\0') {
      return usage_error("needs a directory", argument);
    }
    line.directory = value;
  }
  return line;
}
