// SPDX-License-Identifier: MIT
// rxtake's command line: its usage text and the options it takes. A bad
// command line is thrown as tool::BadCommandLine; it knows nothing of the
// files the paths name or of how COMMAND is run.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"

namespace rxtake {

extern const std::string_view Usage;  // the --help text

struct Options {
  tool::Request Asked = tool::Request::Run;
  bool Follow = false;
  std::optional<double> TimeoutSeconds;
  std::string DataFile;
  std::string LockFile;
  std::vector<std::string> Command;  // empty: the lines go to standard output
};

// `arguments` without the program's name.
Options ParseOptions(std::span<const std::string_view> arguments);

}  // namespace rxtake
