// Listing an installer's script, as the installer itself would walk it.
#ifndef TOOLS_LISTING_H_
#define TOOLS_LISTING_H_

#include <ostream>
#include <string>

// A name as it may be shown on a terminal and written back in a manifest:
// as it stands when it is plain printable ASCII, else in double quotes with
// every control, non-ASCII, quote and backslash byte escaped.
std::string quote_name(const std::string& name);

// Prints one line per record: index, file offset, type, name, length and
// decoded stamp. Returns false, with what is wrong in problem, when the file
// cannot be read or its trailer does not point at a script that ends where
// the trailer begins.
bool list_installer(const std::string& path, std::ostream& out, std::string* problem);

#endif  // TOOLS_LISTING_H_
