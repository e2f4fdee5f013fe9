// Packing from a tree: a manifest that packs a directory as it stands, for
// the package maker to edit (commands, preserve, the product's texts).
#ifndef TOOLS_SCAN_H_
#define TOOLS_SCAN_H_

#include <ostream>
#include <string>

// Writes to out a manifest for directory that packs it as it stands:
// names exact (every name a Linux name), replace, directory . for the
// directory itself (its files land where the installer runs), a directory
// record for each subdirectory (parents first, empty ones too), a file
// line for each regular file with its permission bits (mode=) and its
// source path relative to base (the directory the manifest will be read
// from, as the packer reads sources; "" for the current one), and a link line for each
// symbolic link with its target as it stands. Devices, FIFOs and sockets
// are named on err and left out; a file with other links is named and
// packed as a copy, one with setuid, setgid or sticky bits named and
// packed with its permission bits alone. A directory or link that cannot be read is named on
// err; then nothing is written to out and the result is false. Every name
// written anywhere, the header comment's included, and every path told on
// err is quoted where it holds bytes that a manifest or a terminal would
// take for more than a name.
bool scan_tree(const std::string& directory, const std::string& base, std::ostream& out,
               std::ostream& err);

#endif  // TOOLS_SCAN_H_
