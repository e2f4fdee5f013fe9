// Tests of the installer's command line: what each argument vector asks
// for, and every way of getting it wrong.
#include "installer/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the parser on literal argument vectors and compares the returned fields; no installation is
// started. The table test covers the action, the directory and the two error fields for valid and
// faulty vectors alike. The tests after it look at what the table has no columns for: the
// switches, the report file and the words handed to the commands. Each call parses from scratch,
// so no case depends on another.
TEST(CommandLineTest, ArgumentVectors) {
  struct Case {
    // Holds only the words after the program's name, which the loop puts in front.
    std::vector<const char*> arguments;
    InstallerAction action;
    // Filled by --extract and --target alike; the action tells which of them was meant.
    const char* directory;
    const char* problem;
    // The word at fault exactly as typed, so "--extract=" keeps its equals sign, while a value
    // missing after a separate word is blamed on the option.
    const char* argument;
  };
  // A failing row expects a null directory even where one was already read: in "--extract a b" the
  // directory a is dropped when b is refused.
  const Case cases[] = {
      {{}, ACTION_INSTALL, nullptr, nullptr, nullptr},
      {{"--"}, ACTION_INSTALL, nullptr, nullptr, nullptr},
      {{"--help"}, ACTION_HELP, nullptr, nullptr, nullptr},
      {{"-h"}, ACTION_HELP, nullptr, nullptr, nullptr},
      {{"--version"}, ACTION_VERSION, nullptr, nullptr, nullptr},
      {{"--list"}, ACTION_LIST, nullptr, nullptr, nullptr},
      {{"--verify", "--"}, ACTION_VERIFY, nullptr, nullptr, nullptr},
      {{"--extract", "out"}, ACTION_EXTRACT, "out", nullptr, nullptr},
      {{"--extract=out"}, ACTION_EXTRACT, "out", nullptr, nullptr},
      {{"--extract", "--list"}, ACTION_EXTRACT, "--list", nullptr, nullptr},
      {{"--extract"}, ACTION_USAGE_ERROR, nullptr, "needs a directory", "--extract"},
      {{"--extract="}, ACTION_USAGE_ERROR, nullptr, "needs a directory", "--extract="},
      {{"--extract", ""}, ACTION_USAGE_ERROR, nullptr, "needs a directory", "--extract"},
      {{"--extract", "a", "b"}, ACTION_USAGE_ERROR, nullptr, "takes no operand", "b"},
      {{"--target", "/opt/x"}, ACTION_INSTALL, "/opt/x", nullptr, nullptr},
      {{"--target=/opt/x", "--keep"}, ACTION_INSTALL, "/opt/x", nullptr, nullptr},
      {{"--keep", "--target", "d"}, ACTION_INSTALL, "d", nullptr, nullptr},
      {{"--target"}, ACTION_USAGE_ERROR, nullptr, "needs a directory", "--target"},
      {{"--target", "a", "--target", "b"},
       ACTION_USAGE_ERROR,
       nullptr,
       "takes one option at a time",
       "--target"},
      {{"--keep", "--keep"}, ACTION_USAGE_ERROR, nullptr, "takes one option at a time", "--keep"},
      {{"--quiet", "--keep", "--quiet"},
       ACTION_USAGE_ERROR,
       nullptr,
       "takes one option at a time",
       "--quiet"},
      {{"--quiet", "--verify"},
       ACTION_USAGE_ERROR,
       nullptr,
       "takes one option at a time",
       "--verify"},
      {{"--quiet=yes"}, ACTION_USAGE_ERROR, nullptr, "takes no value", "--quiet=yes"},
      {{"--report=r.json", "--target", "d"}, ACTION_INSTALL, "d", nullptr, nullptr},
      {{"--report"}, ACTION_USAGE_ERROR, nullptr, "needs a file", "--report"},
      {{"--report", "a", "--report=b"},
       ACTION_USAGE_ERROR,
       nullptr,
       "takes one option at a time",
       "--report=b"},
      {{"--list", "--report", "r"},
       ACTION_USAGE_ERROR,
       nullptr,
       "takes one option at a time",
       "--report"},
      {{"--keep", "--list"}, ACTION_USAGE_ERROR, nullptr, "takes one option at a time", "--list"},
      {{"--list", "--keep"}, ACTION_USAGE_ERROR, nullptr, "takes one option at a time", "--keep"},
      {{"--help=x"}, ACTION_USAGE_ERROR, nullptr, "takes no value", "--help=x"},
      {{"--list", "--verify"},
       ACTION_USAGE_ERROR,
       nullptr,
       "takes one option at a time",
       "--verify"},
      {{"-x"}, ACTION_USAGE_ERROR, nullptr, "unknown option", "-x"},
      {{"--lis"}, ACTION_USAGE_ERROR, nullptr, "unknown option", "--lis"},
      {{"--listing"}, ACTION_USAGE_ERROR, nullptr, "unknown option", "--listing"},
      {{"/?"}, ACTION_USAGE_ERROR, nullptr, "takes no operand", "/?"},
      {{"-"}, ACTION_USAGE_ERROR, nullptr, "takes no operand", "-"},
      {{"install"}, ACTION_USAGE_ERROR, nullptr, "takes no operand", "install"},
      {{"--verify", "--", "x"}, ACTION_USAGE_ERROR, nullptr, "takes no operand", "x"},
  };
  for (const Case& c : cases) {
    // The parser starts at index 1, so this first element only fills the program's place.
    std::vector<const char*> argv = {"SETUP.EXE"};
    // Brackets keep word boundaries visible in a failure message: an empty argument shows as []
    // and "a b" stays distinct from two words.
    std::string shown;
    for (const char* argument : c.arguments) {
      argv.push_back(argument);
      shown += std::string(" [") + argument + "]";
    }
    SCOPED_TRACE(shown);
    // The vector has no null pointer at its end; the parser relies on the count alone.
    CommandLine line = parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.action, c.action);
    // EXPECT_STREQ takes two null pointers as equal and a null as different from an empty string,
    // so nullptr in a row means the field was never set.
    EXPECT_STREQ(line.directory, c.directory);
    EXPECT_STREQ(line.problem, c.problem);
    EXPECT_STREQ(line.argument, c.argument);
  }
}

// --keep and --quiet are an installation's switches: each sets its own and
// goes with --target and the other.
TEST(CommandLineTest, KeepAndQuietAreAnInstallationsSwitches) {
  // The count passed with each array below has to match its length, program name included.
  const char* keep[] = {"installer", "--keep"};
  CommandLine kept = parse_command_line(2, keep);
  EXPECT_TRUE(kept.keep);
  EXPECT_FALSE(kept.quiet);
  // The value d is consumed together with --target; were it looked at as a word of its own, it
  // would be refused as an operand.
  const char* quiet[] = {"installer", "--quiet", "--target", "d"};
  CommandLine quieted = parse_command_line(4, quiet);
  EXPECT_EQ(quieted.action, ACTION_INSTALL);
  EXPECT_TRUE(quieted.quiet);
  EXPECT_EQ(quieted.report, nullptr);
  EXPECT_FALSE(quieted.keep);
  const char* plain[] = {"installer"};
  // With no options the starting values come back unchanged, which shows that the switches are off
  // unless asked for.
  CommandLine neither = parse_command_line(1, plain);
  EXPECT_FALSE(neither.keep || neither.quiet);
  const char* reported[] = {"installer", "--report", "run.json"};
  // The separate-word form of --report stores its value in report; the table's rows for this
  // option check only the directory and the errors.
  EXPECT_STREQ(parse_command_line(3, reported).report, "run.json");
  // No "--" was given here, so the count keeps its initial zero.
  EXPECT_EQ(neither.command_argument_count, 0);
}

// What follows "--" is the commands', options and all, for an
// installation alone.
TEST(CommandLineTest, WordsAfterTheEndOfOptionsAreTheCommands) {
  // Only the first "--" ends the options. The --help after it would clash with --keep if it were
  // still parsed, and the last "--" is passed on as an ordinary word.
  const char* argv[] = {"installer", "--keep", "--", "--help", "a b", "--"};
  CommandLine line = parse_command_line(6, argv);
  EXPECT_EQ(line.action, ACTION_INSTALL);
  EXPECT_TRUE(line.keep);
  // The marker stands at index 2 of 6, leaving 6 - 2 - 1 = 3 words. The assertion stops the test
  // on a wrong count, before the lines below index the words.
  ASSERT_EQ(line.command_argument_count, 3);
  EXPECT_STREQ(line.command_arguments[0], "--help");
  EXPECT_STREQ(line.command_arguments[1], "a b");
  EXPECT_STREQ(line.command_arguments[2], "--");
  // A marker with nothing after it is accepted and gives 2 - 1 - 1 = 0 words.
  const char* none[] = {"installer", "--"};
  EXPECT_EQ(parse_command_line(2, none).command_argument_count, 0);
}

}  // namespace
