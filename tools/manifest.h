// The packing tool's manifest: a plain-text list of install records, one a
// line in script order.
//
//   # comment (also after a record)
//   names exact                       every name below is a Linux name
//   replace
//   preserve
//   directory NAME [mode=NNNN] [mtime=TIME]
//                                     mode: its mode bits, setgid and
//                                     sticky among them
//   file NAME [SOURCE] [at=STAMP] [mode=NNNN] [mtime=TIME] [store] [keep]
//                                     SOURCE defaults to NAME, beside the
//                                     manifest; STAMP to its modification
//                                     time; store: as it stands, never
//                                     compressed nor sparse; keep:
//                                     installed only where nothing stands
//                                     at its name, never over it
//   link NAME TARGET [mtime=TIME]     a symbolic link holding TARGET
//   stamp NAME at=STAMP [mtime=TIME]
//   delete NAME
//   execute COMMAND [required | before] [arguments]
//                                     arguments: the command takes those
//                                     the installer was given after "--"
//                                     (where none is so marked, all do)
//   record TYPE [name=TEXT] [time=WORD] [date=WORD] [length=N] [data=PATH]
//               [reserved=WORD]       any raw record, unchecked, for testing
//
// A NAME is a DOS path, its components joined by '\', matched by the
// installer ignoring case: printable ASCII except space and
// * ? " < > | + , ; = [ ], no component ending in a dot, at most 13
// characters with its directories. A name that is not one, and every name
// after "names exact", is a Linux name: '/' alone separates its components
// (at most 255 bytes each, 4,095 in all), any other byte but NUL belongs to
// it, and the installer matches it byte for byte; in a manifest without
// "names exact" a '\' still separates. Either way nothing may leave the
// current directory (absolute, "..", and for DOS names a drive). A name or
// command that the record's field cannot hold is carried in attribute
// records in front of it.
//
// STAMP is a local date-time "YYYY-MM-DD HH:MM[:SS]" (or with 'T' between
// date and time). After "names exact" each file, link, directory and
// stamp also carries its exact modification time: TIME, seconds since
// 1970 in UTC with up to nine decimals ("date +%s.%N"), else a file's
// source's to the nanosecond, else STAMP; a link or directory without
// mtime= gets the time it is made. A word is taken in double quotes when it holds blanks or
// '#'; inside quotes \\, \", \t, \n and \xHH stand for one byte each.
#ifndef TOOLS_MANIFEST_H_
#define TOOLS_MANIFEST_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/format/entry_attributes.h"
#include "installer/format/product_text.h"
#include "installer/format/record.h"
#include "tools/manifest_words.h"

struct ManifestEntry {
  // The records written in front of the entry's own: what its fields
  // cannot hold.
  std::vector<InstallRecord> attributes;
  InstallRecord record;
  // The name as the installer takes it (a path, a command), whether it fits
  // the record or not, and whether it is matched as a Linux name.
  std::string name;
  bool linux_name = false;
  // Where the data behind the record comes from; empty when it has none.
  std::string source;
  uint64_t data_size = 0;
  // The source as it was checked: which file, its size and its times, so
  // that one that changes while it is packed is known (source_changed).
  struct stat source_status = {};
  int line = 0;
  // A file the manifest says to store as it is (never encoded).
  bool store = false;
  // A file stamped with its modification time where that lies outside what
  // a DOS stamp holds: what it was stamped with instead, for a warning.
  std::string stamp_clamped;
  // Encoded: its stored bytes are encoded_size bytes of the manifest's
  // encoded_data, from encoded_offset.
  bool encoded = false;
  uint64_t encoded_offset = 0;
  uint64_t encoded_size = 0;
  EntryEncoding encoding = {0, 0, false};
  // Reused: its stored bytes are an earlier entry's (the same data), and
  // it has none behind its record.
  bool reused = false;
  // The bytes behind the record in the installer.
  // A sparse file: its data extents (offset, length) in order, data_size
  // bytes in all, in a file of file_size bytes whose rest are holes.
  bool sparse = false;
  std::vector<std::pair<uint64_t, uint64_t>> data_extents;
  uint64_t file_size = 0;
  uint64_t stored_size() const { return reused ? 0 : encoded ? encoded_size : data_size; }
};

struct Manifest {
  std::vector<ManifestEntry> entries;
  // Which of the product's texts (TEXT_BANNER ...) the manifest gives; one
  // that is the example release's own is given but needs no records.
  bool texts_given[TEXT_MARKER + 1] = {};
  // Where the encoded entries' bytes are (encode_entries); -1 for none.
  int encoded_data = -1;
};

// Parses manifest text. Relative sources are taken from base_directory.
// On failure returns false and sets error to "FILE:LINE: message".
bool parse_manifest(const std::string& text, const std::string& file_name,
                    const std::string& base_directory, Manifest* manifest, std::string* error);

// What a manifest that parsed may still get wrong, as "FILE:LINE: message"
// lines ("FILE: message" for the whole): no banner, copyright or start
// (the installer then shows the example release's), a directory whose
// parent no earlier record creates, a file or stamp in a directory that
// none creates, a command whose word names the installer itself
// (output_name, as in "execute SETUP" packed as SETUP.EXE), and one whose
// program went into another directory than the current one, where
// commands run, or is neither packed nor a command of this machine.
std::vector<std::string> manifest_warnings(const Manifest& manifest, const std::string& file_name,
                                           const std::string& output_name);

// Checks that the script fits behind a stub of stub_size bytes: the stub
// within the trailer's 32 bits, the script within what the check record
// covers. Sets error as parse_manifest does.
bool check_layout(const Manifest& manifest, uint64_t stub_size, const std::string& file_name,
                  std::string* error);

// Adds the records of one attribute of the entry (entry_attributes.h) to
// those written in front of it.
void add_entry_attribute(int kind, const std::string& text, ManifestEntry* entry);

// Whether an entry's source is no longer the file it was checked as: another
// file at its path, or the same one written to since (its size, its
// modification or change time moved). "" when it is as it was; else what
// to tell, naming it.
std::string source_changed(const ManifestEntry& entry);

// A sparse source's data (entry.sparse): count bytes from at of its data,
// the extents' bytes one after the other, into buffer; false, *error why,
// when they cannot all be read.
bool read_sparse_data(const ManifestEntry& entry, uint64_t at, char* buffer, size_t count,
                      std::string* error);

// A modification time as mtime= takes it: seconds since 1970 in UTC, nine
// decimals, "-" before.
std::string format_mtime(const struct timespec& time);

// What keeps name from being a NAME of the manifest that fits a record's
// name field (too long, a byte no DOS name holds, a path that leaves the
// directory); "" when nothing does.
std::string manifest_name_problem(const std::string& name);

#endif  // TOOLS_MANIFEST_H_
