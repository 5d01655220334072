#pragma once

#include <termios.h>

#include <string_view>

// What the terminal looked like before the program touched it.
struct SavedConsole {
  termios Attributes{};
  bool HasAttributes = false;  // false when standard output is not a terminal
  int InputFlags = 0;
  bool HasInputFlags = false;
};

SavedConsole EnterRawConsole();
void RestoreConsole(const SavedConsole& saved);

// Raw console for as long as it lives.
class RawConsoleGuard {
 public:
  RawConsoleGuard() : saved_(EnterRawConsole()) {}
  ~RawConsoleGuard() { RestoreConsole(saved_); }
  RawConsoleGuard(const RawConsoleGuard&) = delete;
  RawConsoleGuard& operator=(const RawConsoleGuard&) = delete;

 private:
  SavedConsole saved_;
};

struct LineSpeed {
  speed_t Speed;
  bool Known;  // false when the name fell back to 115200
};

LineSpeed SpeedFor(std::string_view speed_name);

// Returns the open device descriptor, or -1 with errno set.
int OpenSerialLine(const char* device_path, speed_t speed);

// Owns the device descriptor and closes it when the run ends.
class SerialLine {
 public:
  explicit SerialLine(int fd) : fd_(fd) {}
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
  [[nodiscard]] int Descriptor() const { return fd_; }

 private:
  int fd_;
};
