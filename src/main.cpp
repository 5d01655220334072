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
#include "messages.hpp"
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

// The usage line answers --help, or refuses a command line.
bool SayUsage(std::string_view program, Severity severity) {
  return Say({messages::UsageBefore, program, messages::UsageAfter, messages::PlainLineEnd}, severity);
}

enum class OptionsEnd { Run, Answered, AnswerFailed, Bad };

constexpr int NoDeviceQ = 1;
constexpr int Version = 2;
constexpr int WaitForDevice = 3;
constexpr std::array LongOptions{
    option{"help", no_argument, nullptr, 'h'}, option{"version", no_argument, nullptr, Version},
    option{"no-device-q", no_argument, nullptr, NoDeviceQ},
    option{"wait-for-device", no_argument, nullptr, WaitForDevice}, option{nullptr, 0, nullptr, 0}};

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
      case WaitForDevice:
        settings.WaitForDevice = true;
        break;
      case Version:
        return Say({messages::Version, messages::PlainLineEnd}) ? OptionsEnd::Answered
                                                                : OptionsEnd::AnswerFailed;
      case 'h':
        return SayUsage(program, Severity::Info) && Say({messages::HelpText}) ? OptionsEnd::Answered
                                                                              : OptionsEnd::AnswerFailed;
      default:
        return OptionsEnd::Bad;
    }
  }
  return OptionsEnd::Run;
}

bool SayDeviceOpenError(const Settings& settings, int error) {
  return Say({messages::DeviceOpenError, settings.DevicePath, messages::ReasonFollows, std::strerror(error),
              messages::PlainLineEnd},
             Severity::Error);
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
    Say({GuardBusyText(handoff.AtStart().Holder).View(), messages::PlainLineEnd}, Severity::Error);
    return false;
  }
  const ConsoleGuard console;  // taken below, once the device is open or awaited
  SerialPort device(settings.DevicePath, speed);
  if (const int error = device.Open(); error != 0) {
    // Only absence is waited out: any other error is a mistake in the
    // settings that waiting would hide.
    if (!settings.WaitForDevice || !DeviceMissing(error)) {
      SayDeviceOpenError(settings, error);
      return false;
    }
    Say({messages::DeviceBefore, settings.DevicePath, messages::MissingBefore, std::strerror(error),
         messages::MissingAfter, messages::PlainLineEnd},
        Severity::Warning);
  }
  TakeConsoleWhenForeground();
  // Static storage, zero from the start: its 64 KiB cost memory only once
  // keys have had to wait, where on the stack they would be touched at once.
  static constinit KeyQueue keys;
  if (const int error = TransferLoop(device, keys, handoff, settings); error != 0) {
    ReleaseConsole();  // said as at start, on the console as it was
    SayDeviceOpenError(settings, error);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  OpenMissingStandardDescriptors();
  const std::string_view program = argc > 0 ? argv[0] : messages::ProgramName;
  Settings settings;
  switch (ReadOptions(argc, argv, program, settings)) {
    case OptionsEnd::Answered:
      return ExitStopped;
    case OptionsEnd::AnswerFailed:
      return ExitFailure;
    case OptionsEnd::Bad:
      SayUsage(program, Severity::Error);
      return ExitFailure;
    case OptionsEnd::Run:
      break;
  }
  if (argc - optind < 4) {
    SayUsage(program, Severity::Error);
    return ExitFailure;
  }
  char* const* const arguments = argv + optind;
  settings.DevicePath = arguments[0];
  settings.SpeedName = arguments[1];
  if (!FillPathField(settings.RxDataFile, arguments[2])) {
    Say({messages::DataPathTooLong, messages::PlainLineEnd}, Severity::Error);
    return ExitFailure;
  }
  if (!FillPathField(settings.RxLockFile, arguments[3])) {
    Say({messages::LockPathTooLong, messages::PlainLineEnd}, Severity::Error);
    return ExitFailure;
  }

  Say({messages::DataPathIs, PathText(settings.RxDataFile), messages::PlainLineEnd});
  Say({messages::LockPathIs, PathText(settings.RxLockFile), messages::PlainLineEnd});
  if (const PathRefusal refusal = CheckHandoffPaths(settings); refusal.Refused()) {
    Say({refusal.Text, refusal.Reason, messages::PlainLineEnd}, Severity::Error);
    return ExitFailure;
  }
  const PortSpeed speed = SpeedFor(settings.SpeedName);
  if (!speed.Known) {
    Say({messages::UnknownSpeedBefore, settings.SpeedName, messages::UnknownSpeedAfter,
         messages::PlainLineEnd},
        Severity::Warning);
  }

  InstallSignalHandling(ReleaseAtFault);
  if (!Run(settings, speed.Speed)) {
    return ExitFailure;
  }
  return ServeStop();
}
