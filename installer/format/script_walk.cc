// The one walk over the script; see script_walk.h.
#include "installer/format/script_walk.h"

// Steps through a script one record header at a time, with ScriptWalk holding the position, the
// attributes waiting for their entry and the running totals. A caller begins the walk, asks
// script_walk_has_record before each take_script_record, and asks script_walk_well_formed once no
// header is left. Damage stays set for the whole walk but does not stop it.
void begin_script_walk(ScriptWalk* walk, uint64_t script_start, uint64_t script_end) {
  walk->script_start = script_start;
  walk->script_end = script_end;
  walk->next = script_start;
  walk->records = 0;
  walk->encoded_files = 0;
  walk->long_prefix_memory = 0;
  walk->damaged = false;
  walk->group_left = -1;
  clear_entry_attributes(&walk->attributes);
}

bool script_walk_has_record(const ScriptWalk& walk) {
  // Data may carry next past script_end; the first test then keeps the unsigned subtraction from
  // wrapping to a huge count.
  return walk.next <= walk.script_end && walk.script_end - walk.next >= RECORD_SIZE;
}

bool script_walk_well_formed(const ScriptWalk& walk) {
  return walk.next == walk.script_end && !walk.damaged;
}

// Whether size bytes at offset of the script lie wholly before the entry's
// record.
static bool lies_before(const ScriptWalk& walk, const ScriptEntry& entry, int64_t offset,
                        int64_t size) {
  uint64_t before = entry.offset - walk.script_start;
  // Size is tested first so that before - size cannot wrap, and offset + size is never formed.
  // With 34 bytes before the record, offset 26 and size 8 just pass; offset 27 fails.
  return offset >= 0 && size >= 0 && static_cast<uint64_t>(size) <= before &&
         static_cast<uint64_t>(offset) <= before - static_cast<uint64_t>(size);
}

// What the entry's place in the script says of it: the group it belongs
// to, and the earlier bytes it takes.
static bool placed_as_packed(ScriptWalk* walk, const ScriptEntry& entry) {
  if (entry.record.type != REC_FILE) {
    return true;
  }
  if (entry.group_length > 0) {
    walk->group_left = entry.group_length - entry.decoded_length;
  } else if (entry.in_group) {
    // Before any leader group_left is -1, so even a member of length 0 is refused.
    if (walk->group_left < entry.decoded_length) {
      return false;
    }
    walk->group_left -= entry.decoded_length;
  }
  if (entry.reused_offset >= 0 &&
      !lies_before(*walk, entry, entry.reused_offset, entry.reused_size)) {
    return false;
  }
  return (entry.prefix_length == 0 ||
          lies_before(*walk, entry, entry.prefix_offset, entry.prefix_size)) &&
         (entry.prefix_inner_length == 0 ||
          lies_before(*walk, entry, entry.prefix_inner_offset, entry.prefix_inner_size));
}

bool take_script_record(ScriptWalk* walk, const unsigned char raw[RECORD_SIZE],
                        InstallRecord* record, ScriptEntry* entry) {
  uint64_t offset = walk->next;
  decode_record(raw, record);
  walk->records++;
  walk->next = offset + RECORD_SIZE;
  if (!take_entry_record(*record, &walk->attributes, entry)) {
    return false;
  }
  entry->offset = offset;
  entry->data_offset = walk->next;
  entry->data_length = entry_data_length(*entry);
  // A wrapped sum would send the walk back over earlier bytes, so the position stops at UINT64_MAX
  // instead.
  walk->next =
      entry->data_length > UINT64_MAX - walk->next ? UINT64_MAX : walk->next + entry->data_length;
  // This needs entry->offset set above, and an entry already damaged takes nothing from
  // group_left.
  if (!entry->damaged && !placed_as_packed(walk, *entry)) {
    entry->damaged = true;
  }
  walk->damaged = walk->damaged || entry->damaged;
  walk->encoded_files += entry->encoded ? 1 : 0;
  if (!entry->damaged && is_long_prefix(entry->prefix_length, entry->prefix_inner_length)) {
    int64_t memory = prefix_memory(entry->prefix_length, entry->prefix_size,
                                   entry->prefix_inner_length, entry->prefix_inner_size);
    walk->long_prefix_memory =
        memory > walk->long_prefix_memory ? memory : walk->long_prefix_memory;
  }
  return true;
}
