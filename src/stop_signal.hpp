#pragma once

// SIGTERM, SIGHUP, SIGINT and SIGQUIT only note that a stop was asked for;
// the program then shuts down in order and ends by that same signal.
void InstallStopSignals();
bool StopRequested();
void EndByStopSignal();
