// SPDX-License-Identifier: MIT
#pragma once

// The program's waits: the pause between two polling passes, the wait for a
// descriptor to become ready, and a look for signals that waits no time (the
// port's close is bounded by a timer instead). Each lets the noted signals
// in, so a stop or a suspend asked for from outside is seen there; each is
// one call, and the loop around it serves what a signal brought. A wait
// knows nothing of data, the stop or job control.

#include <poll.h>

#include <span>

// The one pause every polling pass takes between two looks.
void Pause();

// What one wait for descriptors found.
enum class Readiness {
  Ready,         // one is ready: its `revents` says so
  TimeOrSignal,  // the time given is up, or a signal came: look, then wait again
  Failed,        // poll itself failed
};

// Waits until any one of `descriptors` is ready, a signal comes, or
// `limit_ms` has passed (-1: no limit). A negative descriptor is left out,
// as poll does.
Readiness WaitUntilReady(std::span<pollfd> descriptors, long limit_ms);

// A wait of no time at all: a long task that takes no pause calls it
// between two of its steps, so that it sees a stop asked for from outside
// (StopRequested). A suspend is served at the next pause, not here.
void LookForSignals();
