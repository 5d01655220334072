// SPDX-License-Identifier: MIT
// The entry: reads the command line, runs the checks, and owns the console,
// the port and the hand-off for the whole run. It holds no mechanism itself.
#include <getopt.h>

#include <array>
#include <cstring>
#include <string_view>

#include "console.hpp"
#include "handoff.hpp"
#include "handoff_paths.hpp"
#include "job_control.hpp"
#include "output.hpp"
#include "serial_port.hpp"
#include "settings.hpp"
#include "signals.hpp"
#include "standard_descriptors.hpp"
#include "stop.hpp"
#include "transfer.hpp"

namespace {

constexpr int ExitStopped = 0;
constexpr int ExitFailure = 1;

constexpr std::string_view HelpText =
    "Usage: rxhandoff [--no-device-q] [--] DEVICE SPEED RXDATAFILE RXLOCKFILE\n"
    "\n"
    "Shows each line from DEVICE and hands it to a consumer: the line goes into\n"
    "RXDATAFILE, then RXLOCKFILE appears; the consumer reads the line and removes\n"
    "RXLOCKFILE, and only then is the next line written. Keys typed go to DEVICE;\n"
    "'q' typed ends the program, and so does a 'q' received, unless --no-device-q.\n"
    "\n"
    "  DEVICE      serial device, e.g. /dev/ttyUSB0; reopened by name if it goes away\n"
    "  SPEED       115200 57600 38400 19200 9600 4800 2400 1200 (other: 115200)\n"
    "  RXDATAFILE  data file, holds the latest line and an LF\n"
    "  RXLOCKFILE  lock file, holds \"DataAvailable\" while a line waits; one\n"
    "              rxhandoff per lock file (guarded by RXLOCKFILE.rxhandoff)\n"
    "\n"
    "  --no-device-q  a 'q' from DEVICE is data like any other byte; only a typed\n"
    "                 'q' or a signal ends the program (AIS, free text, hex dumps)\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n"
    "  --             ends the options, for a DEVICE that starts with '-'\n"
    "\n"
    "Exit status: 0 after 'q', 1 on a start-up error; killed by a signal, the\n"
    "program puts the console back and ends by that signal.\n";

bool SayUsage(std::string_view program) {
  return Say({"Please start with ", program, " /dev/ttyS1 19200 rxdata.txt lock.txt (for example)\n"});
}

enum class OptionsEnd { Run, Answered, AnswerFailed, Bad };

constexpr int NoDeviceQ = 1;
constexpr int Version = 2;
constexpr std::array LongOptions{
    option{"help", no_argument, nullptr, 'h'}, option{"version", no_argument, nullptr, Version},
    option{"no-device-q", no_argument, nullptr, NoDeviceQ}, option{nullptr, 0, nullptr, 0}};

// The options before the four arguments; optind is left at the first of them.
// Help and version are answered at once; an answer that cannot be written is
// a failure, as it would be lost.
OptionsEnd ReadOptions(int argc, char** argv, std::string_view program, Settings& settings) {
  opterr = 0;  // an unknown option gets the usage line, nothing on standard error
  // "+": the options end at the first argument, so the four are never reordered.
  for (int option = 0; (option = getopt_long(argc, argv, "+h", LongOptions.data(), nullptr)) != -1;) {
    switch (option) {
      case NoDeviceQ:
        settings.StopOnDeviceQ = false;
        break;
      case Version:
        return Say({"rxhandoff " RXHANDOFF_VERSION "\n"}) ? OptionsEnd::Answered : OptionsEnd::AnswerFailed;
      case 'h':
        return SayUsage(program) && Say({HelpText}) ? OptionsEnd::Answered : OptionsEnd::AnswerFailed;
      default:
        return OptionsEnd::Bad;
    }
  }
  return OptionsEnd::Run;
}

void ReleaseAtFault() {
  ReleaseConsole();
  DropHandoffGuardAtFault();
}

// Runs from the guard to the stop; false when start-up failed. The three are
// declared so that they go in the reverse order: the device first at the
// stop, the console next, the hand-off's guard last.
bool Run(const Settings& settings, speed_t speed) {
  Handoff handoff(settings);
  if (handoff.AtStart().State == GuardState::Busy) {
    Say({GuardBusyText(handoff.AtStart().Holder), "\n"});
    return false;
  }
  const ConsoleGuard console;  // taken below, once the device is open
  SerialPort device(settings.DevicePath, speed);
  if (const int error = device.Open(); error != 0) {
    Say({"Error opening device ", settings.DevicePath, ": ", std::strerror(error), "\n"});
    return false;
  }
  TakeConsoleWhenForeground();
  // Static storage, zero from the start: its 64 KiB cost memory only once
  // keys have had to wait, where on the stack they would be touched at once.
  static constinit KeyQueue keys;
  TransferLoop(device, keys, handoff, settings);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  OpenMissingStandardDescriptors();
  const std::string_view program = argc > 0 ? argv[0] : "rxhandoff";
  Settings settings;
  switch (ReadOptions(argc, argv, program, settings)) {
    case OptionsEnd::Answered:
      return ExitStopped;
    case OptionsEnd::AnswerFailed:
      return ExitFailure;
    case OptionsEnd::Bad:
      SayUsage(program);
      return ExitFailure;
    case OptionsEnd::Run:
      break;
  }
  if (argc - optind < 4) {
    SayUsage(program);
    return ExitFailure;
  }
  char* const* const arguments = argv + optind;
  settings.DevicePath = arguments[0];
  settings.SpeedName = arguments[1];
  if (!FillPathField(settings.RxDataFile, arguments[2])) {
    Say({"RxDataFile is longer than 512 bytes\n"});
    return ExitFailure;
  }
  if (!FillPathField(settings.RxLockFile, arguments[3])) {
    Say({"RxLockFile is longer than 512 bytes\n"});
    return ExitFailure;
  }

  Say({"RxDataFile=", PathText(settings.RxDataFile), "\n"});
  Say({"RxLockFile=", PathText(settings.RxLockFile), "\n"});
  if (const PathRefusal refusal = CheckHandoffPaths(settings); refusal.Refused()) {
    Say({refusal.Text, refusal.Reason, "\n"});
    return ExitFailure;
  }
  const PortSpeed speed = SpeedFor(settings.SpeedName);
  if (!speed.Known) {
    Say({"Unknown speed '", settings.SpeedName, "', using 115200\n"});
  }

  InstallSignalHandling(ReleaseAtFault);
  if (!Run(settings, speed.Speed)) {
    return ExitFailure;
  }
  return ServeStop();
}
