// SPDX-License-Identifier: MIT
#include "serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "port_users.hpp"
#include "signals.hpp"

namespace {

struct SpeedRow {
  std::string_view Name;
  speed_t Speed;
};

constexpr std::array<SpeedRow, 8> SpeedTable{{
    {"115200", B115200},
    {"57600", B57600},
    {"38400", B38400},
    {"19200", B19200},
    {"9600", B9600},
    {"4800", B4800},
    {"2400", B2400},
    {"1200", B1200},
}};

constexpr speed_t FallbackSpeed = B115200;

// How long the stop lets a device that takes output send what it was given;
// one that does not take it is cut short at once.
constexpr long DrainGraceMs = 40;
constexpr long NoGraceMs = 1;

termios DeviceAttributes(speed_t speed) {
  termios device{};
  device.c_cflag = CS8 | CREAD | CLOCAL;
  device.c_cc[VMIN] = 1;
  device.c_cc[VTIME] = 5;
  cfsetospeed(&device, speed);
  cfsetispeed(&device, speed);
  return device;
}

}  // namespace

PortSpeed SpeedFor(std::string_view speed_name) {
  const auto row = std::ranges::find(SpeedTable, speed_name, &SpeedRow::Name);
  if (row == SpeedTable.end()) {
    return {FallbackSpeed, false};
  }
  return {row->Speed, true};
}

int SerialPort::Open() { return OpenAndSetUp(false); }

int SerialPort::Reopen() { return OpenAndSetUp(true); }

int SerialPort::OpenAndSetUp(bool only_if_unused) {
  // O_NOCTTY: started without a controlling terminal, the program must not
  // take the port as its controlling terminal and get its hang-ups as signals.
  fd_ = open(path_, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    return errno;
  }
  taking_ = true;
  // Before anything is done to it: no lock, no settings, no byte either way.
  if (only_if_unused && OpenElsewhere(fd_)) {
    CloseUntouched();
    return EBUSY;
  }
  // The lock that serial programs on Linux take, so two never share a port.
  int error = flock(fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : (errno == EWOULDBLOCK ? EBUSY : errno);
  termios current{};
  if (error == 0 && tcgetattr(fd_, &current) != 0) {
    error = errno;  // not a terminal
  }
  const termios attributes = DeviceAttributes(speed_);
  if (error == 0 && tcsetattr(fd_, TCSANOW, &attributes) != 0) {
    error = errno;
  }
  if (error != 0) {
    CloseUntouched();  // it may be another program's port: its output is not ours to drop
  }
  return error;
}

void SerialPort::Close() {
  if (fd_ < 0) {
    return;
  }
  {
    // A device that took the last write gets a moment to send it (the stop
    // key among it); one that did not is not waited for at all.
    const CallTimeLimit limit(taking_ ? DrainGraceMs : NoGraceMs);
    if (!taking_ || tcdrain(fd_) != 0) {
      tcflush(fd_, TCOFLUSH);  // not every driver has a flush: the time limit covers the close as well
    }
    close(fd_);
  }
  fd_ = -1;
}

void SerialPort::CloseUntouched() {
  close(fd_);
  fd_ = -1;
}

ssize_t SerialPort::Write(std::string_view bytes) {
  const ssize_t written = write(fd_, bytes.data(), bytes.size());
  if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
    taking_ = false;
    return 0;
  }
  taking_ = written == static_cast<ssize_t>(bytes.size());
  return written;
}
