// SPDX-License-Identifier: MIT
#pragma once

// The stop: its cause and the order it is served in, and the signals that
// report one. It knows nothing of the port, the files or the console's
// termios; the console is put back at a fault through what it is given.

#include <csignal>

// The one place that decides whether the program stops. Once decided, a stop
// is final: no later key or byte takes it back.
// Every signal whose default action would end the program is caught and only
// noted, so the program shuts down in order and then dies by that signal. The
// noted signals stay blocked except inside the program's waits, which take
// WaitMask(): a signal cannot slip in between testing the stop and waiting.
// The key that ends the program, typed or received from the device.
inline constexpr char StopKey = 'q';

void InstallSignalHandling(void (*restore_console)());

bool StopRequested();
void RequestStop();                      // the stop key, typed or received
void StopAsBySignal(int signal_number);  // a hang-up or broken pipe seen in a call's result
bool SignalIgnoredAtStart(int signal_number);
const sigset_t* WaitMask();

// A SIGPIPE raised by a write that is not to standard output (a FIFO as data
// file) says nothing about the program's own output.
void ForgetBrokenPipeSignal();

// Job control: a request to suspend from outside, and a continue after any stop.
bool TakeSuspendRequest();
bool TakeContinueNotice();
void SuspendSelf();  // stops as SIGTSTP's default action does; returns once continued

// Ends the process by the stop's signal, if a signal caused it.
void EndByStopSignal();

// Cuts short the blocking calls made while it lives: a drain or a close on a
// port whose far side takes nothing waits in the kernel for as long as the
// port's closing wait (30 s by default), and only a signal ends that. A timer
// signal that the program otherwise ignores comes after `first_ms`, then
// every few milliseconds, so a tick that lands between two calls cannot
// leave the next one waiting.
class CallTimeLimit {
 public:
  explicit CallTimeLimit(long first_ms);
  ~CallTimeLimit();
  CallTimeLimit(const CallTimeLimit&) = delete;
  CallTimeLimit& operator=(const CallTimeLimit&) = delete;

 private:
  sigset_t previous_{};
  bool armed_ = false;
};
