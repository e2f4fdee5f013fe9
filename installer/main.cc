// The self-extracting installer: run with no arguments in the directory that
// holds, or is to hold, the product. Its few options look inside it or
// unpack it elsewhere without running anything.
#include <stdio.h>

#include "installer/command_line.h"
#include "installer/driver.h"
#include "installer/format/listing.h"
#include "installer/format/stub_kind.h"
#include "installer/inspect.h"

// Turns the command line into one action, hands the work to the routine for it and returns that
// routine's status as the exit status. Help and version are printed here from fixed texts and the
// carried release's banner; the other actions are carried out elsewhere. A line that cannot be
// accepted ends in one message on standard error and a status of its own, with no action started.
// The text below is a printf format whose single %s takes the quoted program name.
static const char USAGE[] =
    "usage: %s [--target DIR] [--report FILE] [--keep] [--quiet]\n"
    "         [--accept] [-- ARGS...]\n"
    "   or: the same with one of --help, --version, --list, --verify, --license,\n"
    "       --extract DIR\n"
    "\n";
// The release's banner has a line of its own (it fits one: at most 79
// characters).
static const char WHAT_IT_DOES[] =
    "into the current directory: it creates directories and files there, runs "
    "the commands of its script, and at the end deletes itself and says how to "
    "start the product. Run it in the directory that holds the product, or is to "
    "hold it, or name that directory with --target.";
// Written with fputs, not as a format, so a '%' added here would print as it stands. It opens with
// two newlines because print_wrapped leaves its last line open: the first ends that line, the
// second makes a blank one. The exit statuses listed at its end have to stay in step with what the
// routines called from main return.
static const char HELP[] =
    "\n"
    "\n"
    "  --target DIR   install into DIR (made when missing), as if started there:\n"
    "                 its commands run there, its marker and lock are there\n"
    "  --keep         keep the installer's file at the end; a file that lies\n"
    "                 outside the directory installed into is always kept\n"
    "  --report FILE  write what the run did into FILE as JSON: each command\n"
    "                 and each failure with its reason, what was written, the\n"
    "                 verdict and the exit status\n"
    "  --quiet        draw no screen and write nothing to standard output (nor\n"
    "                 do its commands): standard error alone names what failed\n"
    "  --accept       take the release's license as accepted, unread on the\n"
    "                 screen (the only way to install it without a terminal)\n"
    "  -- ARGS...     give every command of the script ARGS as its positional\n"
    "                 parameters ($1, $2, ...), each as it stands (where the\n"
    "                 script marks the commands that take them, those alone)\n"
    "\n"
    "These change nothing:\n"
    "  --help, -h     show this text\n"
    "  --version      show the installer's version and the release it carries\n"
    "  --list         show the script, one record a line, and whether the file\n"
    "                 is intact\n"
    "  --verify       check the file as an installation would: status 0 when\n"
    "                 it may be run\n"
    "  --license      print the release's license, which an installation shows\n"
    "                 to be accepted before it touches anything\n"
    "  --extract DIR  write its directories and files into DIR (made when\n"
    "                 missing) as a first installation would, running no\n"
    "                 command and deleting nothing; the installer stays\n"
    "\n"
    "Exit status: 0 done; 1 incomplete: files, links or stamps that could not\n"
    "be written, files that could not be deleted or required commands that\n"
    "failed, each named on standard error; 2 the file is cut short, changed\n"
    "after packing or not an installer; 3 another installation is running in\n"
    "that directory; 4 the release installs over an existing installation\n"
    "and its marker file is not here; 5 a check the script runs first\n"
    "failed, nothing was changed; 6 the license was not accepted (or there\n"
    "was no terminal to show it on, and no --accept), nothing was changed;\n"
    "64 a usage error; 255 the installer cannot open its own file.\n";

// Prints text in lines of at most 79 columns, broken at blanks (a UTF-8
// character counts as one column).
static void print_wrapped(const char* text) {
  const int WIDTH = 79;
  while (*text != '\0') {
    int columns = 0;
    const char* end = text;
    const char* last_blank = 0;
    // The scan goes one column past WIDTH so that a blank right behind a full line is still found:
    // with 79 letters and then a blank, the blank is the 80th column and all 79 letters stay on
    // the line.
    for (; *end != '\0' && columns <= WIDTH; end++) {
      if (*end == ' ') {
        last_blank = end;
      }
      // UTF-8 continuation bytes (10xxxxxx) add nothing: the three bytes e6 97 a5 count as one
      // column.
      columns += (static_cast<unsigned char>(*end) & 0xC0) != 0x80 ? 1 : 0;
    }
    // Go back to a blank only when text remains. At the end of the text the rest is written whole;
    // without the first test "ab cd" would be split in two. With no blank in reach, the cut stays
    // where the scan stopped, so the loop still moves on.
    if (*end != '\0' && last_blank != 0) {
      end = last_blank;
    }
    fwrite(text, 1, static_cast<size_t>(end - text), stdout);
    text = end;
    // The blanks at the break are dropped. Left in place, one followed by a word too long for a
    // line would be chosen as the break again and again, and the loop would never end.
    while (*text == ' ') {
      text++;
    }
    // A newline goes only between lines; what follows the last one is left to the caller.
    if (*text != '\0') {
      fputc('\n', stdout);
    }
  }
}

int main(int argc, char** argv) {
  // The name it was started by, quoted where it holds bytes that must not
  // reach a terminal raw.
  static char name[QUOTED_PATH_SIZE];
  // argv may be empty, as a program can be started without even its own name; a fixed word then
  // stands in for it.
  quote_name_into(argc > 0 && argv[0] != 0 ? argv[0] : "installer", name, sizeof name);
  CommandLine line = parse_command_line(argc, argv);
  switch (line.action) {
    case ACTION_INSTALL:
      return run_installation(line);
    case ACTION_HELP: {
      printf(USAGE, name);
      printf("Run with no arguments, it installs\n%s\n", carried_release());
      print_wrapped(WHAT_IT_DOES);
      fputs(HELP, stdout);
      return EXIT_COMPLETE;
    }
    case ACTION_VERSION:
      // The banner on a line of its own, whole.
      printf("installer %s (%s), carrying\n%s\n", INSTALLER_VERSION, STUB_KIND, carried_release());
      return EXIT_COMPLETE;
    case ACTION_LIST:
      return run_listing();
    case ACTION_VERIFY:
      return run_verification();
    case ACTION_LICENSE:
      return print_license();
    case ACTION_EXTRACT:
      return run_extraction(0, line.directory);
    // The one case that leaves the switch; the others return from inside it.
    case ACTION_USAGE_ERROR:
      break;
  }
  char argument[64];
  quote_name_into(line.argument, argument, sizeof argument);
  // Told on standard error, so that a caller reading standard output gets nothing from a rejected
  // command line. The name appears twice: in front of the message and in the command it suggests.
  fprintf(stderr, "%s: %s: %s; nothing was done (see '%s --help')\n", name, argument, line.problem,
          name);
  return EXIT_USAGE;
}
