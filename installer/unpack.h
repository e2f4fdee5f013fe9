// The file entries of the script, unpacked: the copy loop, the decoding of
// compressed data, a group's files, the bytes a file reuses; each file
// written into a new file and put in place whole, on a writer thread where
// the pool takes it.
#ifndef INSTALLER_UNPACK_H_
#define INSTALLER_UNPACK_H_

#include "installer/run.h"

// A file entry acted on, from the read position at its stored bytes.
void unpack_file(Run* run, const ScriptEntry& entry);

// A file whose stored bytes are an earlier file's is unpacked from there;
// the walk goes on behind its own record.
void unpack_reused_file(Run* run, const ScriptEntry& entry);

// The handler of a file written whole that could not be placed or stamped
// on a writer thread, told as the walk's own failures are (context: the
// run).
void writer_failed(void* context, const char* path, FileFailure failure, int error);

#endif  // INSTALLER_UNPACK_H_
