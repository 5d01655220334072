// SPDX-License-Identifier: MIT
// rxtake's command line: its usage text and the options it takes. It ends
// the program itself for --help, --version and a bad command line; it knows
// nothing of the files the paths name.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace rxtake {

struct Options {
  bool Follow = false;
  std::optional<double> TimeoutSeconds;
  std::string DataFile;
  std::string LockFile;
};

Options ParseOptions(std::span<char* const> arguments);

}  // namespace rxtake
