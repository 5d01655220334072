// SPDX-License-Identifier: MIT
#pragma once

// Standard input, output and error made to exist before anything is opened.
// Shared with the tools; it knows nothing else of the program.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Puts /dev/null on any of standard input, output and error that is closed:
// the next open would take the free number, and a device or file would then
// get what is meant for standard output, or be read as standard input.
inline void OpenMissingStandardDescriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // Lower numbers are open by now, so this takes `fd`.
      static_cast<void>(open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    }
  }
}
