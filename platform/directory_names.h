// A directory's names read without the C library's directory streams,
// which allocate: the kernel's entries read into a buffer of the reader's
// own.
#ifndef PLATFORM_DIRECTORY_NAMES_H_
#define PLATFORM_DIRECTORY_NAMES_H_

struct DirectoryNames {
  int fd;  // the directory, open for reading; the reader does not close it
  int used;
  int filled;
  bool failed;  // a read failed: the names so far are not all
  alignas(8) char buffer[32768];
};

void begin_directory_names(DirectoryNames* names, int fd);

// The next name, "." and ".." passed over; 0 at the end or when a read
// fails (then failed is set).
const char* next_directory_name(DirectoryNames* names);

#endif  // PLATFORM_DIRECTORY_NAMES_H_
