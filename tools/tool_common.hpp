// SPDX-License-Identifier: MIT
// What rxtake and rxsim share: the exit statuses, one-line errors, --help
// and --version, checked numbers and plain writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "standard_descriptors.hpp"

namespace tool {

constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;  // an input, an output or the system failed
constexpr int ExitUsage = 2;    // a bad command line

constexpr std::string_view Version = RXHANDOFF_VERSION;

inline std::string_view ErrorText(int error) { return std::strerror(error); }

// Writes all of `text`; false with errno set when the descriptor fails.
inline bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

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

// Prints "NAME: " and the parts as one line on standard error.
inline void Tell(std::string_view name, std::initializer_list<std::string_view> parts) {
  std::string line(name);
  line += ": ";
  for (const std::string_view part : parts) {
    line += part;
  }
  line += '\n';
  (void)WriteAll(STDERR_FILENO, line);
}

// Tells, then exits with `status`.
[[noreturn]] inline void Fail(std::string_view name, int status,
                              std::initializer_list<std::string_view> parts) {
  Tell(name, parts);
  std::exit(status);
}

// Whether a tool whose standard output is closed may run on with /dev/null
// in its place.
enum class Output { MayBeClosed, Needed };

inline bool IsClosed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// A tool's main: standard descriptors made safe, and any failure that
// escapes `run` turned into a one-line error instead of an abort. A tool
// whose output is `Needed` ends at once when standard output is closed:
// whatever it wrote would be lost without a trace.
inline int Main(std::string_view name, int argc, char* argv[], int (*run)(std::span<char* const>),
                Output output = Output::MayBeClosed) {
  const bool output_closed = IsClosed(STDOUT_FILENO);
  OpenMissingStandardDescriptors();
  if (output == Output::Needed && output_closed) {
    Fail(name, ExitFailure, {"standard output is closed"});
  }
  try {
    return run({argv, static_cast<std::size_t>(argc)});
  } catch (const std::exception& error) {
    Fail(name, ExitFailure, {error.what()});
  }
}

// For --help and --version: the text on standard output, then status 0.
[[noreturn]] inline void PrintAndExit(std::string_view name, std::string_view text) {
  if (!WriteAll(STDOUT_FILENO, text)) {
    Fail(name, ExitFailure, {"cannot write to standard output: ", ErrorText(errno)});
  }
  std::exit(ExitSuccess);
}

// Answers --help (-h) and --version; returns for anything else.
inline void AnswerHelpOrVersion(std::string_view name, std::string_view usage, std::string_view argument) {
  if (argument == "--help" || argument == "-h") {
    PrintAndExit(name, usage);
  }
  if (argument == "--version") {
    PrintAndExit(name, std::string(name) + " " + std::string(Version) + "\n");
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

// The value of `option` or, for anything out of `range`, a one-line error
// and the status of a bad command line.
template <typename Number>
Number OptionValue(std::string_view name, std::string_view option, std::string_view text,
                   const Range<Number>& range) {
  const auto value = ParseNumber(text, range.Minimum, range.Maximum);
  if (!value) {
    Fail(name, ExitUsage, {"bad value '", text, "' for ", option, " (", range.Text, ")"});
  }
  return *value;
}

}  // namespace tool
