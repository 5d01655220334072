// SPDX-License-Identifier: MIT
#pragma once

// The program's only two ways to wait: the pause between two polling passes
// and the wait for a descriptor to become ready (the port's close is bounded
// by a timer instead). Both let the noted signals in, so a stop or a suspend
// asked for from outside is seen here and nowhere else, and both serve a
// suspend before they return. A wait knows nothing of data.

// The one pause every polling pass takes between two looks.
void Pause();

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT). Returns
// false when a stop was asked for instead.
bool WaitUntilReady(int fd, short events);

// Milliseconds on a clock that never goes back.
long MonotonicMs();
