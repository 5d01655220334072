// The console during the run and after it: raw mode, keys to the device, the
// stop key, stop signals, and a terminal that is slow to take output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include "harness.hpp"

namespace rxtest {
namespace {

void ExpectConsoleRestored(Session& session) {
  EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
  EXPECT_EQ(fcntl(session.Console().Slave, F_GETFL), session.InputFlagsBefore())
      << "standard input left with other flags";
}

TEST(Console, IsRawWhileRunningAndRestoredExactlyAfterTheStopKey) {
  TempDir dir;
  Session session(dir / "d", dir / "l");
  ASSERT_TRUE(session.WaitUntilRunning());
  const termios raw = Attributes(session.Console().Master);
  const termios& before = session.ConsoleBefore();
  EXPECT_EQ(raw.c_iflag, 0u);
  EXPECT_EQ(raw.c_oflag, 0u);
  EXPECT_EQ(raw.c_lflag, 0u);
  EXPECT_EQ(raw.c_cflag, before.c_cflag) << "control flags and speed are kept";
  EXPECT_EQ(cfgetospeed(&raw), cfgetospeed(&before));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_NE(fcntl(session.Console().Slave, F_GETFL) & O_NONBLOCK, 0);

  session.Type("q");
  EXPECT_EQ(ReadCount(session.Device().Master, 1), "q") << "the stop key goes to the device too";
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  ExpectConsoleRestored(session);
}

TEST(Console, ForwardsKeysUnchangedInOrderWithoutEcho) {
  TempDir dir;
  Session session(dir / "d", dir / "l");
  ASSERT_TRUE(session.WaitUntilRunning());
  const std::string keys = "Hello\r\x03\x1a\x1c\x7fQ\x04 z";
  session.Type(keys);
  EXPECT_EQ(ReadCount(session.Device().Master, keys.size()), keys) << "Enter as CR, Ctrl-C as 0x03";
  session.Type("q");
  ASSERT_EQ(session.WaitForExit().Code, 0) << "no key raised a signal";
  EXPECT_EQ(session.Output().Final().find("Hello"), std::string::npos) << "keys echoed";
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
  EXPECT_EQ(BytesWaiting(session.Device().Master), 0u) << "nothing was sent to the device";
}

TEST(Console, KeysTypedBeforeTheStartNeverReachTheDevice) {
  TempDir dir;
  Pty console;
  Pty device;
  WriteAll(console.Master, "rm -rf\r");  // typed ahead, meant for the shell
  Drain screen(console.Master);
  Process program({BinaryPath("rxhandoff"), device.SlaveName, "115200", dir / "d", dir / "l"},
                  {console.Slave});
  ASSERT_TRUE(Eventually([&] { return (Attributes(console.Master).c_lflag & ICANON) == 0; }));
  WriteAll(console.Master, "xq");
  EXPECT_EQ(ReadCount(device.Master, 2), "xq");
  EXPECT_EQ(program.WaitForExit().Code, 0);
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, RestoresEverythingAndEndsByTheSameSignal) {
  TempDir dir;
  Session session(dir / "d", dir / "l");
  ASSERT_TRUE(session.WaitUntilRunning());
  ASSERT_EQ(kill(session.Pid(), GetParam()), 0);
  const ExitStatus status = session.WaitForExit();
  EXPECT_FALSE(status.Exited);
  EXPECT_EQ(status.Signal, GetParam());
  ExpectConsoleRestored(session);
  EXPECT_EQ(BytesWaiting(session.Device().Master), 0u) << "nothing is sent to the device";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                                         SIGXFSZ, SIGVTALRM, SIGPROF),
                         [](const testing::TestParamInfo<int>& test_case) {
                           return std::string(sigabbrev_np(test_case.param));
                         });

// A fault in the program (as a crash would raise) still puts the console back
// before the signal takes its course.
class FaultSignal : public testing::TestWithParam<int> {};

TEST_P(FaultSignal, RestoresTheConsoleAndEndsByTheSignal) {
  TempDir dir;
  Session session(dir / "d", dir / "l");
  ASSERT_TRUE(session.WaitUntilRunning());
  ASSERT_EQ(kill(session.Pid(), GetParam()), 0);
  const ExitStatus status = session.WaitForExit();
  EXPECT_FALSE(status.Exited);
  EXPECT_EQ(status.Signal, GetParam());
  ExpectConsoleRestored(session);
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

}  // namespace
}  // namespace rxtest
