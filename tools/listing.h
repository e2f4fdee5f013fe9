// Looking inside an installer without running it: its script listed as the
// installer itself would walk it, and the check the installer makes before
// it runs anything.
#ifndef TOOLS_LISTING_H_
#define TOOLS_LISTING_H_

#include <functional>
#include <ostream>
#include <string>

#include "installer/format/script_check.h"

// A name as it may be shown on a terminal and written back in a manifest:
// as it stands when it is plain printable ASCII, else in double quotes with
// every control, non-ASCII, quote and backslash byte escaped.
std::string quote_name(const std::string& name);

// What the walk tells of each record: its offset, the record, and the
// entry it made (null for an attribute record).
using RecordSeenFunction = std::function<void(uint64_t, const InstallRecord&, const ScriptEntry*)>;

// Checks an installer file as the installer checks itself, telling
// record_seen (when set) of every record the walk passes. False, with the
// reason in problem, when the file cannot be opened; otherwise check holds
// the verdict.
bool check_installer(const std::string& path, const RecordSeenFunction& record_seen,
                     ScriptCheck* check, std::string* problem);

// Prints one line per record (index, file offset, type, name, length and
// decoded stamp) and a last line that says whether the file is intact.
// Returns false, with what is wrong in problem, when the installer would
// refuse the file.
bool list_installer(const std::string& path, std::ostream& out, std::string* problem);

// True when the file is intact: it carries a check record and passes it.
// Otherwise problem says why not.
bool verify_installer(const std::string& path, std::string* problem);

// The file's SHA-256 as a line within 80 columns, "SHA-256: HEX", for
// comparing the installer with a published checksum (what sha256sum
// prints for it). False, with problem, when the file cannot be read.
bool checksum_line(const std::string& path, std::string* line, std::string* problem);

#endif  // TOOLS_LISTING_H_
