// SPDX-License-Identifier: MIT
#include "job_control.hpp"

#include <csignal>

#include "clock.hpp"
#include "console.hpp"
#include "signals.hpp"

namespace {

// The console left alone while the program is in the background: a shell's
// `fg` of a running job sends no SIGCONT, so the foreground is looked for
// every ForegroundLookMs instead.
struct ForegroundWait {
  bool Awaits = false;
  long NextLookMs = 0;
};

// All of job control's state. The handlers write the two notes and read
// nothing; the foreground wait is the main line's alone.
struct JobState {
  volatile std::sig_atomic_t SuspendAsked = 0;
  volatile std::sig_atomic_t Continued = 0;
  ForegroundWait Foreground;
};

JobState Jobs;

bool Take(volatile std::sig_atomic_t& noted) {
  const bool was = noted != 0;
  noted = 0;
  return was;
}

// Takes the console now if it can, and otherwise starts waiting for the
// foreground.
ForegroundWait TakeOrAwait() {
  if (TakeConsole()) {
    return {};
  }
  return {true, MonotonicMs() + ForegroundLookMs};
}

// Stops as SIGTSTP's default action does; returns once continued, with the
// foreground wait that follows.
ForegroundWait SuspendSelf(JobState& jobs) {
  ReleaseConsole();
  RaiseByDefaultAction(SIGTSTP, NoteSuspend);  // stopped here until SIGCONT
  static_cast<void>(Take(jobs.Continued));
  return TakeOrAwait();
}

// Looks at the terminal's foreground only every ForegroundLookMs.
bool LookDue(ForegroundWait& wait, long now) {
  if (now < wait.NextLookMs) {
    return false;
  }
  wait.NextLookMs = now + ForegroundLookMs;
  return true;
}

}  // namespace

void NoteSuspend(int /*signal_number*/) { Jobs.SuspendAsked = 1; }

void NoteContinue(int /*signal_number*/) { Jobs.Continued = 1; }

void TakeConsoleWhenForeground() { Jobs.Foreground = TakeOrAwait(); }

void FollowJobControl() {
  JobState& jobs = Jobs;
  if (Take(jobs.SuspendAsked)) {
    jobs.Foreground = SuspendSelf(jobs);
  }
  if (Take(jobs.Continued)) {
    jobs.Foreground = TakeOrAwait();  // after a stop the console is whatever the shell left
  }
  if (jobs.Foreground.Awaits && LookDue(jobs.Foreground, MonotonicMs()) && ConsoleInForeground()) {
    jobs.Foreground = TakeOrAwait();
  }
}

long JobControlWaitLimitMs() { return Jobs.Foreground.Awaits ? ForegroundLookMs : -1; }
