// How many processors the program may run on: those of its affinity mask,
// so that a run confined to a few (taskset, a container's cpuset) starts no
// more threads than it can use.
#ifndef PLATFORM_PROCESSORS_H_
#define PLATFORM_PROCESSORS_H_

// At least 1.
int usable_processors();

#endif  // PLATFORM_PROCESSORS_H_
