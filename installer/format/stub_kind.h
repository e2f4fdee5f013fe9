// What an installer stub says of itself, in its image and in its
// --version: STUB_KIND_MARK and the name of what it decodes ("zstd"), or
// "nothing" for the plain stub. The packer finds it there to tell one of
// its stubs from any other file, and a stub that cannot install
// compressed files from one that can.
#ifndef INSTALLER_FORMAT_STUB_KIND_H_
#define INSTALLER_FORMAT_STUB_KIND_H_

const char STUB_KIND_MARK[] = "stub, decodes: ";
const char STUB_DECODES_NOTHING[] = "nothing";

// The stub's own: STUB_KIND_MARK and its decoder's name, defined beside
// the decoder it carries (entry_decoder-*.cc).
extern const char STUB_KIND[];

#endif  // INSTALLER_FORMAT_STUB_KIND_H_
