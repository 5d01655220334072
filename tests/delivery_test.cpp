// SPDX-License-Identifier: MIT
// The road of a line: echo on the console, the data file, then the lock file,
// with the consumer played by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "harness.hpp"

namespace rxtest {
namespace {

// The whole text of a finished lock. Comparing against all of it also tells a lock that is there
// but not yet written from one that is complete.
const std::string LockContent = "DataAvailable\n";

using DeliveryWhileRunning = RunningProgram;

// The first line ends in CR LF and the second in LF alone. The list must hold exactly two entries,
// so a CR LF pair counts as one line end and adds no empty line.
TEST_F(DeliveryWhileRunning, LineReachesTheDataFileBeforeTheLockAppears) {
  Consumer consumer(Data(), Lock());
  Program().Send("T23\r\nH=40.2\n");
  ASSERT_TRUE(consumer.WaitForLines(2));
  EXPECT_EQ(consumer.Lines(), (std::vector<std::string>{"T23", "H=40.2"}));
  EXPECT_EQ(consumer.TornReads(), 0U);
  EXPECT_TRUE(Program().Output().WaitFor("Rx: 'T23'\n\rRx: 'H=40.2'\n\r"));
  StopWithQ();
}

TEST_F(DeliveryWhileRunning, WritesFilesExactlyAndLeavesTheLockInPlace) {
  // The length has to be given: built from the bare literal, the string would end at its first
  // zero byte and hold only "a". The nine bytes are a, zero, %, s, %, n, zero, b and 0xff.
  const std::string line("a\0%s%n\0b\xff", 9);
  Program().Send(line + "\r");
  // The data file is complete before the lock appears, so once the lock has its full text one
  // plain read of the data is enough, with no polling.
  ASSERT_TRUE(Eventually([&] { return ReadFile(Lock()) == LockContent; }));
  EXPECT_EQ(ReadFile(Data()), line + "\n") << "zero bytes and '%' are written as they came";
  EXPECT_TRUE(Program().Output().WaitFor("Rx: '" + line + "'\n\r"));
  StopWithQ();
  EXPECT_EQ(ReadFile(Lock()), LockContent) << "the lock is the consumer's to remove";
}

TEST_F(DeliveryWhileRunning, ShorterLineLeavesNoTailOfTheLongerOne) {
  Consumer consumer(Data(), Lock());
  // The first line makes a file of 301 bytes. Written over it without truncation, the 6 bytes of
  // "short\n" would leave 294 L's and a newline behind them.
  Program().Send(std::string(300, 'L') + "\nshort\n");
  ASSERT_TRUE(consumer.WaitForLines(2));
  EXPECT_EQ(consumer.Lines()[1], "short");
  StopWithQ();
}

// A data file left by an earlier run, longer than the first line of this one.
TEST(Delivery, FirstLineLeavesNoTailOfAnEarlierRunsDataFile) {
  TempDir dir;
  WriteFile(dir / "data.txt", std::string(300, 'E') + "\n");
  Session session(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("first\n");
  // No lock was planted, so the line is handed off at once. The lock has to be seen first: until
  // then the old 301 bytes may still be in the data file.
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock.txt"); }));
  EXPECT_EQ(ReadFile(dir / "data.txt"), "first\n");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Delivery, LeftoverLockHoldsTheFirstLineBackUntilRemoved) {
  TempDir dir;
  WriteFile(dir / "lock.txt", LockContent);
  Session session(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("A\r\nB\r\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'A'\n\r"));
  // The echo comes before the wait for the lock, so seeing it proves that the line was read, while
  // the absent data file proves that it is still held back.
  EXPECT_FALSE(Exists(dir / "data.txt"));
  // Six bytes were sent. Taking 'A' and the CR that ends it leaves "\nB\r\n", which is four: the
  // LF of the first pair is not read ahead either.
  EXPECT_EQ(BytesWaiting(session.Device().Slave), 4U) << "the device is not read while waiting";

  ASSERT_EQ(unlink((dir / "lock.txt").c_str()), 0);
  // The consumer starts only after the leftover lock is gone. One started earlier could take that
  // lock away itself, and the checks above need it in place.
  Consumer consumer(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(consumer.WaitForLines(2));
  EXPECT_EQ(consumer.Lines(), (std::vector<std::string>{"A", "B"}));
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Delivery, StopKeyDuringTheWaitWritesNothing) {
  TempDir dir;
  WriteFile(dir / "data.txt", "untaken\n");
  // The text differs from what the program writes into a lock, so a lock rewritten during the wait
  // would show in the comparison at the end.
  WriteFile(dir / "lock.txt", "consumer's\n");
  Session session(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("new\r\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'new'\n\r"));
  // The z is an ordinary key and must be dropped; the q after it ends the run. Nothing may reach
  // the device, not even the q, which is forwarded when no line is waiting.
  session.Type("zq");
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  EXPECT_EQ(ReadFile(dir / "data.txt"), "untaken\n");
  EXPECT_EQ(ReadFile(dir / "lock.txt"), "consumer's\n");
  EXPECT_EQ(SentSoFar(session.Device()), "") << "keys read during the wait were forwarded";
}

TEST(Delivery, StopSignalDuringTheWaitWritesNothing) {
  TempDir dir;
  WriteFile(dir / "data.txt", "untaken\n");
  WriteFile(dir / "lock.txt", LockContent);
  Session session(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("new\r\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'new'\n\r"));
  ASSERT_EQ(kill(session.Pid(), SIGTERM), 0);
  // The run has to end by the signal itself and not with an exit code, so that whoever started the
  // program sees why it ended.
  EXPECT_EQ(session.WaitForExit().Signal, SIGTERM);
  EXPECT_EQ(ReadFile(dir / "data.txt"), "untaken\n");
  EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
}

// Counts occurrences that do not overlap, since each search starts behind the last match: "aa" is
// found twice in "aaaa", at 0 and at 2. The part must not be empty, because the search would then
// find the same place for ever.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// A stop signal while a line waits: a consumer that is still there has one
// second more to take the line the program is holding, which is then handed
// off before the end by that signal; a lock that stays ends the run within
// that second with neither file written. A typed q ends the wait at once.
TEST(Delivery, AStopWhileALineWaitsLetsALiveConsumerTakeItFirst) {
  // How long the consumer takes to come once the stop is asked for.
  constexpr auto ConsumerPace = 300ms;
  struct Case {
    const char* What;
    int Signal;  // 0: a typed q
    bool ConsumerComes;
    // True only where a signal and a consumer come together. A typed q gives up the line even if
    // the lock is removed later.
    bool HandedOff;
  };
  for (const Case& c : {Case{"SIGTERM, the consumer comes", SIGTERM, true, true},
                        Case{"SIGINT, the consumer comes", SIGINT, true, true},
                        Case{"SIGHUP, the consumer comes", SIGHUP, true, true},
                        Case{"SIGPIPE, the consumer comes", SIGPIPE, true, true},
                        Case{"SIGTERM, the lock stays", SIGTERM, false, false},
                        Case{"q typed, the consumer comes", 0, true, false}}) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    WriteFile(dir / "data.txt", "untaken\n");
    WriteFile(dir / "lock.txt", LockContent);
    Session session(dir / "data.txt", dir / "lock.txt");
    ASSERT_TRUE(session.WaitUntilRunning());
    session.Send("new\r\n");
    ASSERT_TRUE(session.Output().WaitFor("Rx: 'new'\n\r"));
    // Taken before the stop is sent, so that the measured time covers all of the program's
    // reaction to it.
    const auto stopped = Clock::now();
    if (c.Signal != 0) {
      ASSERT_EQ(kill(session.Pid(), c.Signal), 0);
    } else {
      session.Type("q");
    }
    if (c.ConsumerComes) {
      // Counted from the stop and not from here, so the time spent sending it is not added. 300 ms
      // lies well within the second that a signal leaves to the consumer.
      std::this_thread::sleep_until(stopped + ConsumerPace);
      ASSERT_EQ(unlink((dir / "lock.txt").c_str()), 0);
    }
    const ExitStatus status = session.WaitForExit();
    const auto taken = Clock::now() - stopped;
    // One table value serves both checks: 0 means a normal exit with no signal, and any other
    // value is the signal that must have ended the run.
    EXPECT_EQ(status.Signal, c.Signal);
    EXPECT_EQ(status.Exited, c.Signal == 0);
    EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
    if (c.HandedOff) {
      EXPECT_EQ(ReadFile(dir / "data.txt"), "new\n");
      EXPECT_EQ(ReadFile(dir / "lock.txt"), LockContent);
      continue;
    }
    EXPECT_EQ(ReadFile(dir / "data.txt"), "untaken\n");
    // Without a consumer the planted lock must still be there. With one, the test has removed it,
    // so a lock found now could only be a new one.
    EXPECT_EQ(Exists(dir / "lock.txt"), !c.ConsumerComes) << "a lock written after the stop";
    if (!c.ConsumerComes) {
      // A duration literal in a comparison stops cppcheck, so it is spelled out.
      EXPECT_LT(taken, std::chrono::seconds(2)) << "the lock that stayed held the stop";
    }
  }
}

// A line that has waited two seconds says so, once; the next line that
// waits says it again.
TEST(Delivery, ALineThatWaitsForTheConsumerSaysSoOnce) {
  TempDir dir;
  const std::string lock = dir / "lock.txt";
  WriteFile(lock, LockContent);
  Session session(dir / "data.txt", lock);
  ASSERT_TRUE(session.WaitUntilRunning());
  // The message names the lock's full path and, like the echo, ends in "\n\r".
  const std::string said = "RxLockFile " + lock + ": waiting for a consumer to remove it\n\r";
  for (const std::string line : {"first", "second"}) {
    SCOPED_TRACE(line);
    session.Send(line + "\n");
    const std::string echo = "Rx: '" + line + "'\n\r";
    ASSERT_TRUE(session.Output().WaitFor(echo));
    const auto echoed = Clock::now();
    // Echo and message are awaited as one text, so nothing may be printed between them.
    ASSERT_TRUE(session.Output().WaitFor(echo + said)) << session.Output().Text();
    // A duration literal in a comparison stops cppcheck, so it is spelled out.
    EXPECT_GE(Clock::now() - echoed, std::chrono::milliseconds(1800)) << "said before the line had waited";
    if (line == "first") {
      // This uses up its full 2.5 seconds when all is well, longer than the two seconds before the
      // first message, so one repeated at the same interval would show. It runs for the first line
      // only; during the second the count is already 2.
      EXPECT_FALSE(Eventually([&] { return Count(session.Output().Text(), said) > 1; }, 2500ms))
          << "said again while the same line waits";
    }
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir / "data.txt") == line + "\n"; }));
    // The next round depends on this lock: its line must find it in place to wait at all, and the
    // unlink at the end of the round must find a file.
    ASSERT_TRUE(Eventually([&] { return Exists(lock); }));
  }
  {
    // With the lock gone and a consumer at work, this line does not wait long enough for the
    // message. The final count of two shows that it added none.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    Consumer consumer(dir / "data.txt", lock);
    session.Send("taken at once\n");
    ASSERT_TRUE(consumer.WaitForLines(1));
  }
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  EXPECT_EQ(Count(session.Output().Final(), said), 2U) << session.Output().Text();
}

// Keys typed while a line waits are dropped, also those read while one of
// the wait's own messages waits for a terminal that takes no output.
TEST(Delivery, KeysTypedWhileALineWaitsNeverReachTheDeviceEvenWhileItsMessageWaits) {
  TempDir dir;
  const std::string lock = dir / "lock.txt";
  WriteFile(lock, LockContent);
  Session session(dir / "data.txt", lock);
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("waits\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'waits'\n\r"));
  // Stopping the terminal's output leaves the program stuck on writing its message, the state in
  // which the keys must still be read and dropped.
  ASSERT_EQ(tcflow(session.Console().Slave, TCOOFF), 0);  // as Ctrl-S does
  ASSERT_TRUE(Eventually([&] { return BlockedInPoll(session.Pid()); })) << "the wait's message never waited";
  // The process's count of read calls, taken while it is blocked. Three more calls account for x,
  // y and z.
  const long reads = IoValue(session.Pid(), "syscr:");
  session.Type("xyz");
  ASSERT_TRUE(Eventually([&] { return IoValue(session.Pid(), "syscr:") >= reads + 3; })) << "keys not read";
  // Output resumes only after the keys were read. Resumed earlier, the message could be finished
  // first and the keys read in the ordinary wait, which is not the case under test.
  ASSERT_EQ(tcflow(session.Console().Slave, TCOON), 0);
  ASSERT_TRUE(session.Output().WaitFor(": waiting for a consumer to remove it\n\r"))
      << session.Output().Text();
  ASSERT_EQ(unlink(lock.c_str()), 0);
  // The test has just removed the lock, so one that exists now was written by the program after
  // the data.
  ASSERT_TRUE(Eventually([&] { return Exists(lock); })) << "the line was not handed off";
  session.Type("q");
  ASSERT_EQ(session.WaitForExit().Code, 0);
  // With the program ended and this last slave descriptor closed, reading the master comes to an
  // end after the bytes still queued. The predicate never stops the read, so everything sent is
  // compared; x, y or z would stand before the q.
  close(session.Device().Slave);
  session.Device().Slave = -1;
  EXPECT_EQ(ReadUntil(session.Device().Master, [](const std::string&) { return false; }), "q")
      << "keys typed while the line waited reached the device";
}

// Each failure's own text every time, the path and the reason the first
// time and whenever the reason changes.
TEST(Delivery, EveryFailureGivesItsReasonOnceUntilItChanges) {
  struct Case {
    const char* What;
    std::string Data, Lock;  // under the directory
    std::function<void(const TempDir&)> Plant;
    std::string Error, Reason;
    // Run between the second and the third line; where it is null, no third line is sent.
    std::function<void(const TempDir&)> Change;
    std::string NewReason;  // empty: the same reason, not said again
  };
  // The first row changes the reason, because a plain file takes the place of the missing
  // directory. The second swaps a directory for a FIFO, which is refused with the same words, so
  // nothing new may be said. The third fails only at the lock.
  const std::vector<Case> cases{
      Case{"data directory missing", "missing/data", "lock", nullptr, "Error opening file!",
           "RxDataFile DIR/missing/data: No such file or directory",
           [](const TempDir& dir) { WriteFile(dir / "missing", ""); },
           "RxDataFile DIR/missing/data: Not a directory"},
      Case{"data file a directory", "data", "lock",
           [](const TempDir& dir) { std::filesystem::create_directory(dir / "data"); }, "Error opening file!",
           "RxDataFile DIR/data: not a regular file",
           [](const TempDir& dir) {
             std::filesystem::remove(dir / "data");
             ASSERT_EQ(mkfifo((dir / "data").c_str(), 0600), 0);
           },
           ""},
      Case{"lock directory missing", "data", "missing/lock", nullptr, "Error opening lock file!",
           "RxLockFile DIR/missing/lock: No such file or directory", nullptr, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    // Puts the temporary directory's path in place of the first DIR, three characters long; a text
    // without it is returned as it is. With /tmp/x, "DIR/data" becomes "/tmp/x/data".
    const auto in_dir = [&dir](std::string text) {
      const std::size_t at = text.find("DIR");
      return at == std::string::npos ? text : text.replace(at, 3, dir.Path().string());
    };
    Session session(dir / c.Data, dir / c.Lock);
    ASSERT_TRUE(session.WaitUntilRunning());
    // Planted once the program is running, so that the obstacle is met when a line is delivered
    // and not at the start.
    if (c.Plant) {
      c.Plant(dir);
    }
    const std::string reason = in_dir(c.Reason) + "\n\r";
    session.Send("one\n");
    ASSERT_TRUE(session.Output().WaitFor("Rx: 'one'\n\r" + c.Error + "\n\r" + reason))
        << session.Output().Text();
    session.Send("two\n");
    // This wait would also succeed if the reason were repeated after the error; the count at the
    // end is what rules that out.
    ASSERT_TRUE(session.Output().WaitFor("Rx: 'two'\n\r" + c.Error + "\n\r")) << session.Output().Text();
    if (c.Change) {
      c.Change(dir);
      session.Send("three\n");
      const std::string next = c.NewReason.empty() ? "" : in_dir(c.NewReason) + "\n\r";
      ASSERT_TRUE(session.Output().WaitFor("Rx: 'three'\n\r" + c.Error + "\n\r" + next))
          << session.Output().Text();
    }
    session.Type("q");
    EXPECT_EQ(session.WaitForExit().Code, 0);
    const std::string text = session.Output().Final();
    EXPECT_EQ(Count(text, reason), 1U) << text;
    // One error text for each line sent: three where a change brought a third line, otherwise two.
    EXPECT_EQ(Count(text, c.Error + "\n\r"), c.Change ? 3U : 2U) << text;
  }
}

TEST(Delivery, DataFileThatCannotBeOpenedRaisesNoLock) {
  TempDir dir;
  Session session(dir / "missing/data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("one\ntwo\n");
  EXPECT_TRUE(session.Output().WaitFor("Rx: 'one'\n\rError opening file!\n\rRxDataFile " +
                                       (dir / "missing/data.txt") +
                                       ": No such file or directory\n\rRx: 'two'\n\rError opening file!\n\r"))
      << session.Output().Text();
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  // Looked at after the exit, when no lock can appear any more.
  EXPECT_FALSE(Exists(dir / "lock.txt"));
}

TEST(Delivery, LockFileThatCannotBeOpenedStillLeavesTheData) {
  TempDir dir;
  Session session(dir / "data.txt", dir / "missing/lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("one\n");
  EXPECT_TRUE(session.Output().WaitFor("Rx: 'one'\n\rError opening lock file!\n\r"))
      << session.Output().Text();
  // The data file is written before the lock is tried, so after the lock's error it can be read
  // without waiting.
  EXPECT_EQ(ReadFile(dir / "data.txt"), "one\n");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Delivery, StopKeyFromTheDeviceDropsTheUnfinishedLine) {
  TempDir dir;
  Session session(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  // The q arrives in the middle of a line: 'a' is already taken and is lost, and "b\n" is left in
  // the device's queue.
  session.Send("aqb\n");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  EXPECT_FALSE(Exists(dir / "data.txt"));
  EXPECT_FALSE(Exists(dir / "lock.txt"));
  EXPECT_EQ(ReadCount(session.Device().Slave, 2), "b\n") << "bytes after the stop key stay unread";
}

// One AIS position report in five holds a 'q' in its payload.
TEST(Delivery, AStopKeyFromTheDeviceIsDataOnlyWithNoDeviceQ) {
  const std::string report = "!AIVDM,1,1,,A,13eII>P1BNPfM`PNkjR47SB01qfk,0*2B";
  struct Case {
    // Arguments placed before and after the four fixed ones, so the rows show that the option
    // works in either place and that "--" alone does not turn the stop key off.
    std::vector<std::string> Before, After;
    bool Stops;
  };
  for (const Case& c : {Case{{"--no-device-q"}, {}, false}, Case{{"--no-device-q", "--"}, {}, false},
                        Case{{"--"}, {}, true}, Case{{}, {"--no-device-q"}, false}, Case{{}, {}, true}}) {
    TempDir dir;
    std::vector<std::string> arguments = c.Before;
    arguments.insert(arguments.end(), {"DEVICE", "115200", dir / "data", dir / "lock"});
    arguments.insert(arguments.end(), c.After.begin(), c.After.end());
    SCOPED_TRACE(testing::PrintToString(arguments));
    Session session({arguments});
    Consumer consumer(dir / "data", dir / "lock");
    ASSERT_TRUE(session.WaitUntilRunning());
    session.Send(report + "\r\nnext\r\n");
    if (c.Stops) {
      EXPECT_EQ(session.WaitForExit().Code, 0);
      // The q comes before the report's line end, so the part already read is dropped and no line
      // is delivered. Fifteen bytes follow it: "fk,0*2B", CR LF and "next" with its own CR LF.
      EXPECT_EQ(consumer.Lines(), std::vector<std::string>{});
      EXPECT_GT(BytesWaiting(session.Device().Slave), 0U) << "read on after the stop key";
      continue;
    }
    ASSERT_TRUE(consumer.WaitForLines(2)) << session.Output().Text();
    EXPECT_EQ(consumer.Lines(), (std::vector<std::string>{report, "next"}));
    // The option concerns bytes from the device only: a q typed on the console still ends the run.
    session.Type("q");
    EXPECT_EQ(session.WaitForExit().Code, 0);
    EXPECT_EQ(ReadCount(session.Device().Master, 1), "q") << "the typed stop key goes to the device";
  }
}

TEST(Delivery, FullLineThenStopKeyDeliversTheLineAndStops) {
  TempDir dir;
  Session session(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  // At 512 bytes a line is full and is delivered without a line end. The q behind it therefore
  // finds no unfinished line to drop, and the run stops after the hand-off.
  const std::string full(512, 'F');
  session.Send(full + "q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  EXPECT_EQ(ReadFile(dir / "data.txt"), full + "\n");
  EXPECT_EQ(ReadFile(dir / "lock.txt"), LockContent);
}

TEST(Delivery, PathOfExactly512BytesIsUsedWhole) {
  TempDir dir;
  const std::string plain = dir / "data.txt";
  // Pads the path with slashes, which count as one, so it names the same file as the short path.
  // If the directory has 8 characters, the short path has 17, and 8 + 495 + 9 gives 512. The short
  // path must not be longer than 512, or the subtraction would wrap.
  const std::string data = dir.Path().string() + std::string(512 - plain.size(), '/') + "/data.txt";
  ASSERT_EQ(data.size(), 512U);
  Session session(data, dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("x\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock.txt"); }));
  // Read through the short path: had the long one been cut, the line would not be in this file.
  EXPECT_EQ(ReadFile(dir / "data.txt"), "x\n");
  EXPECT_TRUE(session.Output().WaitFor("RxDataFile=" + data + "\r\n"));
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
