// SPDX-License-Identifier: MIT
// Taking one line: the data file written out in full, and only then the
// lock file removed, so that a stop in between repeats a line and never
// loses one. It knows nothing of waiting or of other consumers.
#pragma once

#include <string>

namespace rxtake {

// Returns false when the line went before it could be read: its directory
// was removed with both files.
bool TakeLine(const std::string& data_file, const std::string& lock_file);

}  // namespace rxtake
