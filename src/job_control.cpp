// SPDX-License-Identifier: MIT
#include "job_control.hpp"

#include <csignal>

#include "clock.hpp"
#include "console.hpp"
#include "signals.hpp"

namespace {

volatile std::sig_atomic_t SuspendAsked = 0;
volatile std::sig_atomic_t Continued = 0;

// Left alone while the program is in the background: a shell's `fg` of a
// running job sends no SIGCONT, so the foreground is looked for instead.
bool AwaitsForeground = false;
long NextForegroundLookMs = 0;

bool Take(volatile std::sig_atomic_t& noted) {
  const bool was = noted != 0;
  noted = 0;
  return was;
}

// Stops as SIGTSTP's default action does; returns once continued.
void SuspendSelf() {
  ReleaseConsole();
  AwaitsForeground = false;
  RaiseByDefaultAction(SIGTSTP, NoteSuspend);  // stopped here until SIGCONT
  static_cast<void>(Take(Continued));
  TakeConsoleWhenForeground();
}

// Looks at the terminal's foreground only every ForegroundLookMs.
bool ForegroundLookDue() {
  const long now = MonotonicMs();
  if (now < NextForegroundLookMs) {
    return false;
  }
  NextForegroundLookMs = now + ForegroundLookMs;
  return true;
}

}  // namespace

void NoteSuspend(int /*signal_number*/) { SuspendAsked = 1; }

void NoteContinue(int /*signal_number*/) { Continued = 1; }

void TakeConsoleWhenForeground() {
  if (TakeConsole()) {
    AwaitsForeground = false;
    return;
  }
  AwaitsForeground = true;
  NextForegroundLookMs = MonotonicMs() + ForegroundLookMs;
}

void FollowJobControl() {
  if (Take(SuspendAsked)) {
    SuspendSelf();
  }
  if (Take(Continued)) {
    TakeConsoleWhenForeground();  // after a stop the console is whatever the shell left
  }
  if (AwaitsForeground && ForegroundLookDue() && ConsoleInForeground()) {
    TakeConsoleWhenForeground();
  }
}

long JobControlWaitLimitMs() { return AwaitsForeground ? ForegroundLookMs : -1; }
