// SPDX-License-Identifier: MIT
#pragma once

// The program's clock, for every interval it keeps. It knows nothing else.

// Milliseconds on a clock that never goes back.
long MonotonicMs();
