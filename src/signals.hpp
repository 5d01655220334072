// SPDX-License-Identifier: MIT
#pragma once

// The signals: every one whose default action would end the program is
// caught and only handed to the stop's handler, so the program shuts down in
// order and then dies by that signal. The noted signals stay blocked except
// inside the program's waits, which take WaitMask(): a signal cannot slip in
// between testing the stop and waiting. A suspend and a continue go to job
// control's handlers alike. A fault signal puts the console back through
// what it is given and takes its course. It knows no other part of the
// program: all it calls is what it is given.

#include <csignal>

// What the signals are handed to. The handlers only note what came.
struct SignalHandlers {
  void (*Stop)(int signal_number);      // a signal that ends the program
  void (*Suspend)(int signal_number);   // SIGTSTP
  void (*Continue)(int signal_number);  // SIGCONT
  void (*AtFault)();                    // before a fault signal takes its course
};

void InstallSignalHandling(const SignalHandlers& handlers);

bool SignalIgnoredAtStart(int signal_number);
const sigset_t* WaitMask();

// Raises the signal with its default action and the signal let in; returns
// (with it blocked again and `handler_after` back) only if the action does.
void RaiseByDefaultAction(int signal_number, void (*handler_after)(int) = nullptr);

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
