// SPDX-License-Identifier: MIT
#include "serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "baud.hpp"
#include "flock_holder.hpp"
#include "port_users.hpp"
#include "signals.hpp"

namespace {

struct NamedSpeed {
  unsigned Baud;
  speed_t Constant;
};

// Every speed termios has a name for on Linux; any other is set as a number.
constexpr std::array NamedSpeeds{
    NamedSpeed{50, B50},           NamedSpeed{75, B75},           NamedSpeed{110, B110},
    NamedSpeed{134, B134},         NamedSpeed{150, B150},         NamedSpeed{200, B200},
    NamedSpeed{300, B300},         NamedSpeed{600, B600},         NamedSpeed{1200, B1200},
    NamedSpeed{1800, B1800},       NamedSpeed{2400, B2400},       NamedSpeed{4800, B4800},
    NamedSpeed{9600, B9600},       NamedSpeed{19200, B19200},     NamedSpeed{38400, B38400},
    NamedSpeed{57600, B57600},     NamedSpeed{115200, B115200},   NamedSpeed{230400, B230400},
    NamedSpeed{460800, B460800},   NamedSpeed{500000, B500000},   NamedSpeed{576000, B576000},
    NamedSpeed{921600, B921600},   NamedSpeed{1000000, B1000000}, NamedSpeed{1152000, B1152000},
    NamedSpeed{1500000, B1500000}, NamedSpeed{2000000, B2000000}, NamedSpeed{2500000, B2500000},
    NamedSpeed{3000000, B3000000}, NamedSpeed{3500000, B3500000}, NamedSpeed{4000000, B4000000},
};

constexpr PortSpeed FallbackSpeed{115200, B115200, false};

// How long the stop lets a device that takes output send what it was given;
// one that does not take it is cut short at once.
constexpr long DrainGraceMs = 40;
constexpr long NoGraceMs = 1;

// The whole text as a number of baud; 0 for anything else.
unsigned BaudIn(std::string_view text) {
  unsigned baud = 0;
  const char* const end = text.data() + text.size();
  if (text.empty() || text.front() == '0') {
    return 0;
  }
  const auto [stop, error] = std::from_chars(text.data(), end, baud);
  return error == std::errc{} && stop == end && baud <= MaxBaud ? baud : 0;
}

// A speed termios has no name for is set as a number once the rest is set;
// until then the line keeps the speed it has.
termios DeviceAttributes(const PortSpeed& speed, const termios& found) {
  termios device{};
  device.c_cflag = CS8 | CREAD | CLOCAL;
  device.c_cc[VMIN] = 1;
  device.c_cc[VTIME] = 5;
  if (speed.Custom()) {
    device.c_cflag |= found.c_cflag & (CBAUD | CIBAUD);
  } else {
    cfsetospeed(&device, speed.Constant);
    cfsetispeed(&device, speed.Constant);
  }
  return device;
}

}  // namespace

PortSpeed SpeedFor(std::string_view speed_name) {
  const unsigned baud = BaudIn(speed_name);
  if (baud == 0) {
    return FallbackSpeed;
  }
  const auto named = std::ranges::find(NamedSpeeds, baud, &NamedSpeed::Baud);
  return {baud, named == NamedSpeeds.end() ? B0 : named->Constant, true};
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
  baud_ = 0;
  holder_ = 0;
  // Before anything is done to it: no lock, no settings, no byte either way.
  if (only_if_unused && OpenElsewhere(fd_) != PortUse::Free) {
    CloseUntouched();
    return EBUSY;
  }
  int error = TakeLock();
  termios found{};
  if (error == 0 && tcgetattr(fd_, &found) != 0) {
    error = errno;  // not a terminal
  }
  if (error == 0) {
    error = SetUp(found);
  }
  if (error != 0) {
    CloseUntouched();  // it may be another program's port: its output is not ours to drop
  }
  return error;
}

// The lock that serial programs on Linux take, so two never share a port.
int SerialPort::TakeLock() {
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    return 0;
  }
  if (errno != EWOULDBLOCK) {
    return errno;
  }
  struct stat node {};
  if (fstat(fd_, &node) == 0) {
    holder_ = FlockHolder(node.st_dev, node.st_ino);
  }
  return EBUSY;
}

int SerialPort::SetUp(const termios& found) {
  const termios attributes = DeviceAttributes(speed_, found);
  if (tcsetattr(fd_, TCSANOW, &attributes) != 0) {
    return errno;
  }
  if (speed_.Custom()) {
    if (const int error = SetBaud(fd_, speed_.Baud); error != 0) {
      return error;
    }
  }
  baud_ = ReadBaud(fd_);
  return 0;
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
