// Preloaded into rxhandoff by the benchmark: counts heap allocations and
// writes the count to $RXBENCH_ALLOC_LOG when the process exits.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<unsigned long> Allocations{0};

void Report() {
  const char* path = std::getenv("RXBENCH_ALLOC_LOG");
  if (path == nullptr) {
    return;
  }
  char text[32];
  std::size_t at = sizeof text;
  text[--at] = '\n';
  unsigned long count = Allocations.load();
  do {
    text[--at] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t written = write(fd, text + at, sizeof text - at);
    close(fd);
  }
}

__attribute__((destructor)) void ReportAtExit() { Report(); }

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  ++Allocations;
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  ++Allocations;
  return __libc_calloc(count, size);
}

void* realloc(void* old, std::size_t size) {
  ++Allocations;
  return __libc_realloc(old, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++Allocations;
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
  ++Allocations;
  *result = __libc_memalign(alignment, size);
  return *result != nullptr ? 0 : 12;  // ENOMEM
}

}  // extern "C"
