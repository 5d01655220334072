// SPDX-License-Identifier: MIT
#pragma once

// The serial port: open, flock, termios, the speed table, writes and a close
// that never waits on a port that takes nothing. It knows nothing of the
// hand-off files, lines or the console.

#include <sys/types.h>
#include <termios.h>

#include <string_view>

// A line speed in baud, with termios's name for it where it has one.
struct PortSpeed {
  unsigned Baud;
  speed_t Constant;  // B0 where termios has no name for it: set as a number
  bool Known;        // false when the name fell back to 115200
  [[nodiscard]] bool Custom() const { return Constant == B0; }
};

// The fastest speed the program asks a driver for.
inline constexpr unsigned MaxBaud = 4'000'000;

// A speed is its number of baud, written as people write a number: digits
// only, no leading zero, from 1 to MaxBaud. Anything else falls back to
// 115200.
PortSpeed SpeedFor(std::string_view speed_name);

// The serial device: opened, locked against other programs and set up as one
// step, so a reopen after a loss does exactly what the start did.
class SerialPort {
 public:
  SerialPort(const char* path, PortSpeed speed) : path_(path), speed_(speed) {}
  ~SerialPort() { Close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Returns 0, or the errno of the call that failed; the port is then closed.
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
  // The speed the driver set at the last open, as it reads back; 0 when it
  // does not say.
  [[nodiscard]] unsigned Baud() const { return baud_; }
  // Who holds the port's lock when the last open answered EBUSY; 0 when the
  // system does not tell.
  [[nodiscard]] pid_t Holder() const { return holder_; }

 private:
  int OpenAndSetUp(bool only_if_unused);
  int TakeLock();
  int SetUp(const termios& found);
  void CloseUntouched();

  const char* path_;
  PortSpeed speed_;
  int fd_ = -1;
  unsigned baud_ = 0;
  pid_t holder_ = 0;
  bool taking_ = true;  // the last write was taken whole
};
