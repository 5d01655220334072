// SPDX-License-Identifier: MIT
#pragma once

// Every text the program prints, in one place, and the one rule for how a
// printed line ends. Texts only: it knows nothing of where they are printed.

#include <string_view>

namespace messages {

// The one line-end rule. A message printed before the console is taken ends
// in LF (PlainLineEnd). From the take on, every message ends as the
// received-line echo does (SayLine): LF CR when standard output is the
// console's terminal, whose output processing is then off, and LF alone
// anywhere else, where the CR would be noise in a log or a second CR on a
// cooked terminal.
inline constexpr std::string_view PlainLineEnd = "\n";
inline constexpr std::string_view RawConsoleLineEnd = "\n\r";
constexpr std::string_view LineEndFor(bool output_is_console) {
  return output_is_console ? RawConsoleLineEnd : PlainLineEnd;
}

// The journal's priorities, put before a line where standard output is the
// journal: error, warning, notice. Other lines go without one (info).
inline constexpr std::string_view ErrorPrefix = "<3>";
inline constexpr std::string_view WarningPrefix = "<4>";
inline constexpr std::string_view NoticePrefix = "<5>";

// At start: the command line, the two paths, the speed, the device.
inline constexpr std::string_view HelpText =
    "Usage: rxhandoff [OPTION]... [--] DEVICE SPEED RXDATAFILE RXLOCKFILE\n"
    "\n"
    "Shows each line from DEVICE and hands it to a consumer: the line goes into\n"
    "RXDATAFILE, then RXLOCKFILE appears; the consumer reads the line and removes\n"
    "RXLOCKFILE, and only then is the next line written. Keys typed go to DEVICE;\n"
    "'q' typed ends the program, and so does a 'q' received, unless --no-device-q.\n"
    "After each open of DEVICE, a first line it was caught in the middle of is\n"
    "dropped; a DEVICE quiet for 50 ms after the open keeps its first line.\n"
    "\n"
    "  DEVICE      serial device, e.g. /dev/ttyUSB0; reopened by name if it goes away\n"
    "  SPEED       in baud: any number from 1 to 4000000, such as 9600, 115200,\n"
    "              250000 or 921600; said when the driver sets another speed.\n"
    "              Anything else (09600, 9600baud) selects 115200 and says so\n"
    "  RXDATAFILE  data file, holds the latest line and an LF\n"
    "  RXLOCKFILE  lock file, holds \"DataAvailable\" while a line waits; one\n"
    "              rxhandoff per lock file (guarded by RXLOCKFILE.rxhandoff)\n"
    "              Both in a directory no other user controls; links in the two\n"
    "              paths are followed once, at the start, and never after\n"
    "\n"
    "  --no-device-q  a 'q' from DEVICE is data like any other byte; only a typed\n"
    "                 'q' or a signal ends the program (AIS, free text, hex dumps)\n"
    "  --wait-for-device\n"
    "                 a DEVICE missing at start is waited for as one that went\n"
    "                 away, tried twice a second; other open errors still end it\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n"
    "  --             ends the options, for a DEVICE that starts with '-'\n"
    "\n"
    "Options may come before, between or after the four arguments, spelt in full\n"
    "as shown; arguments after the fourth are ignored.\n"
    "\n"
    "Exit status: 0 after 'q', 1 on a start-up error; killed by a signal, the\n"
    "program puts the console back and ends by that signal.\n";
inline constexpr std::string_view ProgramName = "rxhandoff";  // in the usage line when argv[0] is missing
inline constexpr std::string_view Version = "rxhandoff " RXHANDOFF_VERSION;
inline constexpr std::string_view UsageBefore = "Please start with ";  // then the program's name
inline constexpr std::string_view UsageAfter = " /dev/ttyS1 19200 rxdata.txt lock.txt (for example)";
inline constexpr std::string_view UnknownOptionBefore = "Unknown option '";  // then the option as given
inline constexpr std::string_view UnknownOptionAfter = "'";
inline constexpr std::string_view DataPathTooLong = "RxDataFile is longer than 512 bytes";
inline constexpr std::string_view LockPathTooLong = "RxLockFile is longer than 512 bytes";
inline constexpr std::string_view DataPathIs = "RxDataFile=";
inline constexpr std::string_view LockPathIs = "RxLockFile=";
inline constexpr std::string_view DataPathUnusable = "RxDataFile cannot be used: ";  // then the reason
inline constexpr std::string_view LockPathUnusable = "RxLockFile cannot be used: ";
inline constexpr std::string_view IsLockGuard = "it is RxLockFile's guard";
inline constexpr std::string_view IsConsumerGuard = "it is rxtake's guard of RxLockFile";
inline constexpr std::string_view SamePaths = "RxDataFile and RxLockFile are the same file";
inline constexpr std::string_view DataNotRegular = "RxDataFile is not a regular file";
inline constexpr std::string_view LockNotRegular = "RxLockFile is not a regular file";
inline constexpr std::string_view UnknownSpeedBefore = "Unknown speed '";  // then the speed given
inline constexpr std::string_view UnknownSpeedAfter = "', using 115200";
inline constexpr std::string_view DeviceOpenError = "Error opening device ";  // then the path
inline constexpr std::string_view ReasonFollows = ": ";                       // then the reason
inline constexpr std::string_view NotATerminal = "not a terminal";
inline constexpr std::string_view HeldByBefore = " (held by ";  // then the holder's name
inline constexpr std::string_view HeldByPid = ", pid ";         // then its pid
inline constexpr std::string_view HeldByAfter = ")";
inline constexpr std::string_view RunsAtBefore = " runs at ";  // after the device, then the speed set
inline constexpr std::string_view RunsAtAfter = " baud: its driver did not take ";  // then the speed asked

// The guard of the lock file, at start or at a hand-off.
inline constexpr std::string_view LockInUse = "RxLockFile is in use by another rxhandoff";
inline constexpr std::string_view HolderBefore = " (pid ";  // then the holder's pid
inline constexpr std::string_view HolderAfter = ")";
inline constexpr std::string_view UnverifiedHolderAfter = ", another user's process: cannot be verified)";
inline constexpr std::string_view UnknownHolder = " (holder cannot be verified)";
inline constexpr std::string_view GuardFailed =
    "RxLockFile cannot be guarded: ";  // then the guard and the reason

// Reasons, after a file's path (and the directory or guard they are about).
inline constexpr std::string_view NotRegular = "not a regular file";
inline constexpr std::string_view OwnedByOther = "owned by another user";
inline constexpr std::string_view DirectoryOwnedByOther = "directory owned by another user";
inline constexpr std::string_view DirectoryWritableByOthers = "directory writable by others";

// While running.
inline constexpr std::string_view EchoBefore = "Rx: '";  // then the line
inline constexpr std::string_view EchoAfter = "'";
inline constexpr std::string_view DeviceBefore = "Device ";  // then the path
inline constexpr std::string_view LostBefore = " lost (";    // then the reason
inline constexpr std::string_view LostAfter = "), reopening";
inline constexpr std::string_view HangUpReason = "hang-up";
inline constexpr std::string_view Reopened = " reopened";
inline constexpr std::string_view KeysDropped =
    " takes no keys: 64 KiB of them wait, and keys typed now are dropped";
inline constexpr std::string_view MissingBefore = " missing (";  // then the reason
inline constexpr std::string_view MissingAfter = "), waiting";
inline constexpr std::string_view OpenedAfterWait = " opened";
inline constexpr std::string_view LockUnreadable = "Error reading lock file!";
inline constexpr std::string_view DataOpenError = "Error opening file!";
inline constexpr std::string_view DataWriteError = "Error writing file!";
inline constexpr std::string_view LockOpenError = "Error opening lock file!";
inline constexpr std::string_view LockWriteError = "Error writing lock file!";
// After one of the five the first time and whenever its reason changes:
// the label, the path as given, ReasonFollows and the reason.
inline constexpr std::string_view DataLabel = "RxDataFile ";
inline constexpr std::string_view LockLabel = "RxLockFile ";
// After LockLabel and the path, once for a line that has waited a while.
inline constexpr std::string_view WaitsForConsumer = ": waiting for a consumer to remove it";

}  // namespace messages
