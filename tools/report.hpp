// SPDX-License-Identifier: MIT
// The tools' one-line messages on standard error, in the manner of err(3):
// "NAME: TEXT", and for a failure the exit with its status. It owns the
// program's name in them and nothing else: no tool prints a message of its
// own making.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "write_all.hpp"

namespace tool {

// Set by tool::Main before anything can go wrong.
inline std::string_view ProgramName = "tool";

inline std::string_view ErrorText(int error) { return std::strerror(error); }

// The parts as one line after "NAME: ", as warnx(3).
inline void Warnx(std::initializer_list<std::string_view> parts) {
  std::string line(ProgramName);
  line += ": ";
  for (const std::string_view part : parts) {
    line += part;
  }
  line += '\n';
  (void)WriteAll(STDERR_FILENO, line);  // with standard error gone there is no one to tell
}

// Warns, then exits with `status`, as errx(3).
[[noreturn]] inline void Errx(int status, std::initializer_list<std::string_view> parts) {
  Warnx(parts);
  std::exit(status);
}

// As Errx, with ": " and the text of errno after the parts, as err(3).
[[noreturn]] inline void Err(int status, std::initializer_list<std::string_view> parts) {
  const int error = errno;
  std::string text;
  for (const std::string_view part : parts) {
    text += part;
  }
  Errx(status, {text, ": ", ErrorText(error)});
}

}  // namespace tool
