// The prefixes that encoded files' frames decode after (see
// entry_attributes.h), each read and decoded once for all the contexts
// that decode files after it: a few slots, each holding one prefix's
// pages while a file is decoded after it and on afterwards, until the
// room is wanted for another. A prefix of a frame's worth that finds no
// room is loaded for its file alone; a long one waits for room, so that
// the memory the slots take stays within what the run was told
// (decoding_memory). A context gives back what it took before it waits
// for anything else.
#ifndef INSTALLER_ZSTD_PREFIXES_H_
#define INSTALLER_ZSTD_PREFIXES_H_

#include <stddef.h>
#include <zstd.h>

#include "platform/decoding.h"

// The first bytes of every frame of zstd's format since 1.0, the only
// format the installer decodes.
const unsigned char FRAME_MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};

struct PrefixSlot;

// A prefix taken for one file: its bytes, and what holds them.
struct TakenPrefix {
  const char* bytes;
  size_t length;
  PrefixSlot* slot;  // 0: pages of the file's own, of pages bytes
  size_t pages;
};

// Takes the prefix stored at where in the file open as handle, reading and
// decoding it in context where no slot has it yet (another context that
// wants it meanwhile waits for it); false, errno why, when it cannot be
// read (EIO) or is no single frame that decodes to its length
// (CAUSE_UNDECODABLE).
bool take_prefix(ZSTD_DCtx* context, int handle, const DecodingPrefix& where, TakenPrefix* taken);

// Gives back a prefix taken (nothing for one never taken or given back).
void give_back_prefix(TakenPrefix* taken);

// A slot for the prefix stored at where of the file open as handle, whose
// bytes the caller makes as it decodes the file they are the stored bytes
// of: the pages to fill, 0 where a slot holds it or loads it already, none
// is free or another is reserved (it never waits). Those who want it
// meanwhile wait for end_reserved_prefix: filled whole, the slot holds it
// as if loaded; else it is let go, and they load it themselves.
char* reserve_prefix(int handle, const DecodingPrefix& where);
void end_reserved_prefix(int handle, const DecodingPrefix& where, bool whole);

// A run begins: the slots may hold memory bytes of prefixes (the check's
// decoding_memory; 0 where it has no long prefixes), and at least
// LONG_PREFIXES_HELD of the largest taken from now on.
void hold_prefixes_within(int64_t memory);

#endif  // INSTALLER_ZSTD_PREFIXES_H_
