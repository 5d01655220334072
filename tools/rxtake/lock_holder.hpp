// SPDX-License-Identifier: MIT
// Who holds a flock, for the message of the consumer that is refused. It
// only reads what the kernel lists and takes no lock itself.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace rxtake {

// " (pid N)" when a line of /proc/locks shows that N holds the flock on the
// file `id` ("1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"); empty for
// any other line, waiters ("->") included.
std::string HolderIn(std::string_view line, const std::string& id);

// " (pid N)" for the process that holds the flock on the file `status`
// describes; empty where the system does not tell.
std::string HolderOf(const struct stat& status);

}  // namespace rxtake
