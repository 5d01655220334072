// rxtake against the real rxhandoff: lines come out in order, each once, and
// the lock goes only after the line has been written out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.hpp"

namespace rxtest {
namespace {

// rxtake with its output and errors on pipes, standard input from /dev/null.
struct Take {
  Pipe Out, Err;
  std::unique_ptr<Process> Program;

  explicit Take(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{BinaryPath("rxtake")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Program = std::make_unique<Process>(argv, Process::Io{-1, -1, Out.Write, Err.Write});
    Out.CloseWrite();
    Err.CloseWrite();
  }
};

TEST(Rxtake, FollowsLinesInOrderEachOnce) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  Take take({"--follow", dir / "data", dir / "lock"});
  std::string sent, expected;
  for (int i = 0; i < 300; ++i) {
    sent += "line " + std::to_string(i) + "\r\n";
    expected += "line " + std::to_string(i) + "\n";
  }
  session.Send(sent);
  EXPECT_EQ(ReadCount(take.Out.Read, expected.size()), expected);
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Rxtake, RemovesTheLockOnlyAfterTheLineIsOut) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("first\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));

  // A full pipe stands for a reader that is slow to take the line.
  Pipe out;
  fcntl(out.Write, F_SETFL, O_NONBLOCK);
  const std::string filler(1 << 20, '.');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(out.Write, filler.data(), filler.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  fcntl(out.Write, F_SETFL, 0);
  Process take({BinaryPath("rxtake"), dir / "data", dir / "lock"}, {-1, -1, out.Write, 2});
  out.CloseWrite();

  ASSERT_TRUE(Eventually([&] { return CurrentSyscall(take.Pid()) == SYS_write; }));
  EXPECT_TRUE(Exists(dir / "lock")) << "lock removed before the line was written out";
  const std::string got = ReadCount(out.Read, filled + 6);
  EXPECT_EQ(got.substr(filled), "first\n");
  EXPECT_EQ(take.WaitForExit().Code, 0);
  EXPECT_FALSE(Exists(dir / "lock"));
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Rxtake, StoppedBeforeTheLineIsOutLeavesItForTheNextTake) {
  TempDir dir;
  WriteFile(dir / "data", "kept\n");
  WriteFile(dir / "lock", "DataAvailable\n");
  {
    Pipe gone;  // a reader that went away: writing the line fails
    gone.CloseRead();
    Process broken({BinaryPath("rxtake"), dir / "data", dir / "lock"}, {-1, -1, gone.Write, 2});
    const ExitStatus status = broken.WaitForExit();
    EXPECT_TRUE(status.Signal == SIGPIPE || status.Code == 1);
  }
  EXPECT_TRUE(Exists(dir / "lock"));
  Take again({dir / "data", dir / "lock"});
  EXPECT_EQ(ReadCount(again.Out.Read, 5), "kept\n");
  EXPECT_EQ(again.Program->WaitForExit().Code, 0);
}

TEST(Rxtake, TimeoutEndsWithItsOwnStatus) {
  TempDir dir;
  const auto started = Clock::now();
  Take take({"--timeout", "0.3", dir / "data", dir / "lock"});
  const ExitStatus status = take.Program->WaitForExit();
  EXPECT_EQ(status.Code, 3);
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(ReadCount(take.Out.Read, 1, 100ms), "");
}

TEST(Rxtake, BadPathsAndOptionsGetOneLineErrors) {
  TempDir dir;
  WriteFile(dir / "lock", "DataAvailable\n");
  struct Case {
    std::vector<std::string> Arguments;
    int Code;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {{dir / "data", dir / "missing/lock"},
       1,
       "rxtake: cannot watch " + (dir / "missing") + ": No such file or directory\n"},
      {{dir / "data", dir / "lock"},
       1,
       "rxtake: cannot read " + (dir / "data") + ": No such file or directory\n"},
      {{"--timeout", "soon", "a", "b"}, 2, "rxtake: bad value 'soon' for --timeout\n"},
      {{"--fast", "a", "b"}, 2, "rxtake: unknown option '--fast'\n"},
      {{"a"}, 2, "rxtake: needs DATAFILE and LOCKFILE\n"},
  };
  for (const Case& c : cases) {
    Take take(c.Arguments);
    EXPECT_EQ(take.Program->WaitForExit().Code, c.Code);
    const std::string errors = ReadUntil(
        take.Err.Read, [](const std::string&) { return false; }, 2s);
    EXPECT_EQ(errors.substr(0, errors.find('\n') + 1), c.Message);
  }
  EXPECT_TRUE(Exists(dir / "lock")) << "a failed take must leave the lock";
}

}  // namespace
}  // namespace rxtest
