// SPDX-License-Identifier: MIT
// rxsim's command line: its usage text and the options it takes. A bad
// command line is thrown as tool::BadCommandLine; it knows nothing of the
// device or of the capture file's content.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_line.hpp"

namespace rxsim {

extern const std::string_view Usage;  // the --help text

struct Options {
  tool::Request Asked = tool::Request::Run;
  double IntervalSeconds = 1.0;
  long Count = -1;  // readings to send; negative means without end
  std::optional<std::string> ReplayFile;
  double Baud = 9600;
};

// `arguments` without the program's name.
Options ParseOptions(std::span<const std::string_view> arguments);

}  // namespace rxsim
