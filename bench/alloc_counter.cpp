// SPDX-License-Identifier: MIT
// Preloaded into rxhandoff by the benchmark: counts heap allocations and
// writes the count to $RXBENCH_ALLOC_LOG when the process exits.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>

// glibc's own allocator, under its reserved names.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

std::atomic<unsigned long> Allocations{0};

void Report() {
  const char* path = std::getenv("RXBENCH_ALLOC_LOG");
  if (path == nullptr) {
    return;
  }
  std::array<char, 32> text{};
  std::size_t at = text.size();
  text[--at] = '\n';
  unsigned long count = Allocations.load();
  do {
    text[--at] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t written = write(fd, text.data() + at, text.size() - at);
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

// Parameters named as glibc's declarations name them.
void* calloc(std::size_t nmemb, std::size_t size) {
  ++Allocations;
  return __libc_calloc(nmemb, size);
}

void* realloc(void* ptr, std::size_t size) {
  ++Allocations;
  return __libc_realloc(ptr, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++Allocations;
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** memptr, std::size_t alignment, std::size_t size) {
  ++Allocations;
  *memptr = __libc_memalign(alignment, size);
  return *memptr != nullptr ? 0 : 12;  // ENOMEM
}

}  // extern "C"
