// CRC-32C (Castagnoli), the checksum that an installer's check record holds
// over its script. Computed with the processor's instruction where it has
// one (SSE4.2 on x86-64, the CRC extension on arm64), long runs folded by
// carry-less multiplication on 512-bit registers where an x86-64 processor
// has them, and with a table otherwise; all give the same value. Safe to
// call from several threads at once.
#ifndef INSTALLER_CRC32C_H_
#define INSTALLER_CRC32C_H_

#include <stddef.h>
#include <stdint.h>

// Continues crc (0 to start) over count bytes.
uint32_t crc32c_update(uint32_t crc, const void* bytes, size_t count);

// The CRC of A followed by B from the CRCs of each (both begun at 0), B
// being second_length bytes long.
uint32_t crc32c_combine(uint32_t first, uint32_t second, uint64_t second_length);

// The table form alone, whatever the processor has; for tests.
uint32_t crc32c_update_portable(uint32_t crc, const void* bytes, size_t count);

#endif  // INSTALLER_CRC32C_H_
