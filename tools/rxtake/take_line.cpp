// SPDX-License-Identifier: MIT
#include "take_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "files.hpp"
#include "tool_common.hpp"

namespace rxtake {
namespace {

// Copies the open data file to standard output.
void WriteOut(int fd, const std::string& path) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    tool::Errx(tool::ExitFailure, {path, " is not a regular file"});
  }
  const int error = tool::ReadChunks<4096>(fd, [](std::string_view chunk) {
    if (!WriteAll(STDOUT_FILENO, chunk)) {
      tool::Err(tool::ExitFailure, {"cannot write the line"});
    }
  });
  if (error != 0) {
    tool::Errx(tool::ExitFailure, {"cannot read ", path, ": ", tool::ErrorText(error)});
  }
}

}  // namespace

bool TakeLine(const std::string& data_file, const std::string& lock_file) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from hanging; WriteOut then refuses it as
  // not a regular file.
  const int fd = open(data_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // With the lock gone too, the caller just waits again; a missing data file whose lock still
    // stands is an error.
    if (errno == ENOENT && !Exists(lock_file)) {
      return false;
    }
    tool::Err(tool::ExitFailure, {"cannot read ", data_file});
  }
  // A failure in here ends the program, so the unlink below is reached only once the line is
  // written.
  WriteOut(fd, data_file);
  close(fd);
  // A lock already gone still counts as taken, since the line is out.
  if (unlink(lock_file.c_str()) != 0 && errno != ENOENT) {
    tool::Err(tool::ExitFailure, {"cannot remove ", lock_file});
  }
  return true;
}

}  // namespace rxtake
