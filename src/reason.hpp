// SPDX-License-Identifier: MIT
#pragma once

// Why a hand-off file cannot be used, as it is printed after the file's
// path: "SUBJECT: WORDS", or "WORDS" alone when it is about the file itself.
// Plain data: it knows nothing of files or of where it is printed.

#include <cstring>
#include <string_view>

struct Reason {
  int Error = 0;             // the system's error number; 0 when Text says it
  std::string_view Text;     // the program's own words, from messages.hpp
  std::string_view Subject;  // the directory or guard it is about, when not the file itself

  static Reason OfError(int error, std::string_view subject = {}) { return {error, {}, subject}; }
  static Reason InWords(std::string_view text, std::string_view subject = {}) { return {0, text, subject}; }

  [[nodiscard]] bool Empty() const { return Error == 0 && Text.empty(); }
  [[nodiscard]] std::string_view Words() const { return Error != 0 ? std::strerror(Error) : Text; }
  bool operator==(const Reason&) const = default;
};
