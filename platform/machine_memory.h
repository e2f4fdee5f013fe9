// Whether the machine can give the installer a given amount of memory
// before it starts: within its address-space and data limits (ulimit -v,
// ulimit -d, a container's), and within the machine's memory and swap.
#ifndef PLATFORM_MACHINE_MEMORY_H_
#define PLATFORM_MACHINE_MEMORY_H_

#include <stdint.h>

// True when bytes more could be had now; else false, with what could be
// had at most (0 where the limit is not known) in *available.
bool memory_available(int64_t bytes, int64_t* available);

#endif  // PLATFORM_MACHINE_MEMORY_H_
