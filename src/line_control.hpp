// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string_view>

// The console is the terminal on standard input, when there is one. It is
// made raw only while the program is in that terminal's foreground; off a
// terminal, no attributes are touched and keys are read as they come.
void TakeConsole();
void ReleaseConsole();  // safe in a signal handler

// Serves a suspend or continue noted by the signal handling, and takes the
// console once a shell has brought the program forward; called by every wait.
void FollowJobControl();

// While the console waits for the foreground, it is looked for this often,
// so a wait must come back at least as often.
inline constexpr long ForegroundLookMs = 100;
bool ConsoleAwaitsForeground();

// Reads one key, if one is there. A console that hangs up stops the program
// as SIGHUP would; the end of input that is not a terminal just ends the keys.
bool ReadKey(char& key);

// Whether standard output is the console's terminal: its output processing
// is then off while the console is taken, and lines end in LF CR.
bool OutputIsConsole();

// The descriptor standard output is written through: from the console's
// take on, a non-blocking description of the program's own where one can be
// had.
int OutputDescriptor();

// The console for as long as it lives: taken at start, put back at the stop.
class ConsoleGuard {
 public:
  ConsoleGuard() { TakeConsole(); }
  ~ConsoleGuard() { ReleaseConsole(); }
  ConsoleGuard(const ConsoleGuard&) = delete;
  ConsoleGuard& operator=(const ConsoleGuard&) = delete;
};

struct LineSpeed {
  speed_t Speed;
  bool Known;  // false when the name fell back to 115200
};

LineSpeed SpeedFor(std::string_view speed_name);

// The serial device: opened, locked against other programs and set up as one
// step, so a reopen after a loss does exactly what the start did.
class SerialLine {
 public:
  SerialLine(const char* path, speed_t speed) : path_(path), speed_(speed) {}
  ~SerialLine() { Close(); }
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Returns 0, or the errno of the call that failed; the line is then closed.
  int Open();
  // As Open, after a loss: a node that another process has open is closed
  // again untouched (EBUSY), as its number may have gone to someone else's
  // terminal since.
  int Reopen();
  // Drops what the device has not taken and closes without waiting for it;
  // output still leaving a device that takes it gets a moment first.
  void Close();
  // Returns how many bytes the device took: 0 when it takes none now, -1
  // when the write failed and the bytes are lost.
  ssize_t Write(std::string_view bytes);
  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
  [[nodiscard]] int Descriptor() const { return fd_; }
  [[nodiscard]] const char* Path() const { return path_; }

 private:
  int OpenAndSetUp(bool only_if_unused);
  void CloseUntouched();

  const char* path_;
  speed_t speed_;
  int fd_ = -1;
  bool taking_ = true;  // the last write was taken whole
};
