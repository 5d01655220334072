#include "delivery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "output.hpp"
#include "polling.hpp"
#include "stop_signal.hpp"

namespace {

constexpr std::string_view LockContent = "DataAvailable\n";
constexpr mode_t NewFileMode = 0666;  // narrowed by the umask

// A lock file that cannot be opened for reading counts as absent.
bool LockPresent(const char* lock_path) {
  const int fd = open(lock_path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

// Returns false when the wait was cut short by the stop key or a stop signal.
bool WaitForLockRemoval(const char* lock_path, char& last_byte) {
  while (LockPresent(lock_path)) {
    Pause();
    if (StopRequested()) {
      return false;
    }
    // Keys read here are not forwarded; only the stop key has an effect.
    if (ReadByte(STDIN_FILENO, last_byte) && last_byte == StopKey) {
      return false;
    }
  }
  return true;
}

// Rewrites in place and then cuts the file to length: the consumer sees the
// same content as after a truncating open, without the flush that truncation
// to zero costs on some file systems.
bool WriteDataFile(const char* data_path, std::string_view line) {
  const int fd = open(data_path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, NewFileMode);
  if (fd < 0) {
    Say({"Error opening file!\n"});
    return false;
  }
  bool written = WriteFully(fd, line) && WriteFully(fd, "\n");
  // Pipes and devices have no length to cut.
  const auto length = static_cast<off_t>(line.size() + 1);
  written = written && (ftruncate(fd, length) == 0 || errno == EINVAL);
  written = close(fd) == 0 && written;
  if (!written) {
    Say({"Error writing file!\n"});
  }
  return written;
}

void WriteLockFile(const char* lock_path) {
  const int fd = open(lock_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, NewFileMode);
  if (fd < 0) {
    Say({"Error opening lock file!\n"});
    return;
  }
  WriteFully(fd, LockContent);
  close(fd);
}

}  // namespace

void DeliverLine(std::string_view line, const Settings& settings, char& last_byte) {
  const char* lock_path = settings.RxLockFile.data();
  if (WaitForLockRemoval(lock_path, last_byte) && WriteDataFile(settings.RxDataFile.data(), line)) {
    WriteLockFile(lock_path);
  }
}
