// SPDX-License-Identifier: MIT
#pragma once

// The serial port: open, flock, termios, the speed table, writes and a close
// that never waits on a port that takes nothing. It knows nothing of files,
// lines or the console.

#include <sys/types.h>
#include <termios.h>

#include <string_view>

struct PortSpeed {
  speed_t Speed;
  bool Known;  // false when the name fell back to 115200
};

PortSpeed SpeedFor(std::string_view speed_name);

// The serial device: opened, locked against other programs and set up as one
// step, so a reopen after a loss does exactly what the start did.
class SerialPort {
 public:
  SerialPort(const char* path, speed_t speed) : path_(path), speed_(speed) {}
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

 private:
  int OpenAndSetUp(bool only_if_unused);
  void CloseUntouched();

  const char* path_;
  speed_t speed_;
  int fd_ = -1;
  bool taking_ = true;  // the last write was taken whole
};
