#include <cerrno>
#include <cstring>
#include <string_view>

#include "line_control.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "stop_signal.hpp"
#include "transfer.hpp"

namespace {

constexpr int ExitStopped = 0;
constexpr int ExitFailure = 1;

// Runs from raw mode to the stop; returns the errno of a failed device open,
// or 0. The guards close the device first and restore the terminal last.
int RunOnDevice(const Settings& settings, speed_t speed) {
  const RawConsoleGuard console;
  const SerialLine device(OpenSerialLine(settings.DevicePath, speed));
  if (!device.IsOpen()) {
    return errno;
  }
  TransferLoop(device.Descriptor(), settings);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 5) {
    const std::string_view program = argc > 0 ? argv[0] : "rxhandoff";
    Say({"Please start with ", program, " /dev/ttyS1 19200 rxdata.txt lock.txt (for example)\n"});
    return ExitFailure;
  }
  Settings settings;
  settings.DevicePath = argv[1];
  settings.SpeedName = argv[2];
  if (!FillPathField(settings.RxDataFile, argv[3])) {
    Say({"RxDataFile is longer than 512 bytes\n"});
    return ExitFailure;
  }
  if (!FillPathField(settings.RxLockFile, argv[4])) {
    Say({"RxLockFile is longer than 512 bytes\n"});
    return ExitFailure;
  }

  Say({"RxDataFile=", PathText(settings.RxDataFile), "\n"});
  Say({"RxLockFile=", PathText(settings.RxLockFile), "\n"});
  const LineSpeed speed = SpeedFor(settings.SpeedName);
  if (!speed.Known) {
    Say({"Unknown speed '", settings.SpeedName, "', using 115200\n"});
  }

  InstallStopSignals();
  const int open_error = RunOnDevice(settings, speed.Speed);
  if (open_error != 0) {
    Say({"Error opening device ", settings.DevicePath, ": ", std::strerror(open_error), "\n"});
    return ExitFailure;
  }
  EndByStopSignal();
  return ExitStopped;
}
