// SPDX-License-Identifier: MIT
#pragma once

// The first line after the port is opened: whole, or not handed on. A port
// opened while its device is in the middle of a line gives the tail of that
// line first, and a tail such as "3.51 H=40.2" would pass for a reading.
// Plain logic on bytes and times: it knows nothing of the port or the files.

#include <cstddef>

#include "framing.hpp"

// A device quiet this long after the open has not been caught mid-line.
inline constexpr long QuietBeforeFirstLineMs = 50;

// From each open to the end of the first line, judges whether the bytes
// before the first line end are a torn line. They are unless the port was
// found empty QuietBeforeFirstLineMs after the open with nothing read
// before: bytes already waiting at the open, or coming sooner, are read
// before any such look. A torn part is dropped with the line end that closes
// it; one as long as a line ends there, as a line would, so a device that
// sends no line ends is not silenced.
class FirstLine {
 public:
  // At every open of the port.
  void Opened(long now_ms) {
    state_ = State::Listening;
    opened_ms_ = now_ms;
    dropped_ = 0;
  }

  // While true, the port's bytes go through Drops before the framing; once
  // false it costs the loop this one test per byte.
  [[nodiscard]] bool Judging() const { return state_ != State::Settled; }

  // The port was found empty: past the quiet time, the first line is whole.
  // The clock has whole milliseconds, hence the strict test.
  void FoundEmpty(long now_ms) {
    if (state_ == State::Listening && now_ms - opened_ms_ > QuietBeforeFirstLineMs) {
      state_ = State::Settled;
    }
  }

  // True when `byte` belongs to the torn part (its closing line end
  // included) and goes nowhere; false when the framing takes it.
  bool Drops(char byte) {
    if (state_ == State::Listening) {
      state_ = State::Dropping;  // it came before the port was seen quiet
    }
    if (state_ != State::Dropping) {
      return false;
    }
    if (byte == '\r' || byte == '\n') {
      state_ = State::Settled;
      return true;
    }
    if (dropped_ == MaxLineLength) {
      state_ = State::Settled;
      return false;  // starts the first whole line, as after a full line
    }
    ++dropped_;
    return true;
  }

 private:
  enum class State {
    Listening,  // opened, nothing read, not yet found quiet long enough
    Dropping,   // in the torn part
    Settled,    // framing as usual
  };
  State state_ = State::Settled;
  long opened_ms_ = 0;
  std::size_t dropped_ = 0;
};
