// floor: the machine's floor for writing a tree, for the benchmark: copies
// the regular files of SOURCE into the current directory with THREADS
// threads, each reading and writing whole files through a buffer of its
// own, directories made first. No check, no screen, no care for a file
// half written: what any installer of the same files costs at least.
//
//   floor THREADS SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const size_t BUFFER_SIZE = 256 * 1024;

std::vector<std::string> files;
size_t source_length;
size_t next_file;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
bool failed;

int visit(const char* path, const struct stat*, int kind, struct FTW*) {
  const char* relative = path + source_length;
  relative += *relative == '/' ? 1 : 0;
  if (kind == FTW_D && *relative != '\0' && mkdir(relative, 0777) != 0 && errno != EEXIST) {
    perror(relative);
    return 1;
  }
  if (kind == FTW_F) {
    files.push_back(path);
  }
  return 0;
}

bool copy_file(const std::string& path, char* buffer) {
  const char* relative = path.c_str() + source_length;
  relative += *relative == '/' ? 1 : 0;
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(relative, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool copied = in >= 0 && out >= 0;
  for (ssize_t got; copied && (got = read(in, buffer, BUFFER_SIZE)) != 0;) {
    copied = got > 0 && write(out, buffer, static_cast<size_t>(got)) == got;
  }
  if (in >= 0) {
    close(in);
  }
  if (out >= 0) {
    close(out);
  }
  return copied;
}

void* copy_files(void*) {
  std::vector<char> buffer(BUFFER_SIZE);
  for (;;) {
    pthread_mutex_lock(&lock);
    size_t taken = next_file++;
    pthread_mutex_unlock(&lock);
    if (taken >= files.size()) {
      return nullptr;
    }
    if (!copy_file(files[taken], buffer.data())) {
      perror(files[taken].c_str());
      pthread_mutex_lock(&lock);
      failed = true;
      pthread_mutex_unlock(&lock);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc == 3 ? atoi(argv[1]) : 0;
  if (threads < 1) {
    fprintf(stderr, "usage: floor THREADS SOURCE\n");
    return 2;
  }
  source_length = strlen(argv[2]);
  if (nftw(argv[2], visit, 64, FTW_PHYS) != 0) {
    return 1;
  }
  std::vector<pthread_t> workers(static_cast<size_t>(threads));
  for (pthread_t& worker : workers) {
    pthread_create(&worker, nullptr, copy_files, nullptr);
  }
  for (pthread_t& worker : workers) {
    pthread_join(worker, nullptr);
  }
  return failed ? 1 : 0;
}
