// The installer's looks at its own file; see inspect.h.
#include "installer/inspect.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "installer/driver.h"
#include "installer/entry_decoder.h"
#include "installer/format/listing.h"
#include "installer/format/product_text.h"
#include "installer/own_file_check.h"
#include "platform/cp437.h"
#include "platform/dos_own_file.h"

// Looks into the program's own file through open_and_check, which hands the records to a callback
// with its own state: the banner's texts, the listing or the license, and none for verification.
// Listing rows are printed as records arrive, while the license is only gathered and shown after
// the check has passed. A refusal's status is returned as it came, except by carried_release,
// which turns it into a phrase. Listing and verification format into the one static line buffer,
// so each text must be printed before the next is made.
static void take_text(void* texts, uint64_t, const InstallRecord& record, const ScriptEntry*) {
  take_product_text(record, static_cast<ProductTexts*>(texts));
}

const char* carried_release() {
  static char release[4 * BANNER_MAX_LENGTH + 1];
  ProductTexts texts;
  // The defaults go in first, so a script that sets no banner leaves the release's own name.
  default_product_texts(&texts);
  ScriptCheck check;
  int handle;
  bool readable = open_and_check(0, REFUSALS_QUIET, take_text, &texts, &check, &handle) == 0;
  dos_close(handle);
  if (!readable) {
    return "a release it cannot read (see --verify)";
  }
  // As the locale's terminal shows it, no byte of it acting on one.
  const char* banner = texts.banner + strspn(texts.banner, " ");
  cp437_to_plain_text(banner, locale_is_utf8(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG")),
                      release, sizeof release);
  return release;
}

static char line[LISTING_LINE_SIZE];

static void print_listing_line(void* listing, uint64_t offset, const InstallRecord& record,
                               const ScriptEntry* entry) {
  ListingState* state = static_cast<ListingState*>(listing);
  if (state->index == 0) {
    format_listing_heading(line, sizeof line);
    fputs(line, stdout);
  }
  if (format_listing_record(state, offset, record, entry, line, sizeof line)) {
    fputs(line, stdout);
  }
}

int run_listing() {
  ScriptCheck check;
  static ListingState listing;
  begin_listing(&listing, locale_is_utf8(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG")));
  int handle;
  int refusal = open_and_check(0, REFUSALS_TOLD, print_listing_line, &listing, &check, &handle);
  // Rows already printed by the callback go out even when the check then refuses the file.
  fflush(stdout);
  if (refusal != 0) {
    return refusal;
  }
  if (format_listing_texts(listing, line, sizeof line)) {
    fputs(line, stdout);
  }
  format_listing_verdict(check, line, sizeof line);
  fputs(line, stdout);
  return EXIT_COMPLETE;
}

static void take_license(void* license, uint64_t, const InstallRecord& record, const ScriptEntry*) {
  take_license_piece(record, static_cast<ProductLicense*>(license));
}

int print_license() {
  // Static storage starts zeroed, so length stays 0 when no piece is taken.
  static ProductLicense license;
  static char shown[4 * LICENSE_MAX_LENGTH + 1];
  ScriptCheck check;
  int handle;
  int refusal = open_and_check(0, REFUSALS_TOLD, take_license, &license, &check, &handle);
  if (refusal != 0) {
    return refusal;
  }
  if (license.length == 0) {
    fprintf(stderr, "%s: this release carries no license\n", shown_own_path());
  }
  bool utf8 = locale_is_utf8(getenv("LC_ALL"), getenv("LC_CTYPE"), getenv("LANG"));
  // Cuts the text into lines in place; this line hides the file's buffer of that name. For
  // "AB\nCD", length 5, lines start at 0 and 3, and the next start, 6, ends the loop.
  for (char* line = license.text; line < license.text + license.length;) {
    char* end = strchr(line, '\n');
    end = end != 0 ? end : license.text + license.length;
    *end = '\0';
    cp437_to_plain_text(line, utf8, shown, sizeof shown);
    fputs(shown, stdout);
    fputc('\n', stdout);
    line = end + 1;
  }
  return EXIT_COMPLETE;
}

int run_verification() {
  ScriptCheck check;
  int handle;
  int refusal = open_and_check(0, REFUSALS_TOLD, 0, 0, &check, &handle);
  if (refusal != 0) {
    return refusal;
  }
  format_listing_verdict(check, line, sizeof line);
  // A file that passes the check can still hold data this stub cannot decode, so that is refused
  // before the verdict is printed.
  if (check.encoded_files > 0 && entry_decoder() == 0) {
    fprintf(stderr,
            "%s: it cannot install what it carries: compressed files (%u), and this installer "
            "has no decoder\n",
            shown_own_path(), check.encoded_files);
    return EXIT_DAMAGED;
  }
  // Each line of the verdict behind the installer's name.
  for (const char* at = line; *at != '\0';) {
    const char* end = strchr(at, '\n');
    int length = end != 0 ? static_cast<int>(end - at) : static_cast<int>(strlen(at));
    printf("%s: %.*s\n", shown_own_path(), length, at);
    // Steps over the newline only when there was one; otherwise at lands on the NUL and the loop
    // ends.
    at += length + (end != 0 ? 1 : 0);
  }
  return EXIT_COMPLETE;
}
