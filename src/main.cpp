#include <cstring>
#include <string_view>

#include "delivery.hpp"
#include "handoff_paths.hpp"
#include "line_control.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "standard_descriptors.hpp"
#include "stop_signal.hpp"
#include "transfer.hpp"

namespace {

constexpr int ExitStopped = 0;
constexpr int ExitFailure = 1;

constexpr std::string_view HelpText =
    "Shows each line from DEVICE and hands it to a consumer: the line goes into\n"
    "RXDATAFILE, then RXLOCKFILE appears; the consumer reads the line and removes\n"
    "RXLOCKFILE, and only then is the next line written. Keys typed go to DEVICE;\n"
    "'q' (typed or received) ends the program.\n"
    "\n"
    "  DEVICE      serial device, e.g. /dev/ttyUSB0; reopened by name if it goes away\n"
    "  SPEED       115200 57600 38400 19200 9600 4800 2400 1200 (other: 115200)\n"
    "  RXDATAFILE  data file, holds the latest line and an LF\n"
    "  RXLOCKFILE  lock file, holds \"DataAvailable\" while a line waits\n"
    "\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n"
    "\n"
    "Exit status: 0 after 'q', 1 on a start-up error; killed by a signal, the\n"
    "program puts the console back and ends by that signal.\n";

void SayUsage(std::string_view program) {
  Say({"Please start with ", program, " /dev/ttyS1 19200 rxdata.txt lock.txt (for example)\n"});
}

// Returns true when the one argument was an option that has been answered.
bool AnswerOption(std::string_view program, std::string_view option) {
  if (option == "--version") {
    Say({"rxhandoff " RXHANDOFF_VERSION "\n"});
    return true;
  }
  if (option == "--help" || option == "-h") {
    SayUsage(program);
    Say({HelpText});
    return true;
  }
  return false;
}

// Runs from the device open to the stop; returns the errno of a failed
// device open, or 0. The device goes first at the stop, the console last.
int RunOnDevice(const Settings& settings, speed_t speed) {
  SerialLine device(settings.DevicePath, speed);
  if (const int error = device.Open(); error != 0) {
    return error;
  }
  const ConsoleGuard console;
  const DeliveryGuard delivery;
  TransferLoop(device, settings);
  device.Close();
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  OpenMissingStandardDescriptors();
  const std::string_view program = argc > 0 ? argv[0] : "rxhandoff";
  if (argc == 2 && AnswerOption(program, argv[1])) {
    return ExitStopped;
  }
  if (argc < 5) {
    SayUsage(program);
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
  if (const std::string_view refusal = CheckHandoffPaths(settings); !refusal.empty()) {
    Say({refusal, "\n"});
    return ExitFailure;
  }
  const LineSpeed speed = SpeedFor(settings.SpeedName);
  if (!speed.Known) {
    Say({"Unknown speed '", settings.SpeedName, "', using 115200\n"});
  }

  InstallSignalHandling(ReleaseConsole);
  const int open_error = RunOnDevice(settings, speed.Speed);
  if (open_error != 0) {
    Say({"Error opening device ", settings.DevicePath, ": ", std::strerror(open_error), "\n"});
    return ExitFailure;
  }
  EndByStopSignal();
  return ExitStopped;
}
