// SPDX-License-Identifier: MIT
// What rxtake and rxsim share: the exit statuses, the guarded main, --help
// and --version, checked numbers and chunked reads. Their messages are
// report.hpp's, their writes write_all.hpp's, their option loop
// command_line.hpp's.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command_line.hpp"
#include "report.hpp"
#include "standard_descriptors.hpp"
#include "write_all.hpp"

namespace tool {

constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;  // an input, an output or the system failed
constexpr int ExitUsage = 2;    // a bad command line

constexpr std::string_view Version = RXHANDOFF_VERSION;

// Reads `fd` to its end in chunks of `Size` bytes, handing each to `take`;
// returns 0, or the errno of the read that failed.
template <std::size_t Size, typename Take>
int ReadChunks(int fd, Take&& take) {
  std::array<char, Size> buffer{};
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got == 0) {
      return 0;
    }
    if (got < 0 && errno != EINTR) {
      return errno;
    }
    if (got > 0) {
      take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  }
}

// A reader that has gone becomes a write error (EPIPE) to handle, not a death.
inline void IgnoreBrokenPipe() { (void)std::signal(SIGPIPE, SIG_IGN); }

// Whether a tool whose standard output is closed may run on with /dev/null
// in its place.
enum class Output { MayBeClosed, Needed };

inline bool IsClosed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// A tool's main: standard descriptors made safe, the arguments after the
// program's name handed to `run`, a refused command line said with its
// status, and any other failure that escapes `run` turned into a one-line
// error instead of an abort. A tool whose output is `Needed` ends at once
// when standard output is closed: whatever it wrote would be lost without a
// trace.
inline int Main(std::string_view name, int argc, char** argv, int (*run)(std::span<const std::string_view>),
                Output output = Output::MayBeClosed) {
  ProgramName = name;
  const bool output_closed = IsClosed(STDOUT_FILENO);
  OpenMissingStandardDescriptors();
  if (output == Output::Needed && output_closed) {
    Errx(ExitFailure, {"standard output is closed"});
  }
  try {
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    return run(arguments);
  } catch (const BadCommandLine& refusal) {
    Warnx({refusal.what()});
    (void)WriteAll(STDERR_FILENO, refusal.Usage());
    return ExitUsage;
  } catch (const std::exception& error) {
    Errx(ExitFailure, {error.what()});
  }
}

// For --help and --version: the text on standard output, then status 0.
[[noreturn]] inline void PrintAndExit(std::string_view text) {
  if (!WriteAll(STDOUT_FILENO, text)) {
    Err(ExitFailure, {"cannot write to standard output"});
  }
  std::exit(ExitSuccess);
}

// For --version: "NAME VERSION".
[[noreturn]] inline void PrintVersionAndExit() {
  PrintAndExit(std::string(ProgramName) + " " + std::string(Version) + "\n");
}

// Answers --help with `usage` and --version, each with status 0; returns
// when the command line asks for the tool's work.
inline void Answer(Request asked, std::string_view usage) {
  if (asked == Request::Help) {
    PrintAndExit(usage);
  }
  if (asked == Request::Version) {
    PrintVersionAndExit();
  }
}

// The whole of `text` as a number from `minimum` to `maximum`; never inf or nan.
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text, Number minimum, Number maximum) {
  Number value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.empty()) {
    return std::nullopt;
  }
  if constexpr (std::is_floating_point_v<Number>) {
    if (!std::isfinite(value)) {
      return std::nullopt;
    }
  }
  if (value < minimum || value > maximum) {
    return std::nullopt;
  }
  return value;
}

// What an option accepts, with the words that say so in its error.
template <typename Number>
struct Range {
  Number Minimum;
  Number Maximum;
  std::string_view Text;
};

// The value of `option` or, for anything out of `range`, a refused command
// line that says so.
template <typename Number>
Number OptionValue(std::string_view option, std::string_view text, const Range<Number>& range) {
  const auto value = ParseNumber(text, range.Minimum, range.Maximum);
  if (!value) {
    throw BadCommandLine("bad value '" + std::string(text) + "' for " + std::string(option) + " (" +
                         std::string(range.Text) + ")");
  }
  return *value;
}

}  // namespace tool
