// SPDX-License-Identifier: MIT
// The program as people run it: into a pipe, without a terminal, on a
// terminal that hangs up, as a shell job that is stopped and continued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "harness.hpp"

namespace rxtest {
namespace {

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
  [[nodiscard]] bool WaitUntilRunning() const {
    const bool running = Eventually([&] { return IsSetUp(Device.Slave) && KeysAreRaw(Console.Master); });
    std::this_thread::sleep_for(QuietAfterOpen);
    return running;
  }
  void ExpectConsoleRestored() const {
    rxtest::ExpectConsoleRestored(Console, ConsoleBefore, InputFlagsBefore);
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
  // "two" is echoed once read; then only its LF waits, unread during the lock wait.
  ASSERT_TRUE(Eventually([&] { return BytesWaiting(run.Device.Slave) == 1; }));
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
  std::this_thread::sleep_for(QuietAfterOpen);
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
  EXPECT_EQ(SentSoFar(session.Device()), "") << "a key was forwarded after the stop";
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
  [[nodiscard]] bool Stopped() const {
    return Eventually([&] { return ProcessState(Program.Pid()) == 'T'; });
  }
  // `fg` on the job that the shell started: running, with the console raw.
  bool RunInForeground() {
    Program.Foreground();
    const bool running = Eventually([&] { return IsSetUp(Device.Slave) && KeysAreRaw(Console.Master); });
    std::this_thread::sleep_for(QuietAfterOpen);
    return running;
  }
  [[nodiscard]] bool StopFromOutside() const { return kill(Program.Pid(), SIGTSTP) == 0 && Stopped(); }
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
  ASSERT_TRUE(Eventually([&] { return KeysAreRaw(job.Console.Master); })) << "cooked after fg";
  WriteAll(job.Device.Master, "after fg\n");
  EXPECT_TRUE(output.WaitFor("Rx: 'after fg'\n\r")) << "lines wait for a key";
  EXPECT_EQ(fcntl(job.Console.Slave, F_GETFL) & O_NONBLOCK, 0) << "the shell's description was changed";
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
  ASSERT_TRUE(Eventually([&] { return KeysAreRaw(job.Console.Master); }));
  WriteAll(job.Console.Master, "q");
  EXPECT_EQ(job.Program.WaitForExit().Code, 0);
  EXPECT_TRUE(SameAttributes(Attributes(job.Console.Master), job.ConsoleBefore));
}

TEST(JobControl, StartedInTheBackgroundWithoutKeysRunsOn) {
  ShellJob job(true);  // rxhandoff ... </dev/null &
  Drain output(job.Console.Master);
  ASSERT_TRUE(Eventually([&] { return IsSetUp(job.Device.Slave); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(job.Device.Master, "reading\n");
  ASSERT_TRUE(Eventually([&] { return Exists(job.Dir / "lock"); })) << "stopped by SIGTTOU";
  EXPECT_TRUE(output.WaitFor("Rx: 'reading'"));
  EXPECT_NE(ProcessState(job.Program.Pid()), 'T');
  EXPECT_TRUE(SameAttributes(Attributes(job.Console.Master), job.ConsoleBefore));
  ASSERT_EQ(kill(job.Program.Pid(), SIGTERM), 0);
  EXPECT_EQ(job.Program.WaitForExit().Signal, SIGTERM);
}

// A real interactive bash on the console, for what only a real shell does:
// its `fg` of a job that is already running sends that job no SIGCONT, and
// its line editor changes the terminal whenever it reads a command.
struct InteractiveBash {
  static constexpr std::string_view Prompt = "rxtest-prompt$ ";
  TempDir Dir;
  Pty Console;
  Pty Device;
  Drain Screen{Console.Master};
  Process Shell{{"/usr/bin/env", "PS1=" + std::string(Prompt), "TERM=dumb", "INPUTRC=/dev/null",
                 "HISTFILE=/dev/null", "/bin/bash", "--norc", "--noprofile", "-i"},
                {Console.Slave}};
  pid_t Program = -1;

  InteractiveBash() = default;
  ~InteractiveBash() {
    if (Program > 0 && ProcessState(Program) != 0) {
      kill(Program, SIGKILL);
    }
  }
  InteractiveBash(const InteractiveBash&) = delete;
  InteractiveBash& operator=(const InteractiveBash&) = delete;

  std::string ProgramLine() const {
    return BinaryPath("rxhandoff") + " " + Device.SlaveName + " 115200 " + (Dir / "data") + " " +
           (Dir / "lock");
  }
  std::size_t Prompts() const {
    const std::string text = Screen.Text();
    std::size_t count = 0;
    for (auto at = text.find(Prompt); at != std::string::npos; at = text.find(Prompt, at + 1)) {
      ++count;
    }
    return count;
  }
  bool PromptAfter(std::size_t prompts) const {
    return Eventually([&] { return Prompts() > prompts; });
  }
  // Types a command line and waits for the prompt that follows it.
  bool Run(const std::string& line) const {
    const std::size_t prompts = Prompts();
    WriteAll(Console.Master, line + "\r");
    return PromptAfter(prompts);
  }
  // The program has the console: raw, which the line editor never makes it.
  bool Taken() const {
    const termios now = Attributes(Console.Master);
    return (now.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (now.c_iflag & (ICRNL | IXON)) == 0;
  }
  // A line from the device while the program runs in the background: it is
  // handed off, so the program runs and is not stopped by the terminal.
  bool HandsOffInTheBackground() const {
    WriteAll(Device.Master, "in the background\n");
    const bool handed_off = Eventually([&] { return Exists(Dir / "lock"); });
    unlink((Dir / "lock").c_str());  // taken, so that keys go to the device again
    return handed_off && ProcessState(Program) != 'T';
  }
  std::string TerminalSettings() const {
    Pipe out;
    Process stty({"/usr/bin/stty", "-g"}, {-1, Console.Slave, out.Write, out.Write});
    out.CloseWrite();
    return ReadUntil(out.Read, [](const std::string&) { return false; });
  }
  // After `fg`: a key reaches the device, and 'q' ends the program with
  // status 0 and the terminal as the shell had it when it ran the program.
  // The shell puts back its terminal itself once an `fg` job ends, so it is
  // held still meanwhile, to see what the program left.
  void ExpectForegroundUntilTheStopKey() const {
    ASSERT_TRUE(Eventually([&] { return Taken(); })) << "the console stayed cooked after fg";
    WriteAll(Console.Master, "k");
    EXPECT_EQ(ReadCount(Device.Master, 1), "k") << "a key after fg did not reach the device";
    const std::size_t prompts = Prompts();
    ASSERT_EQ(kill(Shell.Pid(), SIGSTOP), 0);
    WriteAll(Console.Master, "q");
    EXPECT_EQ(ReadCount(Device.Master, 1), "q");
    EXPECT_TRUE(Eventually([&] { return ProcessState(Program) == 0; })) << "'q' did not end the program";
    EXPECT_EQ(TerminalSettings(), ReadFile(Dir / "before")) << "the terminal is not as the shell had it";
    ASSERT_EQ(kill(Shell.Pid(), SIGCONT), 0);
    ASSERT_TRUE(PromptAfter(prompts));
    ASSERT_TRUE(Run("echo status=$? >" + (Dir / "status")));
    EXPECT_EQ(ReadFile(Dir / "status"), "status=0\n");
  }
};

TEST(JobControl, UnderBashStartedWithAmpersandThenFg) {
  InteractiveBash bash;
  ASSERT_TRUE(bash.PromptAfter(0));
  ASSERT_TRUE(bash.Run("stty -g >" + (bash.Dir / "before")));
  // The program starts only once the shell's line editor has the terminal
  // again, as a program that is slow to start finds it.
  const std::string gate = bash.Dir / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  ASSERT_TRUE(bash.Run("(read -r _ <" + gate + "; exec " + bash.ProgramLine() + ") & echo $! >" +
                       (bash.Dir / "pid")));
  ASSERT_TRUE(Eventually([&] { return ReadFile(bash.Dir / "pid").value_or("").ends_with('\n'); }));
  bash.Program = std::stoi(*ReadFile(bash.Dir / "pid"));
  WriteFile(gate, "go\n");
  ASSERT_TRUE(Eventually([&] { return IsSetUp(bash.Device.Slave); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  EXPECT_TRUE(bash.HandsOffInTheBackground());
  EXPECT_FALSE(bash.Taken()) << "took the console in the background";

  WriteAll(bash.Console.Master, "fg\r");
  bash.ExpectForegroundUntilTheStopKey();
}

TEST(JobControl, UnderBashStoppedThenBgThenFg) {
  InteractiveBash bash;
  ASSERT_TRUE(bash.PromptAfter(0));
  ASSERT_TRUE(bash.Run("stty -g >" + (bash.Dir / "before")));
  const std::size_t prompts = bash.Prompts();
  WriteAll(bash.Console.Master, bash.ProgramLine() + "\r");
  ASSERT_TRUE(Eventually([&] { return bash.Taken(); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  bash.Program = tcgetpgrp(bash.Console.Master);
  // Ctrl-Z is a key for the device on the raw console: the stop comes from
  // elsewhere, as `kill -TSTP` sends it.
  ASSERT_EQ(kill(bash.Program, SIGTSTP), 0);
  ASSERT_TRUE(Eventually([&] { return ProcessState(bash.Program) == 'T'; }));
  ASSERT_TRUE(bash.PromptAfter(prompts)) << "the shell did not see the stop";

  ASSERT_TRUE(bash.Run("bg"));
  EXPECT_TRUE(bash.HandsOffInTheBackground());
  EXPECT_FALSE(bash.Taken()) << "took the console in the background";

  WriteAll(bash.Console.Master, "fg\r");
  bash.ExpectForegroundUntilTheStopKey();
}

}  // namespace
}  // namespace rxtest
