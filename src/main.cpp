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

void ReleaseAtFault() {
  ReleaseConsole();
  DropHandoffGuardAtFault();
}

// The guard as start-up found it: false, said, when the run cannot go on.
bool GuardTaken(const GuardAnswer& guard) {
  if (guard.State == GuardState::Busy) {
    Say({GuardBusyText(guard).View(), messages::PlainLineEnd}, Severity::Error);
    return false;
  }
  if (guard.State == GuardState::Unusable) {
    Say({messages::LockPathUnusable, guard.Why.Subject, messages::ReasonFollows, guard.Why.Words(),
         messages::PlainLineEnd},
        Severity::Error);
    return false;
  }
  return true;
}

// Runs from the guard to the stop; false when start-up failed. The three are
// declared so that they go in the reverse order: the device first at the
// stop, the console next, the hand-off's guard last.
bool Run(const Settings& settings, const HandoffNames& names, speed_t speed) {
  Handoff handoff(settings, names);
  if (!GuardTaken(handoff.AtStart())) {
    return false;
  }
  const ConsoleGuard console;  // taken below, once the device is open
  SerialPort device(settings.DevicePath, speed);
  if (const int error = device.Open(); error != 0) {
    Say({messages::DeviceOpenError, settings.DevicePath, messages::ReasonFollows, std::strerror(error),
         messages::PlainLineEnd},
        Severity::Error);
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
  static constinit HandoffNames names;  // 24 KiB, kept off the stack
  if (const PathRefusal refusal = CheckHandoffPaths(settings, names); refusal.Refused()) {
    const Reason& why = refusal.Why;
    Say({refusal.Text, why.Subject, why.Subject.empty() ? "" : messages::ReasonFollows, why.Words(),
         messages::PlainLineEnd},
        Severity::Error);
    return ExitFailure;
  }
  const PortSpeed speed = SpeedFor(settings.SpeedName);
  if (!speed.Known) {
    Say({messages::UnknownSpeedBefore, settings.SpeedName, messages::UnknownSpeedAfter,
         messages::PlainLineEnd},
        Severity::Warning);
  }

  InstallSignalHandling(ReleaseAtFault);
  if (!Run(settings, names, speed.Speed)) {
    return ExitFailure;
  }
  return ServeStop();
}
