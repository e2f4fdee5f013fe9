// The memory the machine can give, asked of the kernel; see
// machine_memory.h.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include "platform/machine_memory.h"

// The least of the soft limits on the address space and on data.
static int64_t limit_of_process() {
  int64_t least = INT64_MAX;
  static const int RESOURCES[] = {RLIMIT_AS, RLIMIT_DATA};
  for (int resource : RESOURCES) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(least)) {
      least = static_cast<int64_t>(limit.rlim_cur);
    }
  }
  return least;
}

bool memory_available(int64_t bytes, int64_t* available) {
  *available = 0;
  struct sysinfo machine;
  if (sysinfo(&machine) == 0) {
    uint64_t unit = machine.mem_unit != 0 ? machine.mem_unit : 1;
    uint64_t total = (static_cast<uint64_t>(machine.totalram) + machine.totalswap) * unit;
    if (total < static_cast<uint64_t>(bytes)) {
      *available = static_cast<int64_t>(total);
      return false;
    }
  }
  // The limits count what the process holds already: a mapping of the
  // whole amount, never touched, tells whether it fits beside that.
  void* trial = mmap(0, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (trial == MAP_FAILED) {
    int64_t limit = limit_of_process();
    *available = limit != INT64_MAX ? limit : 0;
    return false;
  }
  munmap(trial, static_cast<size_t>(bytes));
  return true;
}
