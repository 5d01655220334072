// SPDX-License-Identifier: MIT
// rxtake running a COMMAND per line: the lock goes only once COMMAND has
// exited 0, so a COMMAND that fails, cannot run or is killed, and a stop
// while it runs, leave the line for the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "rxtake_run.hpp"

namespace rxtest {
namespace {

// The lines of a file, in order.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(path).value_or(""));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}

// True while `signal_number` waits for the process, held by its mask.
bool Pending(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0;
    }
  }
  return false;
}

// The signals 1 to 31 in a set of /proc/PID/status ("SigIgn:" and the
// like) within `text`; those above are the C library's own.
unsigned long long StandardSignals(const std::string& text, std::string_view field) {
  const std::size_t at = text.find(field);
  return at == std::string::npos ? ~0ULL
                                 : std::stoull(text.substr(at + field.size()), nullptr, 16) & 0x7fffffffULL;
}

// The name of the one COMMAND that rxtake runs, with its LF; empty when
// none runs.
std::string CommandName(pid_t rxtake) {
  const std::string children =
      ReadFile("/proc/" + std::to_string(rxtake) + "/task/" + std::to_string(rxtake) + "/children")
          .value_or("");
  if (children.empty()) {
    return {};
  }
  return ReadFile("/proc/" + std::to_string(std::stol(children)) + "/comm").value_or("");
}

// The COMMAND of the cases: writes its standard input to GOT and the
// descriptors it was started with to GOT.start; fails unless the lock is
// still there while it runs; then `tail`.
std::vector<std::string> Recording(const TempDir& dir, const std::string& tail) {
  return {"--",        "sh",
          "-c",        R"(cat >"$0"; ls -l /proc/$$/fd >"$0.start"; [ -e "$1" ] || exit 99; )" + tail,
          dir / "got", dir / "lock"};
}

TEST(RxtakeCommand, RemovesTheLockOnlyWhenCommandExitsZero) {
  TempDir dir;
  WriteFile(dir / "plain", "not a program\n");
  const std::string kept = "; its line is kept\n";
  struct Case {
    std::string Name;
    std::vector<std::string> Options, Command;
    int Code;
    std::string Err;
  };
  const std::vector<Case> cases = {
      {"exits 0", {}, Recording(dir, "exit 0"), 0, ""},
      {"exits 0, following", {"--follow", "--timeout", "0.2"}, Recording(dir, "exit 0"), 3, ""},
      {"exits 3", {}, Recording(dir, "exit 3"), 4, "rxtake: COMMAND 'sh' ended with exit status 3" + kept},
      {"exits 3, following",
       {"--follow"},
       Recording(dir, "exit 3"),
       4,
       "rxtake: COMMAND 'sh' ended with exit status 3" + kept},
      {"killed",
       {},
       Recording(dir, "kill -KILL $$"),
       4,
       "rxtake: COMMAND 'sh' was killed by signal 9 (Killed)" + kept},
      {"missing",
       {},
       {"--", dir / "nosuch"},
       4,
       "rxtake: COMMAND '" + (dir / "nosuch") + "' cannot be run: No such file or directory" + kept},
      {"not a program",
       {},
       {"--", dir / "plain"},
       4,
       "rxtake: COMMAND '" + (dir / "plain") + "' cannot be run: Permission denied" + kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HandOff(dir, "T=1\n");
    std::filesystem::remove(dir / "got");
    std::vector<std::string> arguments = c.Options;
    arguments.insert(arguments.end(), {dir / "data", dir / "lock"});
    arguments.insert(arguments.end(), c.Command.begin(), c.Command.end());
    Take take(arguments);
    const ExitStatus status = take.Program->WaitForExit();
    EXPECT_TRUE(status.Exited) << "killed by signal " << status.Signal;
    EXPECT_EQ(status.Code, c.Code);
    EXPECT_EQ(take.Errors(), c.Err);
    EXPECT_EQ(ToTheEnd(take.Out.Read), "");
    EXPECT_EQ(Exists(dir / "lock"), c.Code == 4) << "the lock goes with a line taken, and only then";
    if (c.Command.front() != "--" || c.Command[1] != "sh") {
      continue;
    }
    EXPECT_EQ(ReadFile(dir / "got"), "T=1\n") << "the line on COMMAND's standard input";
    const std::string start = ReadFile(dir / "got.start").value_or("");
    for (const std::string& held : {dir / "lock.rxtake", dir / "data", std::string("inotify")}) {
      EXPECT_EQ(start.find(held), std::string::npos) << "COMMAND holds rxtake's " << held << ":\n" << start;
    }
  }
}

// rxtake holds its stops while COMMAND runs and ignores SIGPIPE for
// itself; COMMAND gets neither. Seen by a COMMAND that is no shell: a shell
// sets its signal mask its own way.
TEST(RxtakeCommand, CommandStartsWithTheSignalsRxtakeGot) {
  TempDir dir;
  HandOff(dir, "T=1\n");
  Take take({dir / "data", dir / "lock", "--", "grep", "^Sig[BI]", "/proc/self/status"});
  EXPECT_EQ(take.Program->WaitForExit().Code, 0);
  const std::string status = ToTheEnd(take.Out.Read);
  const std::string own = ReadFile("/proc/self/status").value_or("");
  EXPECT_EQ(StandardSignals(status, "SigBlk:"), 0U) << status;
  EXPECT_EQ(StandardSignals(status, "SigIgn:"), StandardSignals(own, "SigIgn:")) << status;
}

// A stop reaches the whole group under a service manager, and at a
// terminal with Ctrl-C; `kill` may reach rxtake alone, which then lets
// COMMAND finish its line.
TEST(RxtakeCommand, AStopWhileCommandRunsRemovesNoLockOfACommandThatFailed) {
  for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
    (void)std::signal(stop, SIG_DFL);  // as a service manager or a terminal starts a program: not ignored
  }
  TempDir dir;
  struct Case {
    std::string Name;
    bool WholeGroup;
    int Signal;
    std::string Tail;
    bool LockKept;
  };
  // Signalled to the group once COMMAND is sleep itself: a shell in between
  // would hold a SIGINT until its next command.
  const std::vector<Case> cases = {
      {"SIGTERM to the group", true, SIGTERM, "exec sleep 30", true},
      {"SIGINT to the group", true, SIGINT, "exec sleep 30", true},
      {"SIGHUP to the group", true, SIGHUP, "exec sleep 30", true},
      {"SIGTERM to rxtake alone, COMMAND exits 0", false, SIGTERM, "exit 0", false},
      {"SIGTERM to rxtake alone, COMMAND exits 1", false, SIGTERM, "exit 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HandOff(dir, "T=1\n");
    std::filesystem::remove(dir / "go");
    std::filesystem::remove(dir / "got");
    const std::string wait = c.WholeGroup ? "" : "while [ ! -e \"$1/go\" ]; do sleep 0.01; done; ";
    Take take({"--follow", dir / "data", dir / "lock", "--", "sh", "-c", "cat >>\"$0\"; " + wait + c.Tail,
               dir / "got", dir.Path()});
    const pid_t pid = take.Program->Pid();
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir / "got") == "T=1\n"; }));
    if (c.WholeGroup) {
      ASSERT_TRUE(Eventually([&] { return CommandName(pid) == "sleep\n"; }));
      ASSERT_EQ(kill(-pid, c.Signal), 0);
    } else {
      ASSERT_EQ(kill(pid, c.Signal), 0);
      EXPECT_TRUE(Eventually([&] { return Pending(pid, c.Signal); })) << "rxtake ended before COMMAND";
      WriteFile(dir / "go", "");
    }
    EXPECT_EQ(take.Program->WaitForExit().Signal, c.Signal) << "ends by the stop";
    EXPECT_EQ(take.Errors(), "");
    EXPECT_EQ(Exists(dir / "lock"), c.LockKept);
    if (c.LockKept) {
      Take again({dir / "data", dir / "lock", "--", "sh", "-c", "cat >>\"$0\"", dir / "got"});
      EXPECT_EQ(again.Program->WaitForExit().Code, 0);
      EXPECT_EQ(ReadFile(dir / "got"), "T=1\nT=1\n") << "run again at the next start";
      EXPECT_FALSE(Exists(dir / "lock"));
    }
  }
}

// Lines from the real program, a COMMAND slow enough that they queue up,
// and a stop and start of rxtake among them: every line is run to its end,
// in order, the one the stop cut short run again.
TEST(RxtakeCommand, ASlowCommandGetsEveryLineInOrderAcrossARestart) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  const std::vector<std::string> command = {
      "--follow", dir / "data", dir / "lock", "--", "sh", "-c", "sleep 0.02; cat >>\"$0\"", dir / "got"};
  constexpr int Count = 40;
  std::string sent;
  for (int i = 0; i < Count; ++i) {
    sent += "n=" + std::to_string(i) + "\r\n";
  }
  auto first = std::make_unique<Take>(command);
  session.Send(sent);
  ASSERT_TRUE(Eventually([&] { return Lines(dir / "got").size() >= 10; }));
  ASSERT_EQ(kill(-first->Program->Pid(), SIGTERM), 0);
  EXPECT_EQ(first->Program->WaitForExit().Signal, SIGTERM);
  first.reset();
  Take second(command);
  const std::string last = "n=" + std::to_string(Count - 1);
  ASSERT_TRUE(Eventually([&] {
    const auto lines = Lines(dir / "got");
    return !lines.empty() && lines.back() == last;
  })) << testing::PrintToString(Lines(dir / "got"));
  std::vector<std::string> lines = Lines(dir / "got");
  EXPECT_LE(lines.size(), static_cast<std::size_t>(Count + 1)) << testing::PrintToString(lines);
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::vector<std::string> expected;
  expected.reserve(Count);
  for (int i = 0; i < Count; ++i) {
    expected.push_back("n=" + std::to_string(i));
  }
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(Eventually([&] { return !Exists(dir / "lock"); }));
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
