// SPDX-License-Identifier: MIT
#include "stop.hpp"

#include <csignal>

namespace {

// A cause is a signal's number, or one of these for a stop with no signal
// behind it.
constexpr int KeyStop = -1;
constexpr int RefusedStop = -2;  // the run fails
constexpr int ExitStopped = 0;
constexpr int ExitFailure = 1;

// Set by the signal handlers too; main-line code writes it only while the
// noted signals are blocked, so the first cause always stays.
volatile std::sig_atomic_t StopCause = 0;
bool HangUpStops = true;

void Note(int cause) {
  if (StopCause == 0) {
    StopCause = cause;
  }
}

}  // namespace

void SetHangUpStops(bool stops) { HangUpStops = stops; }

void ReportStop(StopReason reason) {
  switch (reason) {
    case StopReason::KeyQ:
      Note(KeyStop);
      break;
    case StopReason::ConsoleHangUp:
      if (HangUpStops) {
        Note(SIGHUP);
      }
      break;
    case StopReason::BrokenPipe:
      Note(SIGPIPE);
      break;
    case StopReason::HandOffRefused:
      Note(RefusedStop);
      break;
  }
}

void ReportStopSignal(int signal_number) { Note(signal_number); }

bool StopRequested() { return StopCause != 0; }

int StopSignal() { return StopCause > 0 ? static_cast<int>(StopCause) : 0; }

RunEnd EndOfRun() {
  if (StopCause == RefusedStop) {
    return {ExitFailure, 0};
  }
  return {ExitStopped, StopSignal()};
}
