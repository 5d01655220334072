// SPDX-License-Identifier: MIT
#pragma once

// The stop: the one place that decides whether the program stops, why, and
// how the run is to end once everything is shut. The others only report what
// they saw. It knows nothing of the port, the files, the console or how a
// signal is caught.

// The key that ends the program, typed or received from the device.
inline constexpr char StopKey = 'q';

// What a part of the program saw that ends the run. The first cause decides;
// once decided, a stop is final: no later key or byte takes it back.
enum class StopReason {
  KeyQ,            // the StopKey: typed, typed during the lock wait, or received from the device
  ConsoleHangUp,   // the console's terminal hung up: as SIGHUP, unless that was ignored at start
  BrokenPipe,      // standard output's reader has gone: as SIGPIPE
  HandOffRefused,  // another rxhandoff took the lock file: the run fails
};

// Whether the console's hang-up stops the program: not where SIGHUP was
// ignored at start (nohup), when it only ends the keys. Told once, before
// the run.
void SetHangUpStops(bool stops);

void ReportStop(StopReason reason);
void ReportStopSignal(int signal_number);  // a signal handler

bool StopRequested();
// The signal the stop was decided by, the console's hang-up and standard
// output's lost reader included (SIGHUP, SIGPIPE); 0 for none.
int StopSignal();

// How the run ends once the console, the port and the hand-off are shut: by
// `Signal` with its default action when it is not 0, else with
// `ExitStatus`.
struct RunEnd {
  int ExitStatus = 0;
  int Signal = 0;
};
RunEnd EndOfRun();
