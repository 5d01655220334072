// SPDX-License-Identifier: MIT
// Taking one line: the data file read, only when it and the lock are the
// producer's, and the lock removed once the line has been handed on, so that
// a stop in between repeats a line and never loses one. It knows nothing of
// waiting, of other consumers or of where the line goes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "handoff_files.hpp"

namespace rxtake {

// A line as the producer writes it: at most 512 bytes and its LF.
constexpr std::size_t MaxLineBytes = 513;

// The line waiting in the data file; none when it went before it could be
// read (its directory was removed with both files). Ends the program with
// status 1, nothing handed on and the lock left, when the files are not a
// line of the producer's: a lock that is not a regular file; a data file
// that is a symlink, not a regular file, longer than a line or of another
// owner than the lock.
std::optional<std::string> ReadLine(const HandoffFiles& files);

// Removes the lock: the line is taken, and the next one may come.
void Commit(const HandoffFiles& files);

}  // namespace rxtake
