// Packing from a tree: a manifest that packs a directory as it stands, for
// the package maker to edit (commands, preserve, the product's texts).
#ifndef TOOLS_SCAN_H_
#define TOOLS_SCAN_H_

#include <ostream>
#include <string>

// Writes to out a manifest for directory: replace, directory . for the
// directory itself (its files land where the installer runs), a directory
// record for each subdirectory (parents first), and a file line for each
// regular file with its permission bits (mode=) and its source path
// relative to the current directory, names spelled as in the tree.
// Symbolic links, devices, FIFOs and sockets are named on err and left
// out. A path that cannot be a name of the format (longer than 13
// characters with its directory, or holding a byte no DOS name holds, '\'
// among them) and a directory that cannot be read are named on err; then
// nothing is written to out and the result is false. Every name written
// anywhere, the header comment's included, and every path told on err is
// quoted where it holds bytes that a manifest or a terminal would take
// for more than a name.
bool scan_tree(const std::string& directory, std::ostream& out, std::ostream& err);

#endif  // TOOLS_SCAN_H_
