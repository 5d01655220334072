// SPDX-License-Identifier: MIT
// The demo run as a new user runs it, and rxhandoff run headless as the
// service template runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>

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

// The example takes a line only when it can read it from a regular file:
// a FIFO does not hold it up, a link is not read through, and the lock of a
// line not taken stays. Paths that start with '-' are paths.
TEST(ShellConsumer, TakesOnlyALineItCouldRead) {
  TempDir dir, elsewhere;
  WriteFile(elsewhere / "secret", "secret\n");
  struct Case {
    std::string Name;
    std::function<void(const std::string& data)> Make;
    bool Taken;
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const std::string& data) { WriteFile(data, "T=1\n"); }, true},
      {"a FIFO", [](const std::string& data) { ASSERT_EQ(mkfifo(data.c_str(), 0600), 0); }, false},
      {"a symlink to another file",
       [&](const std::string& data) { std::filesystem::create_symlink(elsewhere / "secret", data); }, false},
      {"missing", [](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(dir / "-data");
    c.Make(dir / "-data");
    WriteFile(dir / "-lock", "DataAvailable\n");
    Pipe out, err;
    Process consumer({"/bin/sh", "-c", "cd -- \"$0\" && exec /bin/sh \"$@\"", dir.Path(),
                      RXTEST_SOURCE_DIR "/examples/consumer.sh", "-data", "-lock"},
                     {-1, -1, out.Write, err.Write});
    out.CloseWrite();
    err.CloseWrite();
    if (c.Taken) {
      EXPECT_EQ(ReadCount(out.Read, 4), "T=1\n");
      EXPECT_TRUE(Eventually([&] { return !Exists(dir / "-lock"); }));
      continue;  // it waits for the next line until killed
    }
    const ExitStatus status = consumer.WaitForExit();
    EXPECT_TRUE(status.Exited);
    EXPECT_EQ(status.Code, 1);
    EXPECT_EQ(ReadUntil(out.Read, [](const std::string&) { return false; }), "");
    EXPECT_EQ(ReadUntil(err.Read, [](const std::string&) { return false; }),
              "consumer.sh: cannot take a line from -data\n");
    EXPECT_TRUE(Exists(dir / "-lock")) << "the lock of a line not taken stays";
  }
}

// The example consumer unit's command, as systemd would run it: "$$" taken
// as "$", the bin directory of the build, the hand-off directory of the test.
struct ConsumerUnit {
  std::string Shell, Script, Name, DefaultCommand;

  ConsumerUnit() {
    const std::string unit = ReadFile(RXTEST_SOURCE_DIR "/examples/rxtake-example@.service.in").value_or("");
    std::smatch found;
    if (!std::regex_search(unit, found,
                           std::regex("\nExecStart=(\\S+) -c '([^']*)' (\\S+) /run/rxhandoff/%i\n"))) {
      ADD_FAILURE() << "no ExecStart=SHELL -c '...' NAME /run/rxhandoff/%i in the consumer unit";
      return;
    }
    Shell = found[1];
    Script = std::regex_replace(found[2].str(), std::regex("@RXHANDOFF_BINDIR@"), RXTEST_BINARY_DIR);
    Script = std::regex_replace(Script, std::regex("\\$\\$"), "$");
    Name = found[3];
    if (std::regex_search(unit, found, std::regex("\nEnvironment=\"COMMAND=([^\"]*)\"\n"))) {
      DefaultCommand = found[1];
    }
  }

  // The shell and all it started, as the unit's control group; all stopped at the end.
  struct Run {
    std::unique_ptr<Process> Shell;
    ~Run() {
      kill(-Shell->Pid(), SIGKILL);  // a session of its own
      EXPECT_TRUE(Eventually([&] { return !SessionHasProcesses(Shell->Pid()); }));
    }
  };

  std::unique_ptr<Run> Start(const std::string& directory, const std::string& command, Pipe& out,
                             Pipe& err) const {
    auto run = std::make_unique<Run>();
    run->Shell = std::make_unique<Process>(std::vector<std::string>{Shell, "-c", Script, Name, directory},
                                           Process::Io{-1, -1, out.Write, err.Write},
                                           std::vector<std::string>{"COMMAND=" + command});
    out.CloseWrite();
    err.CloseWrite();
    return run;
  }
};

TEST(ConsumerService, RunsTheCommandOnEveryLineInOrder) {
  const ConsumerUnit unit;
  ASSERT_FALSE(unit.Script.empty());
  TempDir dir;
  const std::string run = dir / "run/port";
  struct Case {
    std::string Command;
    std::vector<std::string> Lines;
    std::string Out, Err;
  };
  // One that reads standard input, where the lines would be, and fails on one.
  WriteFile(dir / "command.sh",
            "if read -r x; then echo \"stole $x\"; fi\necho \"got $1\"\n[ \"$1\" != bad ]\n");
  const std::vector<Case> cases = {
      {unit.DefaultCommand, {"T=1", "-n *  two  spaces"}, "took: T=1\ntook: -n *  two  spaces\n", ""},
      {"echo *", {"T=2"}, "* T=2\n", ""},
      {"/bin/sh " + (dir / "command.sh"),
       {"one", "bad", "three"},
       "got one\ngot bad\ngot three\n",
       "rxtake-example: the command failed on: bad\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Command);
    std::filesystem::remove_all(dir / "run");
    Pipe out, err;
    auto consumer = unit.Start(run, c.Command, out, err);
    const std::string waiting = "rxtake: waiting for " + run + " to appear\n";
    EXPECT_EQ(ReadUntil(err.Read, [&](const std::string& text) { return text == waiting; }), waiting)
        << "started before its producer";
    std::filesystem::create_directories(run);
    Session producer(run + "/rxdata.txt", run + "/lock.txt");
    ASSERT_TRUE(producer.WaitUntilRunning());
    std::string sent;
    for (const std::string& line : c.Lines) {
      sent += line + "\r\n";
    }
    producer.Send(sent);
    EXPECT_EQ(ReadCount(out.Read, c.Out.size()), c.Out);
    EXPECT_TRUE(Eventually([&] { return !Exists(run + "/lock.txt"); }));
    producer.Type("q");
    EXPECT_EQ(producer.WaitForExit().Code, 0);
    // Ended before its error output is read, so that all of it is
    // compared, not only as much as was expected.
    consumer.reset();
    EXPECT_EQ(ReadUntil(err.Read, [](const std::string&) { return false; }), c.Err);
  }
}

// A line from the device is never run as a command.
TEST(ConsumerService, RefusesAnEmptyCommand) {
  const ConsumerUnit unit;
  ASSERT_FALSE(unit.Script.empty());
  TempDir dir;
  WriteFile(dir / "rxdata.txt", "touch " + (dir / "ran") + "\n");
  WriteFile(dir / "lock.txt", "DataAvailable\n");
  Pipe out, err;
  const auto consumer = unit.Start(dir.Path().string(), "", out, err);
  const ExitStatus status = consumer->Shell->WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 1);
  EXPECT_EQ(ReadUntil(err.Read, [](const std::string&) { return false; }),
            "rxtake-example: COMMAND is empty\n");
  EXPECT_FALSE(Exists(dir / "ran"));
  EXPECT_TRUE(Exists(dir / "lock.txt")) << "the line is left for a consumer that can take it";
}

// The end of rxtake is a failure, for Restart=on-failure to act on.
TEST(ConsumerService, EndsWithStatusOneWhenRxtakeFails) {
  const ConsumerUnit unit;
  ASSERT_FALSE(unit.Script.empty());
  TempDir dir;
  Pipe held_out, held_err;
  const auto first = unit.Start(dir.Path().string(), unit.DefaultCommand, held_out, held_err);
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock.txt.rxtake"); }));
  Pipe out, err;
  const auto second = unit.Start(dir.Path().string(), unit.DefaultCommand, out, err);
  const ExitStatus status = second->Shell->WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 1);
  EXPECT_TRUE(ReadUntil(err.Read, [](const std::string&) {
                return false;
              }).starts_with("rxtake: another consumer holds " + (dir / "lock.txt.rxtake")));
}

// The service unit's command line with the values it has when no settings
// file is there, as systemd fills it in: the program takes it, and a 'q' in
// the data does not end it.
TEST(ServiceUnit, ItsCommandLineRunsTheProgramWithTheDefaults) {
  const std::string unit = ReadFile(RXTEST_SOURCE_DIR "/examples/rxhandoff@.service.in").value_or("");
  std::smatch found;
  ASSERT_TRUE(
      std::regex_search(unit, found, std::regex("\nExecStart=@RXHANDOFF_BINDIR@/rxhandoff ([^\n]*)\n")));
  const std::string command = found[1];
  ASSERT_TRUE(std::regex_search(unit, found, std::regex("\nEnvironment=DEVICE=/dev/%i SPEED=([0-9]+)\n")));
  const std::string speed = found[1];
  TempDir dir;
  std::vector<std::string> arguments;
  std::istringstream words(command);
  for (std::string word; words >> word;) {
    word = std::regex_replace(word, std::regex("^/run/rxhandoff/%i/"), dir.Path().string() + "/");
    arguments.push_back(word == "${DEVICE}" ? "DEVICE" : word == "${SPEED}" ? speed : word);
  }
  Session session({arguments, "rxhandoff", true});
  Consumer consumer(dir / "rxdata.txt", dir / "lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  const std::string report = "!AIVDM,1,1,,A,13eII>P1BNPfM`PNkjR47SB01qfk,0*2B";
  session.Send(report + "\r\nT=2\r\n");
  ASSERT_TRUE(consumer.WaitForLines(2));
  EXPECT_EQ(consumer.Lines(), (std::vector<std::string>{report, "T=2"}));
  EXPECT_EQ(session.Output().Text().find("Unknown speed"), std::string::npos) << session.Output().Text();
  ASSERT_EQ(kill(session.Pid(), SIGTERM), 0);
  EXPECT_EQ(session.WaitForExit().Signal, SIGTERM) << "ended before the stop";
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
