#include "stop_signal.hpp"

#include <array>
#include <csignal>

namespace {

constexpr std::array StopSignals{SIGTERM, SIGHUP, SIGINT, SIGQUIT};

volatile std::sig_atomic_t PendingStopSignal = 0;

void NoteStopSignal(int signal_number) { PendingStopSignal = signal_number; }

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call must return to the stop test
  for (const int signal_number : StopSignals) {
    sigaction(signal_number, &action, nullptr);
  }
}

bool StopRequested() { return PendingStopSignal != 0; }

void EndByStopSignal() {
  const int signal_number = PendingStopSignal;
  if (signal_number == 0) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  static_cast<void>(std::raise(signal_number));  // ends the process here
}
