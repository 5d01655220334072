// SPDX-License-Identifier: MIT
#pragma once

// The console: the terminal on standard input (taken raw, put back, keys
// read) and the description standard output is written through. It never
// knows of the serial port, the hand-off files or what a key means.

// The console is the terminal on standard input, when there is one. It is
// made raw only while the program is in that terminal's foreground (job
// control decides when); off a terminal, no attributes are touched and keys
// are read as they come. Returns false, taking nothing of the input, when
// the program is in the background.
bool TakeConsole();
void ReleaseConsole();  // safe in a signal handler
bool ConsoleInForeground();

// Releases the console for good, at the stop: keys typed and not read are
// then dropped, so none of them reaches the shell. Only a console that was
// taken, and is still in the foreground, loses them; the terminal's output
// is not waited for. Safe in a signal handler.
void EndConsole();

// Reads one key, if one is there. A console that hangs up stops the program
// as SIGHUP would; the end of input that is not a terminal just ends the keys.
bool ReadKey(char& key);

// What is done with keys read while the program waits for something else
// (its output): given, in the order typed, to the one taker there is.
class KeyTaker {
 public:
  virtual void Take(char key) = 0;

 protected:
  KeyTaker() = default;
  ~KeyTaker() = default;
  KeyTaker(const KeyTaker&) = default;
  KeyTaker& operator=(const KeyTaker&) = default;
};

// Keys go to `taker` while it lives; without one, a wait leaves them unread.
class KeysDuringWaits {
 public:
  explicit KeysDuringWaits(KeyTaker& taker);
  ~KeysDuringWaits();
  KeysDuringWaits(const KeysDuringWaits&) = delete;
  KeysDuringWaits& operator=(const KeysDuringWaits&) = delete;
};

// The descriptor a wait looks at for keys: -1 while none are to be read, or
// nobody takes them.
int KeyDescriptor();

// Reads the keys that are there and gives each to the taker, until none is
// left or a stop is decided.
void PassOnKeys();

// Whether standard output is the console's terminal: its output processing
// is then off while the console is taken, and lines end in LF CR.
bool OutputIsConsole();

// The descriptor standard output is written through: from the console's
// take on, a non-blocking description of the program's own where one can be
// had.
int OutputDescriptor();

// The console for as long as it lives: put back when it goes, whether it was
// taken or not.
class ConsoleGuard {
 public:
  ConsoleGuard() = default;
  ~ConsoleGuard() { EndConsole(); }
  ConsoleGuard(const ConsoleGuard&) = delete;
  ConsoleGuard& operator=(const ConsoleGuard&) = delete;
};
