// SPDX-License-Identifier: MIT
#include "rxsim_options.hpp"

#include <array>
#include <limits>

#include "tool_common.hpp"

namespace rxsim {

// SynopsisOf cuts this text at the first later line that does not start with a blank, here "Prints
// the path", so the four call forms above it go out with an unknown option. A new form must stay
// indented and above that line.
const std::string_view Usage =
    "usage: rxsim [--interval SECONDS] [--count N]\n"
    "       rxsim --replay FILE [--baud RATE]\n"
    "       rxsim -h|--help\n"
    "       rxsim --version\n"
    "Prints the path of a pseudo-terminal to give rxhandoff as its device, then\n"
    "sends readings on it and answers each line typed to it with \"reply LINE\".\n"
    "  --interval SECONDS  time between readings, 0.001 to 86400 (default 1)\n"
    "  --count N           send N readings, 0 or more, then only answer\n"
    "                      (default: without end)\n"
    "  --replay FILE       send FILE instead of readings, byte i at 10*i bit times;\n"
    "                      FILE is a path even if it starts with '-' (at most 64 MiB)\n"
    "  --baud RATE         line rate for --replay, 50 to 4000000 (default 9600)\n"
    "  -h, --help          show this help\n"
    "  --version           show the version\n"
    "Runs until SIGTERM, SIGINT or SIGHUP.\n"
    "Exit status: 0 stopped by a signal; 1 FILE cannot be read, no pseudo-terminal,\n"
    "or standard output failed; 2 a bad command line.\n";

namespace {

using tool::BadCommandLine;

constexpr tool::Range<double> IntervalRange{0.001, 86400, "0.001 to 86400"};
// Starts at 0 because a negative Options::Count, such as the default -1, means readings without
// end.
constexpr tool::Range<long> CountRange{0, std::numeric_limits<long>::max(), "0 or more"};
constexpr tool::Range<double> BaudRange{50, 4'000'000, "50 to 4000000"};

constexpr std::array<tool::OptionSpec, 4> Spellings{{
    {"interval", '\0', true},
    {"count", '\0', true},
    {"replay", '\0', true},
    {"baud", '\0', true},
}};

// The options as given, for the combinations that make no sense.
struct Given {
  bool Pacing = false;  // --interval or --count
  bool Baud = false;
};

// The last branch takes every name not tested before it as --baud, so a new entry in Spellings
// needs its own branch ahead of it.
void Set(Options& options, Given& given, std::string_view name, std::string_view value) {
  if (name == "interval") {
    options.IntervalSeconds = tool::OptionValue("--interval", value, IntervalRange);
    // Noted apart from the value, which may equal the default: "--interval 1 --replay FILE" is
    // still refused.
    given.Pacing = true;
  } else if (name == "count") {
    options.Count = tool::OptionValue("--count", value, CountRange);
    given.Pacing = true;
  } else if (name == "replay") {
    // "--replay=" stores an empty path, which still counts as a replay because the optional is
    // set.
    options.ReplayFile = std::string(value);  // taken as it is, even if it starts with '-'
  } else {
    options.Baud = tool::OptionValue("--baud", value, BaudRange);
    given.Baud = true;
  }
}

// Serves as the operand callback too, so the first bare word ends the scan by throwing.
[[noreturn]] void Unexpected(std::string_view argument) {
  throw BadCommandLine("unexpected argument '" + std::string(argument) + "'");
}

// The two forms do not mix: readings paced by --interval, or a file at --baud.
void CheckCombination(const Options& options, const Given& given) {
  if (options.ReplayFile && given.Pacing) {
    throw BadCommandLine("--interval and --count do not go with --replay, which sends the file at --baud");
  }
  if (!options.ReplayFile && given.Baud) {
    throw BadCommandLine("--baud goes with --replay only; readings are sent at --interval");
  }
}

}  // namespace

Options ParseOptions(std::span<const std::string_view> arguments) {
  Options options;
  Given given;
  const tool::Scan scan = tool::ScanOptions(
      arguments, Spellings, tool::SynopsisOf(Usage),
      [&](const tool::OptionSpec& option, std::string_view value) {
        Set(options, given, option.Name, value);
      },
      Unexpected);
  options.Asked = scan.Asked;
  // Returns ahead of the combination check, so "--baud 300 --help" gets its help although --baud
  // lacks --replay.
  if (scan.Asked != tool::Request::Run) {
    return options;
  }
  // A "--" with nothing after it is accepted; "-- x" is refused, naming x.
  if (scan.AfterEnd && !scan.AfterEnd->empty()) {
    Unexpected(scan.AfterEnd->front());
  }
  // Checked only after the whole scan, so the order in which the options were given does not
  // matter.
  CheckCombination(options, given);
  return options;
}

}  // namespace rxsim
