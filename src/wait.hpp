// SPDX-License-Identifier: MIT
#pragma once

// The program's only two ways to wait: the pause between two polling passes
// and the wait for a descriptor to become ready (the port's close is bounded
// by a timer instead). Both let the noted signals in, so a stop or a suspend
// asked for from outside is seen here and nowhere else, and both serve a
// suspend before they return. A wait knows nothing of data.

#include <poll.h>

#include <span>

// The one pause every polling pass takes between two looks.
void Pause();

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT). Returns
// false when a stop was asked for instead.
bool WaitUntilReady(int fd, short events);

// As above, until any one of `descriptors` is ready; each one's `revents`
// then says which. A negative descriptor is left out, as poll does.
bool WaitUntilReady(std::span<pollfd> descriptors);

// A wait of no time at all: a long task that takes no pause calls it
// between two of its steps, so that it sees a stop asked for from outside
// (StopRequested). A suspend is served at the next pause, not here.
void LookForSignals();

// Milliseconds on a clock that never goes back.
long MonotonicMs();
