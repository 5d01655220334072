/*
 * Makes the terminal raw and puts it back, and opens the serial device with attributes of its own.
 * EnterRawConsole returns a record of what it found, and RestoreConsole undoes just the parts that
 * record marks as saved, so the caller must keep it until then.
 */
#include "line_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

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

// Keeps the line's control flags and speeds: a zero speed would hang up a
// serial console.
termios RawConsoleAttributes(const termios& saved) {
  // Input, output and local flags stay zero: no echo, line editing, signal keys or newline
  // translation, so Ctrl-C arrives as a byte.
  termios raw{};
  raw.c_cflag = saved.c_cflag;
  cfsetispeed(&raw, cfgetispeed(&saved));
  cfsetospeed(&raw, cfgetospeed(&saved));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

termios DeviceAttributes(speed_t speed) {
  termios device{};
  // Eight data bits, no parity, one stop bit, modem lines ignored. The speeds come after this
  // assignment, which would wipe speed bits kept in c_cflag.
  device.c_cflag = CS8 | CREAD | CLOCAL;
  device.c_cc[VMIN] = 1;
  device.c_cc[VTIME] = 5;
  cfsetospeed(&device, speed);
  cfsetispeed(&device, speed);
  return device;
}

}  // namespace

SavedConsole EnterRawConsole() {
  SavedConsole saved;
  saved.HasAttributes = tcgetattr(STDOUT_FILENO, &saved.Attributes) == 0;
  if (saved.HasAttributes) {
    const termios raw = RawConsoleAttributes(saved.Attributes);
    tcsetattr(STDOUT_FILENO, TCSANOW, &raw);
    tcsetattr(STDOUT_FILENO, TCSAFLUSH, &raw);  // drops what was typed before
  }
  saved.InputFlags = fcntl(STDIN_FILENO, F_GETFL);
  saved.HasInputFlags = saved.InputFlags >= 0;
  if (saved.HasInputFlags) {
    // The flag sits on the open file description, which a shell may share, so it must be put back.
    fcntl(STDIN_FILENO, F_SETFL, saved.InputFlags | O_NONBLOCK);
  }
  return saved;
}

void RestoreConsole(const SavedConsole& saved) {
  if (saved.HasInputFlags) {
    fcntl(STDIN_FILENO, F_SETFL, saved.InputFlags);
  }
  if (saved.HasAttributes) {
    tcsetattr(STDOUT_FILENO, TCSANOW, &saved.Attributes);
  }
}

LineSpeed SpeedFor(std::string_view speed_name) {
  const auto row = std::ranges::find(SpeedTable, speed_name, &SpeedRow::Name);
  // The whole text must match: "9600" gives B9600 and true, "14400" gives B115200 and false.
  if (row == SpeedTable.end()) {
    return {FallbackSpeed, false};
  }
  return {row->Speed, true};
}

int OpenSerialLine(const char* device_path, speed_t speed) {
  const termios attributes = DeviceAttributes(speed);
  // O_NOCTTY: started without a controlling terminal, the program must not
  // take the serial line as one and get its hang-ups as signals.
  const int fd = open(device_path, O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    tcsetattr(fd, TCSANOW, &attributes);
  }
  return fd;
}

SerialLine::~SerialLine() {
  if (fd_ >= 0) {
    close(fd_);
  }
}
