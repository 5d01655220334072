// The demo run as a new user runs it, and rxhandoff run headless as the
// service template runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "harness.hpp"

namespace rxtest {
namespace {

TEST(Demo, RunsEndToEndAndCleansUpAfterItself) {
  Pty console;
  const termios before = Attributes(console.Master);
  Process demo({"/bin/sh", RXTEST_SOURCE_DIR "/examples/demo.sh"}, {console.Slave},
               {"RXHANDOFF_BUILD=" RXTEST_BINARY_DIR});
  Drain screen(console.Master);
  ASSERT_TRUE(screen.WaitFor("consumer took: T=", 60s)) << screen.Text();
  const std::string opening = screen.Text();
  std::smatch work;
  ASSERT_TRUE(std::regex_search(opening, work, std::regex("RxDataFile=(.*)/rxdata.txt")));
  EXPECT_TRUE(std::regex_search(opening, std::regex("Rx: 'T=[0-9.]+ H=[0-9.]+'\n\r")));

  WriteAll(console.Master, "hello\r");
  EXPECT_TRUE(screen.WaitFor("Rx: 'reply hello'\n\r")) << screen.Text();
  EXPECT_TRUE(screen.WaitFor("consumer took: reply hello")) << screen.Text();

  WriteAll(console.Master, "q");
  const ExitStatus status = demo.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  EXPECT_TRUE(Eventually([&] { return !SessionHasProcesses(demo.Pid()); }))
      << "the demo left processes running";
  EXPECT_FALSE(std::filesystem::exists(work[1].str())) << "the demo left its files";
  EXPECT_TRUE(SameAttributes(Attributes(console.Master), before));
}

TEST(ShellConsumer, TakesLinesFromTheRealProgram) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  Pipe out;
  {
    Process consumer({"/bin/sh", RXTEST_SOURCE_DIR "/examples/consumer.sh", dir / "data", dir / "lock"},
                     {-1, -1, out.Write, 2});
    out.CloseWrite();
    session.Send("T=1\nT=2\r\nT=3\r");
    EXPECT_EQ(ReadCount(out.Read, 12), "T=1\nT=2\nT=3\n");
  }
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Headless, RunsWithoutATerminalAndStopsCleanlyOnSigterm) {
  TempDir dir;
  Session session({{"DEVICE", "9600", dir / "data", dir / "lock"}, "rxhandoff", true});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("T=21.5\r\nT=21.6\r\n");
  ASSERT_TRUE(consumer.WaitForLines(2));
  EXPECT_EQ(consumer.Lines(), (std::vector<std::string>{"T=21.5", "T=21.6"}));
  EXPECT_TRUE(session.Output().WaitFor("Rx: 'T=21.5'\nRx: 'T=21.6'\n"))
      << "the journal gets the echo, LF alone";
  ASSERT_EQ(kill(session.Pid(), SIGTERM), 0);
  EXPECT_EQ(session.WaitForExit().Signal, SIGTERM);
}

}  // namespace
}  // namespace rxtest
