// SPDX-License-Identifier: MIT
#pragma once

// Job control, all of it: a suspend asked for from outside (SIGTSTP), a
// continue (SIGCONT), and a console left alone while the program is in the
// background, taken once a shell brings it forward. Knows nothing of the
// port, the files or the data; the console does the taking and releasing.

// While the console waits for the foreground, it is looked for this often,
// so a wait must come back at least as often.
inline constexpr long ForegroundLookMs = 100;

// The handlers of SIGTSTP and SIGCONT, for the signal set-up; they only note
// the signal.
void NoteSuspend(int signal_number);
void NoteContinue(int signal_number);

// Takes the console if the program is in its terminal's foreground, and
// otherwise waits for the foreground. At start, and after any stop.
void TakeConsoleWhenForeground();

// Serves a suspend or continue noted by the handlers, and takes the console
// once a shell has brought the program forward. Called by every loop that
// waits (the transfer loop, the lock wait, the output wait) after each wait,
// never by the waits themselves, nor while a hand-off file is written.
void FollowJobControl();

// How long one wait may last before FollowJobControl is due again:
// ForegroundLookMs while the console waits for the foreground, else -1 (no
// limit).
long JobControlWaitLimitMs();
