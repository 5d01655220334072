// SPDX-License-Identifier: MIT
// The entry: reads the command line, runs the checks, hands the signals to
// the stop and job control, owns the console, the port and the hand-off for
// the whole run, and ends it as the stop decided.
#include <getopt.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "console.hpp"
#include "flock_holder.hpp"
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

// What getopt_long answers: an argument met among the options, and the
// options without a letter of their own.
constexpr int ArgumentMet = 1;
constexpr int NoDeviceQ = 256;
constexpr int Version = 257;
constexpr int WaitForDevice = 258;
constexpr std::array LongOptions{
    option{"help", no_argument, nullptr, 'h'}, option{"version", no_argument, nullptr, Version},
    option{"no-device-q", no_argument, nullptr, NoDeviceQ},
    option{"wait-for-device", no_argument, nullptr, WaitForDevice}, option{nullptr, 0, nullptr, 0}};

// The four arguments in the order given; any after them are ignored.
struct Arguments {
  std::array<const char*, 4> Values{};
  std::size_t Count = 0;
  void Add(const char* argument) {
    if (Count < Values.size()) {
      Values[Count++] = argument;
    }
  }
};

// getopt_long would also take "--vers" for --version and "-hx" for -h: only
// the spellings the usage shows are options, the whole long name or one
// letter alone. `which` is what getopt_long answered for `given`.
bool SpelledOut(int which, std::string_view given) {
  if (given.starts_with("--")) {
    const std::string_view name = given.substr(2, given.find('=') - 2);
    return std::ranges::any_of(LongOptions, [&](const option& known) {
      return known.name != nullptr && known.val == which && name == known.name;
    });
  }
  return given.size() == 2 && given[1] == which;
}

// One option: help and version are answered at once; an answer that cannot
// be written is a failure, as it would be lost.
OptionsEnd TakeOption(int which, std::string_view program, Settings& settings) {
  switch (which) {
    case NoDeviceQ:
      settings.StopOnDeviceQ = false;
      return OptionsEnd::Run;
    case WaitForDevice:
      settings.WaitForDevice = true;
      return OptionsEnd::Run;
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

// The options, wherever they stand before "--", and the arguments among
// them, in their order.
OptionsEnd ReadOptions(int argc, char** argv, std::string_view program, Settings& settings,
                       Arguments& arguments) {
  opterr = 0;  // an unknown option is said in the program's own words
  for (;;) {
    // The argument being read: getopt_long moves past it only once it is done.
    const std::string_view given = optind < argc ? argv[optind] : "";
    // "-": each argument comes back in its place, so none is reordered.
    const int which = getopt_long(argc, argv, "-h", LongOptions.data(), nullptr);
    if (which == -1) {
      break;
    }
    if (which == ArgumentMet) {
      arguments.Add(optarg);
      continue;
    }
    if (which == '?' || !SpelledOut(which, given)) {
      Say({messages::UnknownOptionBefore, given, messages::UnknownOptionAfter, messages::PlainLineEnd},
          Severity::Error);
      return OptionsEnd::Bad;
    }
    if (const OptionsEnd end = TakeOption(which, program, settings); end != OptionsEnd::Run) {
      return end;
    }
  }
  for (int rest = optind; rest < argc; ++rest) {
    arguments.Add(argv[rest]);  // after "--"
  }
  return OptionsEnd::Run;
}

// A number as decimal text.
class DecimalText {
 public:
  explicit DecimalText(unsigned long value)
      : size_(static_cast<std::size_t>(std::to_chars(bytes_.begin(), bytes_.end(), value).ptr -
                                       bytes_.data())) {}
  [[nodiscard]] std::string_view View() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, 24> bytes_{};
  std::size_t size_;
};

// The reason an open failed, in a person's words: "not a terminal" rather
// than the ioctl's error, and who holds a busy port when that can be told.
void SayDeviceOpenError(const SerialPort& device, int error) {
  const std::string_view reason = error == ENOTTY ? messages::NotATerminal : std::strerror(error);
  const pid_t holder = error == EBUSY ? device.Holder() : 0;
  std::array<char, 32> name_space{};
  const std::string_view name = holder > 0 ? ProcessName(holder, name_space) : std::string_view{};
  if (name.empty()) {
    Say({messages::DeviceOpenError, device.Path(), messages::ReasonFollows, reason, messages::PlainLineEnd},
        Severity::Error);
    return;
  }
  Say({messages::DeviceOpenError, device.Path(), messages::ReasonFollows, reason, messages::HeldByBefore,
       name, messages::HeldByPid, DecimalText(static_cast<unsigned long>(holder)).View(),
       messages::HeldByAfter, messages::PlainLineEnd},
      Severity::Error);
}

// A speed the driver did not take is said; the run goes on at the speed it
// set.
void SaySpeedSet(const SerialPort& device, const PortSpeed& speed) {
  if (device.Baud() != 0 && device.Baud() != speed.Baud) {
    Say({messages::DeviceBefore, device.Path(), messages::RunsAtBefore, DecimalText(device.Baud()).View(),
         messages::RunsAtAfter, DecimalText(speed.Baud).View(), messages::PlainLineEnd},
        Severity::Warning);
  }
}

void ReleaseAtFault() {
  EndConsole();
  DropHandoffGuardAtFault();
}

// Ends the process by the stop's signal when it has one; returns otherwise,
// or when that signal's action does not end it.
int EndRun() {
  const RunEnd end = EndOfRun();
  if (end.Signal != 0) {
    RaiseByDefaultAction(end.Signal);
  }
  return end.ExitStatus;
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
bool Run(const Settings& settings, const HandoffNames& names, const PortSpeed& speed) {
  Handoff handoff(settings, names);
  if (!GuardTaken(handoff.AtStart())) {
    return false;
  }
  const ConsoleGuard console;  // taken below, once the device is open or awaited
  SerialPort device(settings.DevicePath, speed);
  if (const int error = device.Open(); error != 0) {
    // Only absence is waited out: any other error is a mistake in the
    // settings that waiting would hide.
    if (!settings.WaitForDevice || !DeviceMissing(error)) {
      SayDeviceOpenError(device, error);
      return false;
    }
    Say({messages::DeviceBefore, settings.DevicePath, messages::MissingBefore, std::strerror(error),
         messages::MissingAfter, messages::PlainLineEnd},
        Severity::Warning);
  } else {
    SaySpeedSet(device, speed);
  }
  TakeConsoleWhenForeground();
  // Static storage, zero from the start: its 64 KiB cost memory only once
  // keys have had to wait, where on the stack they would be touched at once.
  static constinit KeyQueue keys;
  if (const int error = TransferLoop(device, keys, handoff, settings); error != 0) {
    EndConsole();  // said as at start, on the console as it was
    SayDeviceOpenError(device, error);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  OpenMissingStandardDescriptors();
  const std::string_view program = argc > 0 ? argv[0] : messages::ProgramName;
  Settings settings;
  Arguments arguments;
  switch (ReadOptions(argc, argv, program, settings, arguments)) {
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
  if (arguments.Count < arguments.Values.size()) {
    SayUsage(program, Severity::Error);
    return ExitFailure;
  }
  settings.DevicePath = arguments.Values[0];
  settings.SpeedName = arguments.Values[1];
  if (!FillPathField(settings.RxDataFile, arguments.Values[2])) {
    Say({messages::DataPathTooLong, messages::PlainLineEnd}, Severity::Error);
    return ExitFailure;
  }
  if (!FillPathField(settings.RxLockFile, arguments.Values[3])) {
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

  InstallSignalHandling({ReportStopSignal, NoteSuspend, NoteContinue, ReleaseAtFault});
  SetHangUpStops(!SignalIgnoredAtStart(SIGHUP));
  if (!Run(settings, names, speed)) {
    return ExitFailure;
  }
  return EndRun();
}
