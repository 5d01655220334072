// SPDX-License-Identifier: MIT
// Start-up: the command line, the two path lines, the device set-up and the
// ways start-up can fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "harness.hpp"

namespace rxtest {
namespace {

// Runs the program with good and bad command lines and devices, and checks its exit status, its
// exact messages and what it leaves behind. Cases that fail also look for side effects: a console
// or device with changed settings, or hand-off files that should not exist. Most tests use a
// Session, which brings its own console and device; those that need particular descriptors or a
// second process start a Process themselves. The parameterized test at the end covers the device's
// settings for each speed.
TEST(CommandLine, TooFewArgumentsPrintUsageAndLeaveTheTerminalAlone) {
  const std::vector<std::vector<std::string>> short_lines = {{}, {"DEVICE"}, {"DEVICE", "9600", "d"}};
  for (const auto& arguments : short_lines) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    Session session({arguments});
    ASSERT_EQ(session.WaitForExit().Code, 1);
    const std::string expected = Cooked("Please start with " + BinaryPath("rxhandoff") +
                                        " /dev/ttyS1 19200 rxdata.txt lock.txt (for example)\n");
    EXPECT_TRUE(session.Output().WaitFor(expected)) << session.Output().Text();
    EXPECT_EQ(session.Output().Final(), expected);
    EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
    EXPECT_EQ(fcntl(session.Console().Slave, F_GETFL), session.InputFlagsBefore());
    const termios device = Attributes(session.Device().Slave);
    // A new pseudo-terminal starts in canonical mode, and the program's set-up clears all local
    // flags. The bit still being set shows that the set-up never ran.
    EXPECT_NE(device.c_lflag & ICANON, 0U) << "the device was set up";
  }
}

TEST(CommandLine, PrintsDataPathThenLockPathAndIgnoresExtraArguments) {
  TempDir dir;
  Session session({{"DEVICE", "9600", dir / "data.txt", dir / "lock.txt", "extra", "more"}});
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  EXPECT_EQ(session.Output().Final(),
            Cooked("RxDataFile=" + (dir / "data.txt") + "\nRxLockFile=" + (dir / "lock.txt") + "\n"));
}

TEST(CommandLine, PathsOver512BytesAreRefusedBeforeAnythingElse) {
  // One byte over the limit. Each case puts it in one place only, so the message must name the
  // right path.
  const std::string long_path(513, 'p');
  const std::string fine = "fine.txt";
  struct Case {
    std::string Data, Lock, Message;
  };
  for (const Case& c : {Case{long_path, fine, "RxDataFile is longer than 512 bytes\n"},
                        Case{fine, long_path, "RxLockFile is longer than 512 bytes\n"}}) {
    SCOPED_TRACE(c.Message);
    Session session({{"DEVICE", "9600", c.Data, c.Lock}});
    ASSERT_EQ(session.WaitForExit().Code, 1);
    EXPECT_TRUE(session.Output().WaitFor(Cooked(c.Message)));
    // The message is the whole output: not even the two path lines come before it.
    EXPECT_EQ(session.Output().Final(), Cooked(c.Message));
    EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
  }
}

TEST(DeviceOpen, FailureRestoresTheTerminalAndSaysWhy) {
  TempDir dir;
  const std::string missing = dir / "no-such-device";
  Session session({{missing, "9600", dir / "d", dir / "l"}});
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 1);
  // The path lines are printed before the device is opened, so this waits for the message within
  // the output and does not compare the whole of it.
  const std::string message = Cooked("Error opening device " + missing + ": No such file or directory\n");
  EXPECT_TRUE(session.Output().WaitFor(message)) << session.Output().Text();
  EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
  EXPECT_EQ(fcntl(session.Console().Slave, F_GETFL), session.InputFlagsBefore());
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputAndSucceed) {
  struct Case {
    std::string Option, Start;
  };
  for (const Case& c : {Case{"--version", "rxhandoff " RXHANDOFF_VERSION "\n"},
                        Case{"--help", "Please start with "}, Case{"-h", "Please start with "}}) {
    SCOPED_TRACE(c.Option);
    Pipe output;
    Pipe errors;
    Process program({BinaryPath("rxhandoff"), c.Option}, {-1, -1, output.Write, errors.Write});
    // The reads below go on to the end of the pipe, which comes only when no write end is open,
    // the test's own included.
    output.CloseWrite();
    errors.CloseWrite();
    // Waiting before reading works because these texts fit in the pipe's buffer; a program that
    // filled it would block in its write and never exit.
    const ExitStatus status = program.WaitForExit();
    EXPECT_TRUE(status.Exited);
    EXPECT_EQ(status.Code, 0);
    const std::string text = ReadUntil(output.Read, [](const std::string&) { return false; });
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind(c.Start, 0), 0U) << text;
    EXPECT_EQ(ReadUntil(errors.Read, [](const std::string&) { return false; }), "");
  }
}

TEST(CommandLine, HelpAndVersionThatCannotBeWrittenFail) {
  for (const char* option : {"--version", "--help", "-h"}) {
    SCOPED_TRACE(option);
    // Writes to /dev/full fail with "no space left". Output is often buffered, so the error may
    // show only when the buffer is flushed, and the exit status must still reflect it.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Process program({BinaryPath("rxhandoff"), option}, {-1, -1, full, full});
    close(full);
    const ExitStatus status = program.WaitForExit();
    EXPECT_TRUE(status.Exited);
    EXPECT_EQ(status.Code, 1);
  }
}

TEST(CommandLine, AnUnknownOptionGetsTheUsageLineAndTouchesNothing) {
  TempDir dir;
  // The four arguments after the option are complete, so the option alone is the reason for the
  // refusal.
  for (const std::string option : {"-x", "--no-such-option", "--no-device-q=yes"}) {
    SCOPED_TRACE(option);
    Session session({{option, "DEVICE", "9600", dir / "data", dir / "lock"}});
    ASSERT_EQ(session.WaitForExit().Code, 1);
    const std::string expected =
        Cooked("Unknown option '" + option + "'\nPlease start with " + BinaryPath("rxhandoff") +
               " /dev/ttyS1 19200 rxdata.txt lock.txt (for example)\n");
    EXPECT_TRUE(session.Output().WaitFor(expected)) << session.Output().Text();
    EXPECT_EQ(session.Output().Final(), expected);
    EXPECT_NE(Attributes(session.Device().Slave).c_lflag & ICANON, 0U) << "the device was set up";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(DeviceOpen, AClosedStandardDescriptorNeverMakesTheDeviceStandInForIt) {
  // A new descriptor gets the lowest free number. With standard input closed, for example, the
  // next file opened would become descriptor 0 and be read as the keyboard.
  for (const char* closed : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closed);
    TempDir dir;
    Pty console;
    Pty device;
    Drain screen(console.Master);
    // The shell takes the program's path as $0 and the rest as "$@". The redirection is appended
    // to the exec, so the descriptors are closed when the program starts.
    Process program({"/bin/sh", "-c", std::string(R"(exec "$0" "$@" )") + closed, BinaryPath("rxhandoff"),
                     device.SlaveName, "115200", dir / "data", dir / "lock"},
                    {console.Slave});
    // VTIME is 0 on a new pseudo-terminal, so 5 shows that the device is set up. The console
    // cannot serve as the sign, since in some cases the program has no standard input.
    ASSERT_TRUE(Eventually([&] { return Attributes(device.Slave).c_cc[VTIME] == 5; }));
    std::this_thread::sleep_for(QuietAfterOpen);
    WriteAll(device.Master, "reading\n");
    ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); })) << "the line was taken for keys";
    EXPECT_EQ(ReadFile(dir / "data"), "reading\n");
    // Nor does a hand-off file stand in for one: the echo went nowhere.
    for (const auto& file : std::filesystem::directory_iterator(dir.Path())) {
      EXPECT_EQ(ReadFile(file.path()).value_or("").find("Rx: "), std::string::npos)
          << file.path() << " got the program's output";
    }
    // Nobody takes the lock file, so the program is still waiting for it, and during that wait a
    // 'q' from the device ends the run. No keyboard is needed.
    WriteAll(device.Master, "q");
    EXPECT_EQ(program.WaitForExit().Code, 0);
    EXPECT_EQ(SentSoFar(device), "") << "the program wrote to the device";
  }
}

TEST(DeviceOpen, SomethingThatIsNotATerminalIsRefusedUntouched) {
  TempDir dir;
  WriteFile(dir / "file", "kept");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The fifo has no process at its other end, so a blocking open for reading alone would never
  // return. The explicit std::string gives the list a single element type, without which the loop
  // would not compile.
  for (const std::string& device : {dir / "file", dir / "fifo", std::string("/dev/null")}) {
    SCOPED_TRACE(device);
    Session session({{device, "9600", dir / "data", dir / "lock"}});
    const ExitStatus status = session.WaitForExit();
    EXPECT_TRUE(status.Exited);
    EXPECT_EQ(status.Code, 1);
    const std::string message = Cooked("Error opening device " + device + ": not a terminal\n");
    EXPECT_TRUE(session.Output().WaitFor(message)) << session.Output().Text();
    EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
    EXPECT_EQ(fcntl(session.Console().Slave, F_GETFL), session.InputFlagsBefore());
    EXPECT_FALSE(Exists(dir / "data"));
    EXPECT_FALSE(Exists(dir / "lock"));
    EXPECT_FALSE(Exists(dir / "lock.rxhandoff")) << "the lock file's guard was left";
  }
  // An open that truncated the file would have emptied it.
  EXPECT_EQ(ReadFile(dir / "file"), "kept");
}

// The port's lock held by a process that is there (flock), and by one that
// has gone, leaving the lock to the descriptor its child inherited (the
// system still names the pid that took it).
TEST(DeviceOpen, ABusyPortNamesWhoHoldsItsLockWhereThatCanBeTold) {
  struct Case {
    const char* Name;
    std::string Script;  // run by sh with the device as $0
    bool Named;
  };
  // In the first script exec makes flock itself the process started, so its pid is the one to be
  // named. In the second, flock locks the shell's descriptor 9 and exits; the lock belongs to the
  // open file, which sleep inherits, so it stays held although its taker is gone.
  for (const Case& c : {Case{"held by flock", "exec flock -x \"$0\" sleep 600", true},
                        Case{"locker gone", "exec 9<>\"$0\"; flock -x 9; exec sleep 600", false}}) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    Pty device;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Process holder({"/bin/sh", "-c", c.Script, device.SlaveName}, {-1, -1, null, null});
    close(null);
    // Each probe opens the device anew, because flock conflicts only between separate opens. A
    // probe that does get the lock gives it up again by closing.
    ASSERT_TRUE(Eventually([&] {
      const int probe = open(device.SlaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      const bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
      close(probe);
      return held;
    })) << "the lock was never taken";
    Pty console;
    Drain screen(console.Master);
    Process program({BinaryPath("rxhandoff"), device.SlaveName, "9600", dir / "data", dir / "lock"},
                    {console.Slave});
    EXPECT_EQ(program.WaitForExit().Code, 1);
    const std::string holder_text =
        c.Named ? " (held by flock, pid " + std::to_string(holder.Pid()) + ")" : std::string();
    EXPECT_EQ(screen.Final(), PathLines(dir / "data", dir / "lock") +
                                  Cooked("Error opening device " + device.SlaveName +
                                         ": Device or resource busy" + holder_text + "\n"));
    // The negative number addresses the whole process group. Killing flock alone would leave its
    // sleep running, with the lock still held through the inherited descriptor.
    kill(-holder.Pid(), SIGKILL);  // flock or sh, and the sleep under it
  }
}

// The speeds test has a different struct of this name. The unnamed namespace keeps the two apart
// when both are linked into one program.
struct SpeedCase {
  const char* Name;  // cppcheck-suppress unusedStructMember ; read through TestParamInfo
  std::string SpeedName;
  speed_t Speed;
  bool Known;
};

void PrintTo(const SpeedCase& c, std::ostream* out) { *out << '"' << c.SpeedName << '"'; }

class DeviceSetUp : public testing::TestWithParam<SpeedCase> {};

TEST_P(DeviceSetUp, SetsLineParametersAndSpeed) {
  const SpeedCase& c = GetParam();
  TempDir dir;
  Session session(dir / "d", dir / "l", c.SpeedName);
  ASSERT_TRUE(session.WaitUntilRunning());
  const termios device = Attributes(session.Device().Slave);
  EXPECT_EQ(device.c_iflag, 0U);
  EXPECT_EQ(device.c_oflag, 0U);
  EXPECT_EQ(device.c_lflag, 0U);
  // Only the speed bits are masked out; the rest must be exactly eight data bits, receiver on and
  // modem lines ignored.
  EXPECT_EQ(device.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_EQ(device.c_cc[VMIN], 1);
  EXPECT_EQ(device.c_cc[VTIME], 5);
  EXPECT_EQ(cfgetospeed(&device), c.Speed);
  EXPECT_EQ(cfgetispeed(&device), c.Speed);

  session.Type("q");
  ASSERT_EQ(session.WaitForExit().Code, 0);
  const std::string notice = Cooked("Unknown speed '" + c.SpeedName + "', using 115200\n");
  const std::string text = session.Output().Final();
  const std::string paths = Cooked("RxDataFile=" + (dir / "d") + "\nRxLockFile=" + (dir / "l") + "\n");
  // A refused speed is no error: the run succeeds, and the notice follows the path lines. An empty
  // text reads "Unknown speed '', using 115200".
  EXPECT_EQ(text, c.Known ? paths : paths + notice);
  // The settings in `device` were read while the program ran, so this compares before and after
  // its exit.
  EXPECT_TRUE(SameAttributes(device, Attributes(session.Device().Slave)))
      << "the device keeps its settings after the stop";
}

// Both ends of the refusals are here: texts that only resemble 9600, and a number one above the
// highest speed. All of them must end at B115200.
INSTANTIATE_TEST_SUITE_P(
    Speeds, DeviceSetUp,
    testing::Values(SpeedCase{"S115200", "115200", B115200, true}, SpeedCase{"S57600", "57600", B57600, true},
                    SpeedCase{"S38400", "38400", B38400, true}, SpeedCase{"S19200", "19200", B19200, true},
                    SpeedCase{"S9600", "9600", B9600, true}, SpeedCase{"S4800", "4800", B4800, true},
                    SpeedCase{"S2400", "2400", B2400, true}, SpeedCase{"S1200", "1200", B1200, true},
                    SpeedCase{"LeadingZero", "09600", B115200, false},
                    SpeedCase{"TrailingBlank", "9600 ", B115200, false},
                    SpeedCase{"WithUnit", "9600baud", B115200, false}, SpeedCase{"Empty", "", B115200, false},
                    SpeedCase{"AboveTheFastest", "4000001", B115200, false}),
    [](const testing::TestParamInfo<SpeedCase>& test_case) { return test_case.param.Name; });

}  // namespace
}  // namespace rxtest
