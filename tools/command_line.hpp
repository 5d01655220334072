// SPDX-License-Identifier: MIT
// The one option loop of rxtake and rxsim: options in the spellings their
// usage shows, anywhere before a "--", and --help and --version for both.
// It refuses by throwing, so that it can be tried in-process; what the
// options mean and what follows the "--" are each tool's own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tool {

// What a command line asks of a tool besides its work.
enum class Request { Run, Help, Version };

struct OptionSpec {
  std::string_view Name;  // the long spelling, without its "--"
  char Letter = '\0';     // the one-letter spelling, if it has one
  bool TakesValue = false;
};

// A command line refused with the status of a bad command line: the reason
// in one line and, for an unknown option, the usage after it.
class BadCommandLine : public std::runtime_error {
 public:
  explicit BadCommandLine(const std::string& reason, std::string_view usage = {})
      : std::runtime_error(reason), usage_(usage) {}
  [[nodiscard]] std::string_view Usage() const noexcept { return usage_; }

 private:
  std::string_view usage_;  // one of the tools' constants
};

struct Scan {
  Request Asked = Request::Run;
  // The arguments after the "--" that ended the options; none when no "--" came.
  std::optional<std::span<const std::string_view>> AfterEnd;
};

// The lines of a tool's usage text that show how it is called: the first,
// starting "usage:", and those after it that start with a blank.
constexpr std::string_view SynopsisOf(std::string_view usage) {
  std::size_t end = 0;
  while (end < usage.size() && (end == 0 || usage[end] == ' ')) {
    end = std::min(usage.find('\n', end), usage.size() - 1) + 1;
  }
  return usage.substr(0, end);
}

using OnOption = std::function<void(const OptionSpec& option, std::string_view value)>;
using OnOperand = std::function<void(std::string_view operand)>;

// Reads `arguments` (the program's name left out) left to right up to the
// first "--": an option is its whole long name, with a value after '=' or in
// the next argument, or its letter alone ("-fh" is refused, as are "--fol"
// for --follow and a value given to an option that takes none); anything
// else that starts with '-' is an unknown option, refused with `usage`, and
// the rest, "-" included, are operands. -h, --help and --version end the
// reading at once. Each option goes to `option`, each operand to `operand`,
// in the order given.
Scan ScanOptions(std::span<const std::string_view> arguments, std::span<const OptionSpec> options,
                 std::string_view usage, const OnOption& option, const OnOperand& operand);

}  // namespace tool
