// SPDX-License-Identifier: MIT
// The console during the run and after it: raw mode, keys to the device, the
// stop key, stop signals, and a terminal that is slow to take output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include "harness.hpp"

namespace rxtest {
namespace {

using RunningConsole = RunningProgram;

TEST_F(RunningConsole, IsRawWhileRunningAndRestoredExactlyAfterTheStopKey) {
  // Standard output is the console here: its output processing goes off too.
  ExpectRawConsole(Attributes(Program().Console().Master), Program().ConsoleBefore(), true);
  EXPECT_EQ(fcntl(Program().Console().Slave, F_GETFL), Program().InputFlagsBefore())
      << "the description shared with the shell was changed";
  StopWithQ();
  EXPECT_EQ(ReadCount(Program().Device().Master, 1), "q") << "the stop key goes to the device too";
}

TEST_F(RunningConsole, ForwardsKeysUnchangedInOrderWithoutEcho) {
  const std::string keys = "Hello\r\x03\x1a\x1c\x7fQ\x13\x11\x16\x04 z";
  Program().Type(keys);
  EXPECT_EQ(ReadCount(Program().Device().Master, keys.size()), keys)
      << "Enter as CR, Ctrl-C as 0x03, Ctrl-S and Ctrl-Q as keys";
  StopWithQ();  // no key raised a signal
  EXPECT_EQ(Program().Output().Final().find("Hello"), std::string::npos) << "keys echoed";
}

TEST(Console, StopKeyFromTheDeviceEndsTheRun) {
  TempDir dir;
  Session session(dir / "d", dir / "l");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("q");
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  ExpectConsoleRestored(session);
  EXPECT_EQ(SentSoFar(session.Device()), "") << "nothing was sent to the device";
}

TEST(Console, KeysTypedBeforeTheStartNeverReachTheDevice) {
  TempDir dir;
  Pty console;
  Pty device;
  WriteAll(console.Master, "rm -rf\r");  // typed ahead, meant for the shell
  Drain screen(console.Master);
  Process program({BinaryPath("rxhandoff"), device.SlaveName, "115200", dir / "d", dir / "l"},
                  {console.Slave});
  ASSERT_TRUE(Eventually([&] { return KeysAreRaw(console.Master); }));
  WriteAll(console.Master, "xq");
  EXPECT_EQ(ReadCount(device.Master, 2), "xq");
  EXPECT_EQ(program.WaitForExit().Code, 0);
}

class StopSignal : public RunningProgram, public testing::WithParamInterface<int> {};

TEST_P(StopSignal, RestoresEverythingAndEndsByTheSameSignal) {
  ASSERT_EQ(kill(Program().Pid(), GetParam()), 0);
  const ExitStatus status = Program().WaitForExit();
  EXPECT_FALSE(status.Exited);
  EXPECT_EQ(status.Signal, GetParam());
  ExpectConsoleRestored(Program());
  EXPECT_EQ(SentSoFar(Program().Device()), "") << "nothing is sent to the device";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                                         SIGXFSZ, SIGVTALRM, SIGPROF),
                         [](const testing::TestParamInfo<int>& test_case) {
                           return std::string(sigabbrev_np(test_case.param));
                         });

// A fault in the program (as a crash would raise) still puts the console back
// before the signal takes its course.
class FaultSignal : public RunningProgram, public testing::WithParamInterface<int> {};

TEST_P(FaultSignal, RestoresTheConsoleAndEndsByTheSignal) {
  ASSERT_EQ(kill(Program().Pid(), GetParam()), 0);
  const ExitStatus status = Program().WaitForExit();
  EXPECT_FALSE(status.Exited);
  EXPECT_EQ(status.Signal, GetParam());
  ExpectConsoleRestored(Program());
}

INSTANTIATE_TEST_SUITE_P(Signals, FaultSignal, testing::Values(SIGSEGV, SIGABRT, SIGBUS, SIGFPE),
                         [](const testing::TestParamInfo<int>& test_case) {
                           return std::string(sigabbrev_np(test_case.param));
                         });

TEST(Console, SlowTerminalLosesNoOutput) {
  TempDir dir;
  Session session(dir / "d", dir / "l");
  Consumer consumer(dir / "d", dir / "l");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Output().Hold(true);
  constexpr int LineCount = 3000;  // far more echo than the terminal buffers
  std::string expected;
  std::string sent;
  for (int i = 0; i < LineCount; ++i) {
    const std::string line = "reading " + std::to_string(i) + " " + std::string(60, 'x');
    sent += line + "\r\n";
    expected += "Rx: '" + line + "'\n\r";
  }
  std::thread sender([&] { session.Send(sent); });
  EXPECT_TRUE(Eventually([&] { return BlockedInPoll(session.Pid()); })) << "never waited for the terminal";
  session.Output().Hold(false);
  sender.join();
  ASSERT_TRUE(consumer.WaitForLines(LineCount));
  EXPECT_TRUE(session.Output().WaitFor(expected)) << "echo lines lost or cut";
  session.Type("q");
  ASSERT_EQ(session.WaitForExit().Code, 0);
}

TEST(Console, SecondWriterOnTheTerminalNeverMeetsEagainWhileOutputStalls) {
  TempDir dir;
  Session session(dir / "d", dir / "l");
  Consumer consumer(dir / "d", dir / "l");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Output().Hold(true);
  std::string sent;
  for (int i = 0; i < 2000; ++i) {
    sent += "reading " + std::to_string(i) + " " + std::string(60, 'x') + "\r\n";
  }
  std::thread sender([&] { session.Send(sent); });
  ASSERT_TRUE(Eventually([&] { return BlockedInPoll(session.Pid()); })) << "the terminal never filled up";

  // Another program of the shell, `tee` for one, writing to the same
  // description while the terminal is full: it must wait, not fail.
  std::atomic<pid_t> writer_thread{0};
  std::atomic<int> failure{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    writer_thread = static_cast<pid_t>(syscall(SYS_gettid));
    const std::string text = "from the second writer\r\n";
    if (write(session.Console().Slave, text.data(), text.size()) < 0) {
      failure = errno;
    }
    done = true;
  });
  EXPECT_TRUE(Eventually([&] {
    return done || (writer_thread != 0 && CurrentSyscall(writer_thread) == SYS_write);
  })) << "the writer neither waited nor failed";
  session.Output().Hold(false);
  writer.join();
  sender.join();
  EXPECT_EQ(failure, 0) << std::strerror(failure);
  EXPECT_TRUE(session.Output().WaitFor("from the second writer"));
  session.Type("q");
  ASSERT_EQ(session.WaitForExit().Code, 0);
}

// Standard input and output as the program inherits them, each of one kind.
enum class Inherited { Terminal, Pipe, File };

class SharedDescription : public testing::TestWithParam<Inherited> {};

// Descriptors 0 and 1 share their open file descriptions with the shell and
// its other programs: their flags are the same during the run and after a
// SIGKILL, which leaves the program no chance to put anything back.
TEST_P(SharedDescription, KeepsItsFlagsDuringTheRunAndAfterSigkill) {
  TempDir dir;
  Pty console;
  Pty device;
  Pipe in;
  Pipe out;
  int shared_in = -1;
  int shared_out = -1;
  std::function<void()> type_key = [] {};
  Process::Io io{};
  switch (GetParam()) {
    case Inherited::Terminal:
      io.Terminal = console.Slave;
      shared_in = shared_out = console.Slave;
      type_key = [&] { WriteAll(console.Master, "k"); };
      break;
    case Inherited::Pipe:
      shared_in = io.In = in.Read;
      shared_out = io.Out = io.Err = out.Write;
      type_key = [&] { WriteAll(in.Write, "k"); };
      break;
    case Inherited::File:
      WriteFile(dir / "keys", "k");
      shared_in = io.In = open((dir / "keys").c_str(), O_RDONLY | O_CLOEXEC);
      shared_out = io.Out = io.Err =
          open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      break;
  }
  ASSERT_GE(shared_in, 0);
  ASSERT_GE(shared_out, 0);
  const int in_before = fcntl(shared_in, F_GETFL);
  const int out_before = fcntl(shared_out, F_GETFL);
  Process program({BinaryPath("rxhandoff"), device.SlaveName, "115200", dir / "data", dir / "lock"}, io);
  std::unique_ptr<Drain> screen;
  if (GetParam() != Inherited::File) {
    screen = std::make_unique<Drain>(GetParam() == Inherited::Terminal ? console.Master : out.Read);
  }
  const auto shown = [&](std::string_view text) {
    if (screen) {
      return screen->WaitFor(text);
    }
    return Eventually([&] { return ReadFile(dir / "out").value_or("").find(text) != std::string::npos; });
  };

  ASSERT_TRUE(Eventually([&] {
    // On a terminal, keys typed before it is taken are dropped.
    return Attributes(device.Slave).c_cc[VTIME] == 5 &&
           (GetParam() != Inherited::Terminal || KeysAreRaw(console.Master));
  }));
  std::this_thread::sleep_for(QuietAfterOpen);
  type_key();
  EXPECT_EQ(ReadCount(device.Master, 1), "k");
  WriteAll(device.Master, "line\n");
  EXPECT_TRUE(shown("Rx: 'line'"));
  EXPECT_EQ(fcntl(shared_in, F_GETFL), in_before) << "standard input's description changed";
  EXPECT_EQ(fcntl(shared_out, F_GETFL), out_before) << "standard output's description changed";

  ASSERT_EQ(kill(program.Pid(), SIGKILL), 0);
  EXPECT_EQ(program.WaitForExit().Signal, SIGKILL);
  EXPECT_EQ(fcntl(shared_in, F_GETFL), in_before);
  EXPECT_EQ(fcntl(shared_out, F_GETFL), out_before);
  EXPECT_EQ(fcntl(shared_in, F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
  if (GetParam() == Inherited::File) {
    close(shared_in);
    close(shared_out);
  }
}

constexpr std::array<const char*, 3> InheritedNames{"Terminal", "Pipe", "File"};

void PrintTo(Inherited inherited, std::ostream* out) {
  *out << InheritedNames.at(static_cast<std::size_t>(inherited));
}

std::string InheritedName(const testing::TestParamInfo<Inherited>& test_case) {
  return InheritedNames.at(static_cast<std::size_t>(test_case.param));
}

INSTANTIATE_TEST_SUITE_P(Standard, SharedDescription,
                         testing::Values(Inherited::Terminal, Inherited::Pipe, Inherited::File),
                         InheritedName);

// Where standard output goes while the keys come from the console.
enum class OutputTo { Console, Pipe, OtherTerminal };

struct OutputCase {
  OutputTo To;
  bool OutputProcessingOff;  // on the console, while it is taken
  std::string Screen;        // what the reader of standard output sees of two messages
};

class ConsoleOutput : public testing::TestWithParam<OutputCase> {};

// Only the program's own output on the console wants it without output
// processing, and only there do messages end in LF CR.
TEST_P(ConsoleOutput, IsLeftProcessedUnlessItIsTheProgramsAndMessagesEndToSuit) {
  const OutputCase& output = GetParam();
  TempDir dir;
  Pty console;
  Pty device;
  Pty other;
  Pipe out;
  Process::Io io{console.Slave};
  int screen_fd = console.Master;
  if (output.To == OutputTo::Pipe) {
    io.Out = out.Write;
    screen_fd = out.Read;
  } else if (output.To == OutputTo::OtherTerminal) {
    io.Out = other.Slave;
    screen_fd = other.Master;
  }
  const termios before = Attributes(console.Master);
  Process program({BinaryPath("rxhandoff"), device.SlaveName, "115200", dir / "missing/data", dir / "lock"},
                  io);
  out.CloseWrite();
  Drain screen(screen_fd);
  ASSERT_TRUE(Eventually([&] { return KeysAreRaw(console.Master); })) << "keys left cooked";
  ExpectRawConsole(Attributes(console.Master), before, output.OutputProcessingOff);
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(device.Master, "one\n");
  EXPECT_TRUE(screen.WaitFor(output.Screen)) << screen.Text();
  WriteAll(console.Master, "q");
  EXPECT_EQ(program.WaitForExit().Code, 0);
  EXPECT_TRUE(SameAttributes(Attributes(console.Master), before));
}

constexpr std::array<const char*, 3> OutputNames{"Console", "Pipe", "OtherTerminal"};

void PrintTo(const OutputCase& output, std::ostream* out) {
  *out << OutputNames.at(static_cast<std::size_t>(output.To));
}

std::string OutputName(const testing::TestParamInfo<OutputCase>& test_case) {
  return OutputNames.at(static_cast<std::size_t>(test_case.param.To));
}

INSTANTIATE_TEST_SUITE_P(
    Where, ConsoleOutput,
    testing::Values(OutputCase{OutputTo::Console, true, "Rx: 'one'\n\rError opening file!\n\r"},
                    OutputCase{OutputTo::Pipe, false, "Rx: 'one'\nError opening file!\n"},
                    // A terminal of its own does its own output processing: LF becomes CR LF.
                    OutputCase{OutputTo::OtherTerminal, false, "Rx: 'one'\r\nError opening file!\r\n"}),
    OutputName);

// `rxhandoff ... | tee log`: tee prints the program's lines on the same
// terminal, which must go on turning each LF into CR LF.
TEST(Console, TeeOnTheSameTerminalShowsCleanLines) {
  TempDir dir;
  Pty console;
  Pty device;
  Pipe out;
  Process program({BinaryPath("rxhandoff"), device.SlaveName, "115200", dir / "data", dir / "lock"},
                  {console.Slave, -1, out.Write});
  out.CloseWrite();
  Process tee({"/usr/bin/tee", dir / "log"}, {-1, out.Read, console.Slave, console.Slave});
  out.CloseRead();
  Drain screen(console.Master);
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(Eventually([&] { return KeysAreRaw(console.Master); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(device.Master, "one\r\ntwo\r\n");
  ASSERT_TRUE(consumer.WaitForLines(2));
  WriteAll(console.Master, "q");
  EXPECT_EQ(program.WaitForExit().Code, 0);
  EXPECT_EQ(tee.WaitForExit().Code, 0);
  const std::string lines =
      "RxDataFile=" + (dir / "data") + "\nRxLockFile=" + (dir / "lock") + "\nRx: 'one'\nRx: 'two'\n";
  EXPECT_EQ(screen.Final(), Cooked(lines)) << "a staircase, or lines lost";
  EXPECT_EQ(ReadFile(dir / "log"), lines);
}

}  // namespace
}  // namespace rxtest
