// SPDX-License-Identifier: MIT
// The road of a line: echo on the console, the data file, then the lock file,
// with the consumer played by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "harness.hpp"

namespace rxtest {
namespace {

const std::string LockContent = "DataAvailable\n";

using DeliveryWhileRunning = RunningProgram;

TEST_F(DeliveryWhileRunning, LineReachesTheDataFileBeforeTheLockAppears) {
  Consumer consumer(Data(), Lock());
  Program().Send("T23\r\nH=40.2\n");
  ASSERT_TRUE(consumer.WaitForLines(2));
  EXPECT_EQ(consumer.Lines(), (std::vector<std::string>{"T23", "H=40.2"}));
  EXPECT_EQ(consumer.TornReads(), 0u);
  EXPECT_TRUE(Program().Output().WaitFor("Rx: 'T23'\n\rRx: 'H=40.2'\n\r"));
  StopWithQ();
}

TEST_F(DeliveryWhileRunning, WritesFilesExactlyAndLeavesTheLockInPlace) {
  const std::string line("a\0%s%n\0b\xff", 9);
  Program().Send(line + "\r");
  ASSERT_TRUE(Eventually([&] { return ReadFile(Lock()) == LockContent; }));
  EXPECT_EQ(ReadFile(Data()), line + "\n") << "zero bytes and '%' are written as they came";
  EXPECT_TRUE(Program().Output().WaitFor("Rx: '" + line + "'\n\r"));
  StopWithQ();
  EXPECT_EQ(ReadFile(Lock()), LockContent) << "the lock is the consumer's to remove";
}

TEST_F(DeliveryWhileRunning, ShorterLineLeavesNoTailOfTheLongerOne) {
  Consumer consumer(Data(), Lock());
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
  EXPECT_FALSE(Exists(dir / "data.txt"));
  EXPECT_EQ(BytesWaiting(session.Device().Slave), 4u) << "the device is not read while waiting";

  ASSERT_EQ(unlink((dir / "lock.txt").c_str()), 0);
  Consumer consumer(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(consumer.WaitForLines(2));
  EXPECT_EQ(consumer.Lines(), (std::vector<std::string>{"A", "B"}));
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Delivery, StopKeyDuringTheWaitWritesNothing) {
  TempDir dir;
  WriteFile(dir / "data.txt", "untaken\n");
  WriteFile(dir / "lock.txt", "consumer's\n");
  Session session(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("new\r\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'new'\n\r"));
  session.Type("zq");
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  EXPECT_EQ(ReadFile(dir / "data.txt"), "untaken\n");
  EXPECT_EQ(ReadFile(dir / "lock.txt"), "consumer's\n");
  EXPECT_EQ(BytesWaiting(session.Device().Master), 0u) << "keys read during the wait were forwarded";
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
  EXPECT_EQ(session.WaitForExit().Signal, SIGTERM);
  EXPECT_EQ(ReadFile(dir / "data.txt"), "untaken\n");
  EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
}

TEST(Delivery, DataFileThatCannotBeOpenedRaisesNoLock) {
  TempDir dir;
  Session session(dir / "missing/data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("one\ntwo\n");
  EXPECT_TRUE(
      session.Output().WaitFor("Rx: 'one'\n\rError opening file!\n\rRx: 'two'\n\rError opening file!\n\r"))
      << session.Output().Text();
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  EXPECT_FALSE(Exists(dir / "lock.txt"));
}

TEST(Delivery, LockFileThatCannotBeOpenedStillLeavesTheData) {
  TempDir dir;
  Session session(dir / "data.txt", dir / "missing/lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("one\n");
  EXPECT_TRUE(session.Output().WaitFor("Rx: 'one'\n\rError opening lock file!\n\r"))
      << session.Output().Text();
  EXPECT_EQ(ReadFile(dir / "data.txt"), "one\n");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Delivery, StopKeyFromTheDeviceDropsTheUnfinishedLine) {
  TempDir dir;
  Session session(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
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
    std::vector<std::string> Before, After;
    bool Stops;
  };
  for (const Case& c : {Case{{"--no-device-q"}, {}, false}, Case{{"--no-device-q", "--"}, {}, false},
                        Case{{"--"}, {}, true}, Case{{}, {"--no-device-q"}, false}, Case{{}, {}, true}}) {
    TempDir dir;
    std::vector<std::string> arguments = c.Before;
    for (const std::string& argument :
         {std::string("DEVICE"), std::string("115200"), dir / "data", dir / "lock"}) {
      arguments.push_back(argument);
    }
    arguments.insert(arguments.end(), c.After.begin(), c.After.end());
    SCOPED_TRACE(testing::PrintToString(arguments));
    Session session({arguments});
    Consumer consumer(dir / "data", dir / "lock");
    ASSERT_TRUE(session.WaitUntilRunning());
    session.Send(report + "\r\nnext\r\n");
    if (c.Stops) {
      EXPECT_EQ(session.WaitForExit().Code, 0);
      EXPECT_EQ(consumer.Lines(), std::vector<std::string>{});
      EXPECT_GT(BytesWaiting(session.Device().Slave), 0u) << "read on after the stop key";
      continue;
    }
    ASSERT_TRUE(consumer.WaitForLines(2)) << session.Output().Text();
    EXPECT_EQ(consumer.Lines(), (std::vector<std::string>{report, "next"}));
    session.Type("q");
    EXPECT_EQ(session.WaitForExit().Code, 0);
    EXPECT_EQ(ReadCount(session.Device().Master, 1), "q") << "the typed stop key goes to the device";
  }
}

TEST(Delivery, FullLineThenStopKeyDeliversTheLineAndStops) {
  TempDir dir;
  Session session(dir / "data.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  const std::string full(512, 'F');
  session.Send(full + "q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  EXPECT_EQ(ReadFile(dir / "data.txt"), full + "\n");
  EXPECT_EQ(ReadFile(dir / "lock.txt"), LockContent);
}

TEST(Delivery, PathOfExactly512BytesIsUsedWhole) {
  TempDir dir;
  const std::string plain = dir / "data.txt";
  const std::string data = dir.Path().string() + std::string(512 - plain.size(), '/') + "/data.txt";
  ASSERT_EQ(data.size(), 512u);
  Session session(data, dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("x\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock.txt"); }));
  EXPECT_EQ(ReadFile(dir / "data.txt"), "x\n");
  EXPECT_TRUE(session.Output().WaitFor("RxDataFile=" + data + "\r\n"));
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
