// The program as people run it: into a pipe, without a terminal, on a
// terminal that hangs up, as a shell job that is stopped and continued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "harness.hpp"

namespace rxtest {
namespace {

bool IsRaw(int console_master) { return (Attributes(console_master).c_lflag & ICANON) == 0; }

bool IsSetUp(int device_slave) {
  const termios device = Attributes(device_slave);
  return device.c_cc[VTIME] == 5 && (device.c_lflag & ICANON) == 0;
}

// rxhandoff with its keys from `Console` and its output into a pipe.
struct PipedRun {
  TempDir Dir;
  Pty Console;
  Pty Device;
  Pipe Out;
  termios ConsoleBefore = Attributes(Console.Master);
  int InputFlagsBefore = fcntl(Console.Slave, F_GETFL);
  std::unique_ptr<Process> Program;

  // `controlling`: the console is the program's controlling terminal, as
  // with `rxhandoff ... | tee log`; otherwise it is only its standard input.
  explicit PipedRun(bool controlling, std::vector<int> ignored = {}) {
    const std::vector<std::string> argv{BinaryPath("rxhandoff"), Device.SlaveName, "115200", Dir / "data",
                                        Dir / "lock"};
    Process::Io io{-1, Console.Slave, Out.Write, Out.Write, std::move(ignored)};
    if (controlling) {
      io.Terminal = Console.Slave;
    }
    Program = std::make_unique<Process>(argv, io);
    Out.CloseWrite();
  }
  bool WaitUntilRunning() const {
    return Eventually([&] { return IsSetUp(Device.Slave) && IsRaw(Console.Master); });
  }
  void ExpectConsoleRestored() const {
    EXPECT_TRUE(SameAttributes(Attributes(Console.Master), ConsoleBefore));
    EXPECT_EQ(fcntl(Console.Slave, F_GETFL), InputFlagsBefore) << "standard input left with other flags";
  }
};

std::string AllOf(int fd) {
  return ReadUntil(fd, [](const std::string&) { return false; });
}

TEST(Piped, KeyboardIsRawAndLinesEndInLfAlone) {
  PipedRun run(true);
  ASSERT_TRUE(run.WaitUntilRunning()) << "the keyboard was left cooked";
  WriteAll(run.Console.Master, "ab");
  EXPECT_EQ(ReadCount(run.Device.Master, 2), "ab");
  WriteAll(run.Device.Master, "one\r\ntwo\r\n");
  ASSERT_TRUE(Eventually([&] { return Exists(run.Dir / "lock"); }));
  WriteAll(run.Console.Master, "q");
  const ExitStatus status = run.Program->WaitForExit();
  EXPECT_EQ(status.Code, 0);
  run.ExpectConsoleRestored();
  const std::string paths = "RxDataFile=" + (run.Dir / "data") + "\nRxLockFile=" + (run.Dir / "lock") + "\n";
  EXPECT_EQ(AllOf(run.Out.Read), paths + "Rx: 'one'\nRx: 'two'\n");
}

TEST(Piped, InputThatIsNotATerminalIsLeftAloneAndItsEndOnlyEndsTheKeys) {
  TempDir dir;
  Pty device;
  Pipe in;
  Pipe out;
  Process program({BinaryPath("rxhandoff"), device.SlaveName, "115200", dir / "data", dir / "lock"},
                  {-1, in.Read, out.Write, out.Write});
  in.CloseRead();
  out.CloseWrite();
  ASSERT_TRUE(Eventually([&] { return IsSetUp(device.Slave); }));
  WriteAll(in.Write, "keys");
  in.CloseWrite();
  EXPECT_EQ(ReadCount(device.Master, 4), "keys");
  WriteAll(device.Master, "still running\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); })) << "the end of input ended the run";
  EXPECT_EQ(ReadFile(dir / "data"), "still running\n");
  WriteAll(device.Master, "q");
  EXPECT_EQ(program.WaitForExit().Code, 0);
}

TEST(Piped, ReaderThatGoesEndsTheRunAsSigpipeWouldWithTheConsoleBack) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored at start" : "SIGPIPE as default");
    PipedRun run(true, ignored ? std::vector<int>{SIGPIPE} : std::vector<int>{});
    ASSERT_TRUE(run.WaitUntilRunning());
    run.Out.CloseRead();  // as `| head -3` does once it has its lines
    WriteAll(run.Device.Master, "nobody reads this\n");
    const ExitStatus status = run.Program->WaitForExit();
    EXPECT_FALSE(status.Exited);
    EXPECT_EQ(status.Signal, SIGPIPE);
    run.ExpectConsoleRestored();
  }
}

TEST(ConsoleHangUp, WithoutSighupEndsTheRunAsSighupWould) {
  PipedRun run(false);  // the console is not the controlling terminal: no SIGHUP comes
  ASSERT_TRUE(run.WaitUntilRunning());
  close(run.Console.Master);  // the window is closed
  run.Console.Master = -1;
  const ExitStatus status = run.Program->WaitForExit();
  EXPECT_FALSE(status.Exited) << "still running on a dead terminal";
  EXPECT_EQ(status.Signal, SIGHUP);
  EXPECT_EQ(fcntl(run.Console.Slave, F_GETFL), run.InputFlagsBefore);
  EXPECT_FALSE(Exists(run.Dir / "lock"));
}

TEST(ConsoleHangUp, UnderNohupOnlyEndsTheKeys) {
  PipedRun run(false, {SIGHUP});
  ASSERT_TRUE(run.WaitUntilRunning());
  close(run.Console.Master);
  run.Console.Master = -1;
  WriteAll(run.Device.Master, "after\n");
  ASSERT_TRUE(Eventually([&] { return Exists(run.Dir / "lock"); }));
  WriteAll(run.Device.Master, "q");
  EXPECT_EQ(run.Program->WaitForExit().Code, 0);
}

TEST(Stop, IsFinalOnceTypedDuringTheLockWait) {
  TempDir dir;
  WriteFile(dir / "lock", "");
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("waits\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'waits'\n\r"));
  session.Type("qx");  // someone typing "quit"
  const ExitStatus status = session.WaitForExit();
  EXPECT_EQ(status.Code, 0);
  EXPECT_FALSE(Exists(dir / "data")) << "a line was delivered after the stop";
  EXPECT_EQ(ReadUntil(
                session.Device().Master, [](const std::string& text) { return !text.empty(); }, 100ms),
            "")
      << "a key was forwarded after the stop";
}

TEST(Stop, SignalDuringAStalledOutputEndsTheRun) {
  TempDir dir;
  Session session(dir / "d", dir / "l");
  Consumer consumer(dir / "d", dir / "l");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Output().Hold(true);  // a paused terminal
  std::string flood;
  for (int i = 0; i < 2000; ++i) {
    flood += "reading " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
  }
  std::atomic<bool> done{false};
  std::thread sender([&] {  // writes until the test is over, never blocking past it
    std::string_view rest = flood;
    fcntl(session.Device().Master, F_SETFL, fcntl(session.Device().Master, F_GETFL) | O_NONBLOCK);
    while (!rest.empty() && !done) {
      pollfd ready{session.Device().Master, POLLOUT, 0};
      if (poll(&ready, 1, 10) == 1 && (ready.revents & POLLOUT) != 0) {
        const ssize_t written =
            write(session.Device().Master, rest.data(), std::min<std::size_t>(rest.size(), 512));
        rest.remove_prefix(written > 0 ? static_cast<std::size_t>(written) : 0);
      }
    }
  });
  ASSERT_TRUE(Eventually([&] { return BlockedInPoll(session.Pid()); })) << "never waited for the terminal";
  ASSERT_EQ(kill(session.Pid(), SIGTERM), 0);
  const ExitStatus status = session.WaitForExit();
  EXPECT_EQ(status.Signal, SIGTERM) << "the stop was missed while waiting";
  done = true;
  sender.join();
  session.Output().Hold(false);
}

// Job control, with a shell that holds still so that what is seen of the
// terminal is the program's own doing.
struct ShellJob {
  TempDir Dir;
  Pty Console;
  Pty Device;
  termios ConsoleBefore = Attributes(Console.Master);
  Job Program;

  explicit ShellJob(bool input_from_null = false)
      : Program({BinaryPath("rxhandoff"), Device.SlaveName, "115200", Dir / "data", Dir / "lock"},
                Console.Slave, input_from_null) {}
  bool Stopped() const {
    return Eventually([&] { return ProcessState(Program.Pid()) == 'T'; });
  }
  // `fg` on the job that the shell started: running, with the console raw.
  bool RunInForeground() {
    Program.Foreground();
    return Eventually([&] { return IsSetUp(Device.Slave) && IsRaw(Console.Master); });
  }
  bool StopFromOutside() const { return kill(Program.Pid(), SIGTSTP) == 0 && Stopped(); }
};

TEST(JobControl, StopPutsTheConsoleBackAndForegroundTakesItAgain) {
  ShellJob job;
  Drain output(job.Console.Master);
  ASSERT_TRUE(job.RunInForeground());
  ASSERT_TRUE(job.StopFromOutside());
  EXPECT_TRUE(SameAttributes(Attributes(job.Console.Master), job.ConsoleBefore))
      << "stopped with a raw console";
  EXPECT_EQ(fcntl(job.Console.Slave, F_GETFL) & O_NONBLOCK, 0);

  job.Program.Foreground();  // fg
  ASSERT_TRUE(Eventually([&] { return IsRaw(job.Console.Master); })) << "cooked after fg";
  EXPECT_TRUE(Eventually([&] { return (fcntl(job.Console.Slave, F_GETFL) & O_NONBLOCK) != 0; }));
  WriteAll(job.Device.Master, "after fg\n");
  EXPECT_TRUE(output.WaitFor("Rx: 'after fg'\n\r")) << "lines wait for a key";
  WriteAll(job.Console.Master, "q");
  EXPECT_EQ(job.Program.WaitForExit().Code, 0);
  EXPECT_TRUE(SameAttributes(Attributes(job.Console.Master), job.ConsoleBefore));
}

TEST(JobControl, ContinuedInTheBackgroundLeavesTheConsoleAloneUntilBroughtForward) {
  ShellJob job;
  Drain output(job.Console.Master);
  ASSERT_TRUE(job.RunInForeground());
  ASSERT_TRUE(job.StopFromOutside());

  job.Program.Background();  // bg
  ASSERT_TRUE(job.Program.WaitForForeground(job.Console.Master, false));
  ASSERT_EQ(kill(job.Program.Pid(), SIGCONT), 0);
  WriteAll(job.Device.Master, "in the background\n");
  ASSERT_TRUE(Eventually([&] { return Exists(job.Dir / "lock"); })) << "stopped by SIGTTOU or SIGTTIN";
  EXPECT_NE(ProcessState(job.Program.Pid()), 'T');
  EXPECT_TRUE(SameAttributes(Attributes(job.Console.Master), job.ConsoleBefore))
      << "took the shell's terminal";

  job.Program.Foreground();
  ASSERT_TRUE(Eventually([&] { return IsRaw(job.Console.Master); }));
  WriteAll(job.Console.Master, "q");
  EXPECT_EQ(job.Program.WaitForExit().Code, 0);
  EXPECT_TRUE(SameAttributes(Attributes(job.Console.Master), job.ConsoleBefore));
}

TEST(JobControl, StartedInTheBackgroundWithoutKeysRunsOn) {
  ShellJob job(true);  // rxhandoff ... </dev/null &
  Drain output(job.Console.Master);
  ASSERT_TRUE(Eventually([&] { return IsSetUp(job.Device.Slave); }));
  WriteAll(job.Device.Master, "reading\n");
  ASSERT_TRUE(Eventually([&] { return Exists(job.Dir / "lock"); })) << "stopped by SIGTTOU";
  EXPECT_TRUE(output.WaitFor("Rx: 'reading'"));
  EXPECT_NE(ProcessState(job.Program.Pid()), 'T');
  EXPECT_TRUE(SameAttributes(Attributes(job.Console.Master), job.ConsoleBefore));
  ASSERT_EQ(kill(job.Program.Pid(), SIGTERM), 0);
  EXPECT_EQ(job.Program.WaitForExit().Signal, SIGTERM);
}

}  // namespace
}  // namespace rxtest
