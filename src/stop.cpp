// SPDX-License-Identifier: MIT
#include "stop.hpp"

#include <csignal>

namespace {

constexpr int KeyStop = -1;  // a stop with no signal behind it
constexpr int ExitStopped = 0;
constexpr int ExitFailure = 1;

// Set by the signal handlers too; main-line code writes it only while the
// noted signals are blocked, so the first cause always stays.
volatile std::sig_atomic_t StopCause = 0;
bool Refused = false;  // fails the run whatever stopped it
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
      Refused = true;
      Note(KeyStop);
      break;
  }
}

void ReportStopSignal(int signal_number) { Note(signal_number); }

bool StopRequested() { return StopCause != 0; }

int StopSignal() { return StopCause > 0 ? static_cast<int>(StopCause) : 0; }

RunEnd EndOfRun() {
  if (Refused) {
    return {ExitFailure, 0};
  }
  return {ExitStopped, StopSignal()};
}
