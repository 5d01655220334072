// SPDX-License-Identifier: MIT
// The demo run as a new user runs it, and rxhandoff run headless as the
// service template runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <regex>
#include <sstream>

#include "harness.hpp"

namespace rxtest {
namespace {

TEST(Demo, RunsEndToEndAndCleansUpAfterItself) {
  Pty console;
  const termios before = Attributes(console.Master);
  // Points the demo at the build the tests were made from, so it need not configure and compile
  // one of its own first.
  Process demo({"/bin/sh", RXTEST_SOURCE_DIR "/examples/demo.sh"}, {console.Slave},
               {"RXHANDOFF_BUILD=" RXTEST_BINARY_DIR});
  Drain screen(console.Master);
  ASSERT_TRUE(screen.WaitFor("consumer took: T=", 60s)) << screen.Text();
  // Kept in a named string because the match results point into it; the folder captured in work[1]
  // is still needed at the end, to check that it was removed.
  const std::string opening = screen.Text();
  std::smatch work;
  ASSERT_TRUE(std::regex_search(opening, work, std::regex("RxDataFile=(.*)/rxdata.txt")));
  EXPECT_TRUE(std::regex_search(opening, std::regex("Rx: 'T=[0-9.]+ H=[0-9.]+'\n\r")));

  // CR is what the Enter key sends. The answer "reply hello" can only appear if the typed line
  // reached the device side and came back as received data, and the consumer then has to take it
  // as well.
  WriteAll(console.Master, "hello\r");
  EXPECT_TRUE(screen.WaitFor("Rx: 'reply hello'\n\r")) << screen.Text();
  EXPECT_TRUE(screen.WaitFor("consumer took: reply hello")) << screen.Text();

  WriteAll(console.Master, "q");
  const ExitStatus status = demo.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  // Polled, since processes started by the demo may take a moment longer to end than the shell
  // whose exit was just awaited.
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
    // The test gives up its own write end, so that the consumer's side alone keeps the pipe open
    // and a consumer that dies shows as end of file.
    out.CloseWrite();
    session.Send("T=1\nT=2\r\nT=3\r");
    // Three lines of 4 bytes make 12. They were sent with LF, CR LF and CR alone, and all come out
    // with a plain LF.
    EXPECT_EQ(ReadCount(out.Read, 12), "T=1\nT=2\nT=3\n");
  }
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

// The example takes a line only when it can read it from a regular file:
// a FIFO does not hold it up, a link is not read through, and the lock of a
// line not taken stays. Paths that start with '-' are paths.
TEST(ShellConsumer, TakesOnlyALineItCouldRead) {
  TempDir dir;
  TempDir elsewhere;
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
    Pipe out;
    Pipe err;
    Process consumer({"/bin/sh", "-c", R"(cd -- "$0" && exec /bin/sh "$@")", dir.Path(),
                      std::string(RXTEST_SOURCE_DIR) + "/examples/consumer.sh", "-data", "-lock"},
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

// What one character of a unit's word stands for, and how many characters
// it takes: a backslash keeps the next character (but within single
// quotes), "$$" is a "$", "%%" a "%", and %i the instance.
struct Piece {
  std::string Text;
  std::size_t Taken;
};

Piece PieceAt(const std::string& text, std::size_t at, char quote, const std::string& instance) {
  const char c = text[at];
  const bool more = at + 1 < text.size();
  if (c == '\\' && quote != '\'' && more) {
    return {text.substr(at + 1, 1), 2};
  }
  if ((c == '$' || c == '%') && more && text[at + 1] == c) {
    return {std::string(1, c), 2};
  }
  if (c == '%' && more && text[at + 1] == 'i') {
    return {instance, 2};
  }
  return {std::string(1, c), 1};
}

// A unit file's words as systemd splits them: at blanks, quotes kept
// together and taken off.
std::vector<std::string> SystemdWords(const std::string& text, const std::string& instance = "port") {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (quote != 0 && c == quote) {
      quote = 0;
      ++at;
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      in_word = true;
      ++at;
    } else if (quote == 0 && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      ++at;
    } else {
      const Piece piece = PieceAt(text, at, quote, instance);
      word += piece.Text;
      in_word = true;
      at += piece.Taken;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The value of KEY= on a line of its own in the unit, or "".
std::string UnitValue(const std::string& unit, const std::string& key) {
  std::smatch found;
  return std::regex_search(unit, found, std::regex("\n" + key + "=([^\n]*)\n")) ? found[1].str() : "";
}

std::string ReadUnit(const std::string& name) {
  return ReadFile(std::string(RXTEST_SOURCE_DIR "/examples/") + name + ".service.in").value_or("");
}

// The example consumer unit's rxtake, as systemd would run it on the
// hand-off directory of the test, with the rxtake of the build and the
// unit's default COMMAND (its Environment= line, split as systemd does).
struct ConsumerUnit {
  std::vector<std::string> Argv;  // up to "--"; COMMAND's words follow
  std::vector<std::string> DefaultCommand;

  explicit ConsumerUnit(const std::string& directory) {
    const std::string unit = ReadUnit("rxtake-example@");
    std::smatch found;
    if (!std::regex_search(unit, found,
                           std::regex("\nExecStart=@RXHANDOFF_BINDIR@/rxtake ([^\n]*) -- \\$COMMAND\n"))) {
      ADD_FAILURE() << "no ExecStart=@RXHANDOFF_BINDIR@/rxtake ... -- $COMMAND in the consumer unit";
      return;
    }
    Argv = {RXTEST_BINARY_DIR "/rxtake"};
    const std::vector<std::string> words = SystemdWords(found[1]);
    std::ranges::transform(words, std::back_inserter(Argv), [&](const std::string& word) {
      return std::regex_replace(word, std::regex("^/run/rxhandoff/port"), directory);
    });
    Argv.emplace_back("--");
    const std::vector<std::string> assignment = SystemdWords(UnitValue(unit, "Environment"));
    if (assignment.size() == 1 && assignment[0].starts_with("COMMAND=")) {
      DefaultCommand = SystemdWords(assignment[0].substr(8));
    }
  }

  // rxtake as the unit's control group: stopped at the end.
  struct Run {
    std::unique_ptr<Process> Rxtake;
    ~Run() {
      kill(-Rxtake->Pid(), SIGKILL);  // a session of its own
      EXPECT_TRUE(Eventually([&] { return !SessionHasProcesses(Rxtake->Pid()); }));
    }
  };

  std::unique_ptr<Run> Start(const std::vector<std::string>& command, Pipe& out, Pipe& err) const {
    std::vector<std::string> argv = Argv;
    argv.insert(argv.end(), command.begin(), command.end());
    auto run = std::make_unique<Run>();
    run->Rxtake = std::make_unique<Process>(argv, Process::Io{-1, -1, out.Write, err.Write});
    out.CloseWrite();
    err.CloseWrite();
    return run;
  }
};

// Every line once, in order, to COMMAND's standard input; a COMMAND that
// fails ends the service with its line kept, for the restart.
TEST(ConsumerService, RunsTheCommandOnEveryLineInOrder) {
  TempDir dir;
  const std::string run = dir / "run/port";
  const ConsumerUnit unit(run);
  ASSERT_FALSE(unit.Argv.empty());
  ASSERT_FALSE(unit.DefaultCommand.empty());
  // One that shows what reached it, on its input and as arguments, and fails on one line.
  WriteFile(dir / "command.sh", R"(IFS= read -r x; printf 'got %s (%s)\n' "$x" "$*"; [ "$x" != bad ])"
                                "\n");
  struct Case {
    std::vector<std::string> Command;
    std::vector<std::string> Lines;
    std::string Out;
    int Status;       // -1: still running, every line taken
    std::string Err;  // after the wait for the directory
  };
  const std::vector<Case> cases = {
      {unit.DefaultCommand,
       {"T=1", "-n *  two  spaces", R"(a\tb\\c)"},
       "took: T=1\ntook: -n *  two  spaces\ntook: a\\tb\\\\c\n",
       -1,
       ""},
      {{"echo", "*"}, {"T=2"}, "*\n", -1, ""},
      {{"/bin/sh", dir / "command.sh", "x"},
       {"one", "bad", "three"},
       "got one (x)\ngot bad (x)\n",
       4,
       "rxtake: COMMAND '/bin/sh' ended with exit status 1; its line is kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Command[0]);
    std::filesystem::remove_all(dir / "run");
    Pipe out;
    Pipe err;
    auto consumer = unit.Start(c.Command, out, err);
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
    if (c.Status < 0) {
      EXPECT_TRUE(Eventually([&] { return !Exists(run + "/lock.txt"); }));
    } else {
      const ExitStatus status = consumer->Rxtake->WaitForExit();
      EXPECT_TRUE(status.Exited);
      EXPECT_EQ(status.Code, c.Status);
      EXPECT_TRUE(Exists(run + "/lock.txt")) << "the line of a command that failed stays";
    }
    producer.Type("q");
    EXPECT_EQ(producer.WaitForExit().Code, 0);
    // Ended before its error output is read, so that all of it is
    // compared, not only as much as was expected.
    consumer.reset();
    EXPECT_EQ(ReadUntil(err.Read, [](const std::string&) { return false; }), c.Err);
  }
}

// The end of rxtake is the end of the service, with a failing status for
// Restart=on-failure to act on.
TEST(ConsumerService, EndsWithStatusOneWhenRxtakeFails) {
  TempDir dir;
  const ConsumerUnit unit(dir.Path().string());
  ASSERT_FALSE(unit.Argv.empty());
  Pipe held_out;
  Pipe held_err;
  const auto first = unit.Start(unit.DefaultCommand, held_out, held_err);
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock.txt.rxtake"); }));
  Pipe out;
  Pipe err;
  const auto second = unit.Start(unit.DefaultCommand, out, err);
  const ExitStatus status = second->Rxtake->WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 1);
  EXPECT_TRUE(ReadUntil(err.Read, [](const std::string&) {
                return false;
              }).starts_with("rxtake: another consumer holds " + (dir / "lock.txt.rxtake")));
}

// Each unit refuses, before its program starts, the empty setting that would
// leave it waiting for ever (a device never there) or with nothing to run;
// systemd gives the refusal as the unit's last line.
TEST(Units, RefuseAnEmptySetting) {
  struct Case {
    std::string Unit, Variable, Refusal;
  };
  const std::vector<Case> cases = {
      {"rxhandoff@", "DEVICE", "DEVICE= is empty in /etc/rxhandoff/port.conf\n"},
      {"rxtake-example@", "COMMAND", "COMMAND= is empty in /etc/rxhandoff/port.conf\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Unit);
    const std::string unit = ReadUnit(c.Unit);
    std::vector<std::string> check;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ExecStartPre=/bin/sh ") && line.find(c.Variable) != std::string::npos) {
        check = SystemdWords(line.substr(13));
      }
    }
    ASSERT_EQ(check.size(), 3U) << "no ExecStartPre=/bin/sh -c '...' on " << c.Variable;
    for (const std::string& value : {std::string(), std::string("/dev/ttyUSB0")}) {
      Pipe err;
      Process shell(check, Process::Io{-1, -1, err.Write, err.Write}, {c.Variable + "=" + value});
      err.CloseWrite();
      const ExitStatus status = shell.WaitForExit();
      EXPECT_TRUE(status.Exited);
      EXPECT_EQ(status.Code, value.empty() ? 1 : 0) << c.Variable << "=" << value;
      EXPECT_EQ(ReadUntil(err.Read, [](const std::string&) { return false; }),
                value.empty() ? c.Refusal : "");
    }
  }
}

// The service unit's command line with the values it has when no settings
// file is there, as systemd fills it in: the program takes it, and a 'q' in
// the data does not end it.
TEST(ServiceUnit, ItsCommandLineRunsTheProgramWithTheDefaults) {
  const std::string unit = ReadUnit("rxhandoff@");
  std::smatch found;
  ASSERT_TRUE(
      std::regex_search(unit, found, std::regex("\nExecStart=@RXHANDOFF_BINDIR@/rxhandoff ([^\n]*)\n")));
  const std::string command = found[1];
  ASSERT_TRUE(std::regex_search(unit, found, std::regex("\nEnvironment=DEVICE=/dev/%i SPEED=([0-9]+)\n")));
  const std::string speed = found[1];
  TempDir dir;
  std::vector<std::string> arguments;
  for (std::string word : SystemdWords(command, "%i")) {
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
  // With a terminal the echo ends in LF CR; without one the CR is left out.
  EXPECT_TRUE(session.Output().WaitFor("Rx: 'T=21.5'\nRx: 'T=21.6'\n"))
      << "the journal gets the echo, LF alone";
  ASSERT_EQ(kill(session.Pid(), SIGTERM), 0);
  EXPECT_EQ(session.WaitForExit().Signal, SIGTERM);
}

}  // namespace
}  // namespace rxtest
