// The processors the program may run on; see processors.h. The affinity
// mask is read directly (sysconf would pull in the C library's whole table
// of limits for it).
#include "platform/processors.h"

#include <sched.h>

int usable_processors() {
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) {
    return 1;
  }
  int count = CPU_COUNT(&usable);
  return count > 0 ? count : 1;
}
