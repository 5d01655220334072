// SPDX-License-Identifier: MIT
#include "command_line.hpp"

#include <algorithm>

namespace tool {
namespace {

constexpr OptionSpec Help{"help", 'h', false};
constexpr OptionSpec Version{"version", '\0', false};

// The option `given` spells, with a value joined on by '='; none for a
// spelling that no usage shows.
struct Spelled {
  const OptionSpec* Option = nullptr;
  std::optional<std::string_view> JoinedValue;
};

Spelled Find(std::string_view given, std::span<const OptionSpec> options) {
  const auto spells = [&](const OptionSpec& option) {
    if (given.starts_with("--")) {
      return given.substr(2, given.find('=') - 2) == option.Name;
    }
    return option.Letter != '\0' && given.size() == 2 && given[1] == option.Letter;
  };
  const OptionSpec* found = spells(Help) ? &Help : (spells(Version) ? &Version : nullptr);
  if (const auto own = std::ranges::find_if(options, spells); own != options.end()) {
    found = &*own;
  }
  const auto equals = given.find('=');
  if (found == nullptr || !given.starts_with("--") || equals == std::string_view::npos) {
    return {found, std::nullopt};
  }
  // A value given to an option that takes none is no spelling of it.
  return found->TakesValue ? Spelled{found, given.substr(equals + 1)} : Spelled{};
}

// The value of the option spelt at `at`: joined on, or the next argument,
// which is then passed over.
std::string_view ValueOf(const Spelled& spelled, std::span<const std::string_view> arguments,
                         std::size_t& at) {
  if (spelled.JoinedValue || !spelled.Option->TakesValue) {
    return spelled.JoinedValue.value_or(std::string_view());
  }
  if (++at == arguments.size()) {
    throw BadCommandLine("missing value for --" + std::string(spelled.Option->Name));
  }
  return arguments[at];  // taken as it is, even if it starts with '-'
}

Request RequestOf(const OptionSpec* option) {
  if (option == &Help) {
    return Request::Help;
  }
  return option == &Version ? Request::Version : Request::Run;
}

}  // namespace

Scan ScanOptions(std::span<const std::string_view> arguments, std::span<const OptionSpec> options,
                 std::string_view usage, const OnOption& option, const OnOperand& operand) {
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view given = arguments[at];
    if (given == "--") {
      return {Request::Run, arguments.subspan(at + 1)};
    }
    if (given.size() < 2 || given[0] != '-') {
      operand(given);
      continue;
    }
    const Spelled spelled = Find(given, options);
    if (spelled.Option == nullptr) {
      throw BadCommandLine("Unknown option '" + std::string(given) + "'", usage);
    }
    if (const Request asked = RequestOf(spelled.Option); asked != Request::Run) {
      return {asked, std::nullopt};
    }
    option(*spelled.Option, ValueOf(spelled, arguments, at));
  }
  return {};
}

}  // namespace tool
