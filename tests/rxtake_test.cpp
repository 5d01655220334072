// SPDX-License-Identifier: MIT
// rxtake against the real rxhandoff: lines come out in order, each once, and
// the lock goes only after the line has been written out; one consumer at a
// time; a runtime directory that is removed and made again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"

namespace rxtest {
namespace {

// Everything written to `fd` until its writers have closed it.
std::string ToTheEnd(int fd) {
  // The predicate accepts nothing, so what has arrived cannot end the read. The test's own copy of
  // the write end has to be closed first, or the pipe never comes to its end.
  return ReadUntil(fd, [](const std::string&) { return false; });
}

// rxtake with its output and errors on pipes, standard input from /dev/null;
// run in `directory` when one is given.
struct Take {
  // The pipes are declared before Program so that they are destroyed after it: the process goes
  // first, then the ends it wrote to.
  Pipe Out, Err;
  std::unique_ptr<Process> Program;

  explicit Take(const std::vector<std::string>& arguments, const std::string& directory = {}) {
    std::vector<std::string> argv{BinaryPath("rxtake")};
    if (!directory.empty()) {
      // The word after the script becomes `$0`, here the directory, and the rest becomes `"$@"`,
      // the command. `exec` puts rxtake in the shell's place, so the pid and the exit status seen
      // by the tests are its own. After a failed `cd`, nothing runs in the wrong directory.
      argv = {"/bin/sh", "-c", "cd -- \"$0\" && exec \"$@\"", directory, BinaryPath("rxtake")};
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Program = std::make_unique<Process>(argv, Process::Io{-1, -1, Out.Write, Err.Write});
    // The child has its own copies by now. If these stayed open, a read to the end would find a
    // writer left even after rxtake had exited.
    Out.CloseWrite();
    Err.CloseWrite();
  }

  // Waits for rxtake to close its errors, so it is for a program that has exited or is about to.
  // It gives only what has not been read from the pipe yet.
  std::string Errors() const { return ToTheEnd(Err.Read); }
};

// What the process has open: "N -> target", in order.
std::vector<std::string> OpenDescriptors(pid_t pid) {
  std::vector<std::string> open;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error) {
      continue;  // closed while the list was read
    }
    open.push_back(entry.path().filename().string() + " -> " + target.string());
  }
  // The directory order is not fixed, and callers compare whole lists. The order is that of text,
  // so "10" comes before "2", which does no harm to a comparison.
  std::sort(open.begin(), open.end());
  return open;
}

// True while the process watches the directory `inode` with inotify, as its
// descriptors' fdinfo shows.
bool Watches(pid_t pid, ino_t inode) {
  std::ostringstream wanted;
  // fdinfo gives the inode in hexadecimal. The spaces on both sides keep one number from matching
  // the start of a longer one: inode 26 is looked for as " ino:1a ", which is not found in "
  // ino:1a2 ".
  wanted << " ino:" << std::hex << inode << " ";
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    // A descriptor closed since the listing gives a stream that fails to open; the loop below then
    // reads no line and the search goes on.
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:") && line.find(wanted.str()) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Plays the producer without a session. The data is written first because the lock announces it:
// the other way round, a consumer could see the lock and find no line, or the one before.
void HandOff(const TempDir& dir, std::string_view line) {
  WriteFile(dir / "data", line);
  WriteFile(dir / "lock", "DataAvailable\n");
}

TEST(Rxtake, FollowsLinesInOrderEachOnce) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  Take take({"--follow", dir / "data", dir / "lock"});
  std::string sent, expected;
  // All 300 lines go out in one piece, ending in CR LF, and are expected with LF alone: 10 of 7
  // bytes, 90 of 8 and 200 of 9, so 2590 bytes. A line lost, repeated or out of place shifts the
  // text and breaks the comparison.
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
  // Without O_NONBLOCK the filling below would block for good once the pipe is full; with it, the
  // write fails and the loop ends.
  fcntl(out.Write, F_SETFL, O_NONBLOCK);
  const std::string filler(1 << 20, '.');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(out.Write, filler.data(), filler.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  // The flag belongs to the open file description, which the child shares. It is cleared before
  // rxtake starts, so that its write blocks on the full pipe instead of failing.
  fcntl(out.Write, F_SETFL, 0);
  Process take({BinaryPath("rxtake"), dir / "data", dir / "lock"}, {-1, -1, out.Write, 2});
  out.CloseWrite();

  // Only a process already inside write() proves anything here. Looked at earlier, the lock would
  // be there simply because rxtake had not got that far.
  ASSERT_TRUE(Eventually([&] { return CurrentSyscall(take.Pid()) == SYS_write; }));
  EXPECT_TRUE(Exists(dir / "lock")) << "lock removed before the line was written out";
  // The filler comes out first, then the 6 bytes of "first\n". With 65536 bytes of filler, 65542
  // are read and the line starts at offset 65536.
  const std::string got = ReadCount(out.Read, filled + 6);
  EXPECT_EQ(got.substr(filled), "first\n");
  EXPECT_EQ(take.WaitForExit().Code, 0);
  EXPECT_FALSE(Exists(dir / "lock"));
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Rxtake, OutputWhoseReaderWentEndsWithStatusOneAndLeavesTheLineWaiting) {
  TempDir dir;
  HandOff(dir, "kept\n");
  // Both modes run on the same handed-over line: the second pass finds a lock only because the
  // first left it in place.
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "--follow" : "one line");
    Pipe gone;
    // With no reader left, a write raises SIGPIPE, which by default kills the process. The check
    // of Exited below tells a proper exit with status 1 from such a death.
    gone.CloseRead();
    Pipe err;
    std::vector<std::string> argv{BinaryPath("rxtake"), dir / "data", dir / "lock"};
    if (follow) {
      argv.insert(argv.begin() + 1, "--follow");
    }
    Process broken(argv, {-1, -1, gone.Write, err.Write});
    err.CloseWrite();
    const ExitStatus status = broken.WaitForExit();
    EXPECT_TRUE(status.Exited) << "killed by signal " << status.Signal;
    EXPECT_EQ(status.Code, 1);
    EXPECT_EQ(ToTheEnd(err.Read), "rxtake: cannot write the line: Broken pipe\n");
    EXPECT_TRUE(Exists(dir / "lock"));
  }
  // The line must still be deliverable after two failed attempts, not merely have its lock file in
  // place.
  Take again({dir / "data", dir / "lock"});
  EXPECT_EQ(ReadCount(again.Out.Read, 5), "kept\n");
  EXPECT_EQ(again.Program->WaitForExit().Code, 0);
  EXPECT_FALSE(Exists(dir / "lock"));
}

// A line written to /dev/null in place of a closed output would be lost with
// its lock; closed input and errors are harmless.
TEST(Rxtake, ClosedStandardOutputEndsWithStatusOneAndLeavesTheLineWaiting) {
  TempDir dir;
  HandOff(dir, "kept\n");
  // One way of starting rxtake with a standard descriptor closed. Code also picks the branch in
  // the loop: 0 means the line is taken, anything else that it stays.
  struct Case {
    bool Follow;
    std::string Closed;
    int Code;
    std::string Out, Err;
  };
  const std::vector<Case> cases = {
      {false, ">&-", 1, "", "rxtake: standard output is closed\n"},
      {true, ">&-", 1, "", "rxtake: standard output is closed\n"},
      {true, "<&- >&-", 1, "", "rxtake: standard output is closed\n"},
      {false, "<&-", 0, "kept\n", ""},
      {false, "2>&-", 0, "kept\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Follow ? "--follow " : "") + c.Closed);
    Pipe out, err;
    // The redirection stands outside the quoted words, so the shell carries it out and rxtake
    // starts with that descriptor really closed. `$0` is the program and `"$@"` its arguments.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.Closed, BinaryPath("rxtake")};
    if (c.Follow) {
      argv.emplace_back("--follow");
    }
    argv.insert(argv.end(), {dir / "data", dir / "lock"});
    Process take(argv, {-1, -1, out.Write, err.Write});
    out.CloseWrite();
    err.CloseWrite();
    if (c.Code == 0) {
      EXPECT_EQ(ReadCount(out.Read, c.Out.size()), c.Out);
      EXPECT_EQ(take.WaitForExit().Code, 0);
      EXPECT_FALSE(Exists(dir / "lock"));
      // The line was taken with its lock, so it is handed over again to give the next case the
      // same start. The failing cases need no such step.
      HandOff(dir, "kept\n");
    } else {
      EXPECT_EQ(take.WaitForExit().Code, c.Code);
      EXPECT_TRUE(Exists(dir / "lock")) << "the line went with its lock";
    }
    // In the cases that succeed, the line has been read above, so anything left here would be
    // output beyond it. In the others, nothing may have come out at all.
    EXPECT_EQ(ToTheEnd(out.Read), "");
    EXPECT_EQ(ToTheEnd(err.Read), c.Err);
    EXPECT_EQ(ReadFile(dir / "data"), "kept\n");
  }
}

// Options stand before, between or after the paths, a value in the next
// argument or after '='.
TEST(Rxtake, TimeoutEndsWithItsOwnStatus) {
  TempDir dir;
  const std::vector<std::vector<std::string>> spellings = {
      {"--timeout", "0.3", dir / "data", dir / "lock"},
      {"--timeout=0.3", dir / "data", dir / "lock"},
      {dir / "data", "--timeout", "0.3", dir / "lock"},
      {dir / "data", dir / "lock", "-f", "--timeout=0.3"},
  };
  for (const auto& arguments : spellings) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    // Taken before the process starts, so starting up can only lengthen the measured time. There
    // is no upper limit, which keeps a slow machine from failing the test.
    const auto started = Clock::now();
    Take take(arguments);
    const ExitStatus status = take.Program->WaitForExit();
    // No lock is ever made here, so only the timeout can end the run. Its 3 is kept apart from 1
    // for a failure and 2 for a bad command line; the spelling with `-f` shows that following ends
    // the same way.
    EXPECT_EQ(status.Code, 3);
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_EQ(ReadCount(take.Out.Read, 1, 100ms), "");
    EXPECT_EQ(take.Errors(), "");
  }
}

TEST(Rxtake, ASecondConsumerIsRefusedWhileTheFirstRuns) {
  TempDir dir;
  // Held by pointer so that the first consumer can be ended in the middle of the test.
  auto first = std::make_unique<Take>(std::vector<std::string>{"--follow", dir / "data", dir / "lock"});
  const pid_t holder = first->Program->Pid();
  // Waiting for the lock means the consumer's flock is held.
  ASSERT_TRUE(Eventually([&] { return BlockedInPoll(holder); }));

  const std::vector<std::vector<std::string>> seconds = {
      {dir / "data", dir / "lock"},
      {"--follow", "--timeout", "5", dir / "data", dir / "lock"},
  };
  for (const auto& arguments : seconds) {
    SCOPED_TRACE(arguments.front());
    Take second(arguments);
    // No line is waiting, so a second consumer that was let in would sit waiting, or end with 3
    // after its 5 seconds. Status 1 shows that it was refused.
    EXPECT_EQ(second.Program->WaitForExit().Code, 1);
    EXPECT_EQ(second.Errors(), "rxtake: another consumer holds " + (dir / "lock.rxtake") + " (pid " +
                                   std::to_string(holder) + ")\n");
    EXPECT_EQ(ToTheEnd(second.Out.Read), "");
  }

  HandOff(dir, "to the first\n");
  EXPECT_EQ(ReadCount(first->Out.Read, 13), "to the first\n");
  // The first line must be wholly taken before its consumer is killed, or its lock would still be
  // there for the next hand-over.
  ASSERT_TRUE(Eventually([&] { return !Exists(dir / "lock"); }));

  first.reset();  // killed: the flock goes with it
  HandOff(dir, "to the next\n");
  Take next({dir / "data", dir / "lock"});
  EXPECT_EQ(ReadCount(next.Out.Read, 12), "to the next\n");
  EXPECT_EQ(next.Program->WaitForExit().Code, 0);
}

// As a service manager does with a runtime directory at every restart.
TEST(Rxtake, FollowTakesLinesAgainAfterItsDirectoryIsRemovedAndMadeAgain) {
  TempDir dir;
  const std::string run = dir / "run";
  std::filesystem::create_directory(run);
  // One process serves all the rounds; it is not started again when the directory is.
  Take take({"--follow", run + "/data", run + "/lock"});
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      Session session(run + "/data", run + "/lock");
      ASSERT_TRUE(session.WaitUntilRunning());
      const std::string line = "round " + std::to_string(round);
      session.Send(line + "\r\n");
      expected += line + "\n";
      EXPECT_EQ(ReadCount(take.Out.Read, line.size() + 1), line + "\n");
      session.Type("q");
      EXPECT_EQ(session.WaitForExit().Code, 0);
    }
    struct stat status {};
    // The inode has to be read before the removal: Watches looks for the old directory, and the
    // path will soon lead to a new one.
    ASSERT_EQ(stat(run.c_str(), &status), 0);
    std::filesystem::remove_all(run);
    // Only round 1 waits for the watch to go. Rounds 0 and 2 make the directory again at once, so
    // both the slow and the quick change are covered.
    if (round == 1) {
      // Seen gone before it comes back, rather than in one go.
      EXPECT_TRUE(Eventually([&] { return !Watches(take.Program->Pid(), status.st_ino); }));
    }
    std::filesystem::create_directory(run);
  }
  // A line handed over at once, before the consumer can have watched anew.
  WriteFile(run + "/data", "at once\n");
  WriteFile(run + "/lock", "DataAvailable\n");
  // The lock may have appeared before there was a watch to report it, so the consumer has to look
  // for a lock that is already there.
  EXPECT_EQ(ReadCount(take.Out.Read, 8), "at once\n");
  EXPECT_TRUE(Eventually([&] { return !Exists(run + "/lock"); }));
  EXPECT_TRUE(Exists(run + "/lock.rxtake")) << "the consumer's own lock is taken anew";
}

// As a consumer service started before its producer has made the directory.
TEST(Rxtake, FollowWaitsForADirectoryThatIsNotThereYet) {
  TempDir dir;
  // Two levels are missing, `run` and `run/port`, so the parent of the awaited directory is not
  // there either.
  const std::string run = dir / "run/port";
  {
    Take soon({"--follow", "--timeout", "0.3", run + "/data", run + "/lock"});
    EXPECT_EQ(soon.Program->WaitForExit().Code, 3) << "the timeout still holds";
    EXPECT_EQ(soon.Errors(), "rxtake: waiting for " + run + " to appear\n");
  }
  Take take({"--follow", run + "/data", run + "/lock"});
  const std::string waiting = "rxtake: waiting for " + run + " to appear\n";
  // The program keeps running, so its errors do not come to an end; the read stops once the text
  // is exactly the message. This also takes the message out of the pipe, which the last check
  // relies on.
  EXPECT_EQ(ReadUntil(take.Err.Read, [&](const std::string& text) { return text == waiting; }), waiting);
  EXPECT_TRUE(Eventually([&] { return BlockedInPoll(take.Program->Pid()); }));
  std::filesystem::create_directories(run);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      Session session(run + "/data", run + "/lock");
      ASSERT_TRUE(session.WaitUntilRunning());
      session.Send("first\r\nsecond\r\n");
      EXPECT_EQ(ReadCount(take.Out.Read, 13), "first\nsecond\n");
      session.Type("q");
      EXPECT_EQ(session.WaitForExit().Code, 0);
    }
    EXPECT_TRUE(Exists(run + "/lock.rxtake")) << "the consumer's own lock is taken";
    std::filesystem::remove_all(dir / "run");  // gone again: waited for without a word
    EXPECT_TRUE(Eventually([&] { return BlockedInPoll(take.Program->Pid()); }));
    std::filesystem::create_directories(run);
  }
  ASSERT_EQ(kill(take.Program->Pid(), SIGTERM), 0);
  // Following has no end of its own here, so a signal ends it. Only then can Errors read to the
  // end, and an empty result shows that neither removal brought a second message.
  EXPECT_EQ(take.Program->WaitForExit().Signal, SIGTERM);
  EXPECT_EQ(take.Errors(), "") << "said once";
}

TEST(Rxtake, OpenDescriptorsStayTheSameOver2000Lines) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  Take take({"--follow", dir / "data", dir / "lock"});
  // One line is taken before the first sample, so that descriptors opened on first use already
  // belong to the baseline.
  session.Send("first\n");
  ASSERT_EQ(ReadCount(take.Out.Read, 6), "first\n");
  // Sampled between lines: while it takes one, the data file is open.
  const std::string data_fd_target = " -> " + (dir / "data");
  const auto between_lines = [&](const std::vector<std::string>& open) {
    return std::none_of(open.begin(), open.end(),
                        [&](const std::string& fd) { return fd.ends_with(data_fd_target); });
  };
  std::vector<std::string> after_first;
  // The list is read before the lock is checked, and a sample counts only if the lock is gone and
  // the data file is not in the list. Otherwise it is taken again.
  ASSERT_TRUE(Eventually([&] {
    after_first = OpenDescriptors(take.Program->Pid());
    return !Exists(dir / "lock") && between_lines(after_first);
  }));

  std::string sent, expected;
  for (int i = 0; i < 2000; ++i) {
    sent += std::to_string(i) + "\n";
    expected += std::to_string(i) + "\n";
  }
  session.Send(sent);
  ASSERT_EQ(ReadCount(take.Out.Read, expected.size()), expected);
  std::vector<std::string> at_end;
  // Tried repeatedly because rxtake may still be finishing the last line. A descriptor left open
  // for each line would add 2000 entries, and the lists would not become equal however long the
  // wait.
  EXPECT_TRUE(Eventually([&] {
    at_end = OpenDescriptors(take.Program->Pid());
    return at_end == after_first;
  })) << testing::PrintToString(at_end)
      << " after the first line: " << testing::PrintToString(after_first);
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Rxtake, DoubleDashEndsTheOptions) {
  TempDir dir;
  WriteFile(dir / "-data", "dashed\n");
  WriteFile(dir / "-lock", "DataAvailable\n");
  // The names must begin with a dash to be mistaken for options, so they are given relative to the
  // directory rxtake runs in. Without the "--", "-data" is refused as an unknown option, as the
  // next test shows.
  Take take({"--", "-data", "-lock"}, dir.Path().string());
  EXPECT_EQ(ReadCount(take.Out.Read, 7), "dashed\n");
  EXPECT_EQ(take.Program->WaitForExit().Code, 0);
  EXPECT_EQ(take.Errors(), "");
  EXPECT_FALSE(Exists(dir / "-lock"));
}

TEST(Rxtake, BadPathsAndCommandLinesGetOneLineErrorsAndLeaveTheLock) {
  TempDir dir;
  WriteFile(dir / "lock", "DataAvailable\n");
  std::filesystem::create_directory(dir / "folder");
  // Opening a FIFO to read normally blocks until a writer comes, and none does here. The case
  // below therefore also shows that rxtake does not hang on one.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> Arguments;
    int Code;
    std::string Message;
  };
  // Status 1 stands for paths that fail when used, 2 for a command line that is refused. `data` is
  // deliberately not created, which gives the "cannot read" case. A missing directory is an error
  // here because these runs do not follow.
  const std::vector<Case> cases = {
      {{dir / "data", dir / "missing/lock"},
       1,
       "rxtake: cannot watch " + (dir / "missing") + ": No such file or directory\n"},
      {{dir / "data", dir / "lock"},
       1,
       "rxtake: cannot read " + (dir / "data") + ": No such file or directory\n"},
      {{dir / "folder", dir / "lock"}, 1, "rxtake: " + (dir / "folder") + " is not a regular file\n"},
      {{dir / "fifo", dir / "lock"}, 1, "rxtake: " + (dir / "fifo") + " is not a regular file\n"},
      {{"--timeout", "soon", "a", "b"}, 2, "rxtake: bad value 'soon' for --timeout (0 to 86400)\n"},
      {{"a", "b", "--timeout"}, 2, "rxtake: missing value for --timeout\n"},
      {{"--fast", "a", "b"}, 2, "rxtake: unknown option '--fast'\n"},
      {{"-data", "-lock"}, 2, "rxtake: unknown option '-data'\n"},
      // Only the spellings the usage shows: no abbreviations, no letters run together.
      {{"--fol", "a", "b"}, 2, "rxtake: unknown option '--fol'\n"},
      {{"--time", "1", "a", "b"}, 2, "rxtake: unknown option '--time'\n"},
      {{"-ff", "a", "b"}, 2, "rxtake: unknown option '-ff'\n"},
      {{"-fh"}, 2, "rxtake: unknown option '-fh'\n"},
      {{"--follow=yes", "a", "b"}, 2, "rxtake: unknown option '--follow=yes'\n"},
      {{"--timeout=soon", "a", "b"}, 2, "rxtake: bad value 'soon' for --timeout (0 to 86400)\n"},
      {{"a"}, 2, "rxtake: needs DATAFILE and LOCKFILE\n"},
      {{"a", "b", "c"}, 2, "rxtake: unexpected argument 'c'\n"},
      {{"", ""}, 2, "rxtake: empty path for DATAFILE\n"},
      {{"--follow", "", ""}, 2, "rxtake: empty path for DATAFILE\n"},
      {{dir / "data", ""}, 2, "rxtake: empty path for LOCKFILE\n"},
      {{"--", "", dir / "lock"}, 2, "rxtake: empty path for DATAFILE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    // Run inside the temporary directory, so that relative names such as "a" and any file made by
    // mistake end up there.
    Take take(c.Arguments, dir.Path().string());
    EXPECT_EQ(take.Program->WaitForExit().Code, c.Code);
    EXPECT_EQ(take.Errors(), c.Message);
    EXPECT_TRUE(Exists(dir / "lock")) << "a failed take must leave the lock";
  }
  // An empty lock path with the suffix added would be ".rxtake" in the working directory, which is
  // `dir` for all these runs.
  EXPECT_FALSE(Exists(dir / ".rxtake")) << "an empty path was taken for the current directory's";
}

}  // namespace
}  // namespace rxtest
