// SPDX-License-Identifier: MIT
// rxtake against the real rxhandoff: lines come out in order, each once, and
// the lock goes only after the line has been written out; one consumer at a
// time; a runtime directory that is removed and made again; files that are
// not the producer's, and names that can never work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "harness.hpp"
#include "rxtake_run.hpp"

namespace rxtest {
namespace {

// What the process has open: "N -> target", in order.
std::vector<std::string> OpenDescriptors(pid_t pid) {
  std::vector<std::string> open;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // The throwing form of directory_iterator is used, so `pid` must still have its entry in /proc
  // when this is called.
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error) {
      continue;  // closed while the list was read
    }
    open.push_back(entry.path().filename().string() + " -> " + target.string());
  }
  // Directory entries come in no set order, so sorting is what lets two snapshots be compared with
  // ==. The order is that of text, not of numbers: "10 -> x" comes before "3 -> x".
  std::sort(open.begin(), open.end());
  return open;
}

// True while the process watches the directory `inode` with inotify, as its
// descriptors' fdinfo shows.
bool Watches(pid_t pid, ino_t inode) {
  std::ostringstream wanted;
  // The kernel prints the inode in fdinfo as bare hex, and the spaces on both sides make the match
  // cover the whole field. Inode 0x1a2 gives " ino:1a2 ", which is not found in a line holding "
  // ino:1a2f ".
  wanted << " ino:" << std::hex << inode << " ";
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    // When the descriptor was closed since the listing, the stream does not open, the first
    // getline fails and the search goes on with the next one.
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:") && line.find(wanted.str()) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// What an unknown option gets: its name, then the usage lines of --help.
std::string UnknownOption(const std::string& option) {
  // The usage is read from the program itself, so the expected text follows any change of the
  // options and only the cut below depends on its layout.
  Take help({"--help"});
  std::string usage = ToTheEnd(help.Out.Read);
  // `end` steps from the start of one line to the start of the next. The first line is kept
  // whatever it begins with; the text is cut at the first later line that does not begin with a
  // space, an empty line included. If the last newline ends the text, `end` becomes size() there
  // and the whole text is kept.
  for (std::size_t end = 0; end < usage.size(); end = usage.find('\n', end) + 1) {
    if (end > 0 && usage[end] != ' ') {
      usage.resize(end);
      break;
    }
  }
  return "rxtake: Unknown option '" + option + "'\n" + usage;
}

// The lines are sent in one go, so the producer has more to hand over while the consumer is still
// busy with the first. Comparing the output as one string shows a lost, repeated or swapped line
// alike.
TEST(Rxtake, FollowsLinesInOrderEachOnce) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  Take take({"--follow", dir / "data", dir / "lock"});
  std::string sent;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // The sender ends its lines with CR LF, the consumer's output with LF alone, so what is sent
    // and what is expected have to be built separately.
    sent += "line " + std::to_string(i) + "\r\n";
    expected += "line " + std::to_string(i) + "\n";
  }
  session.Send(sent);
  EXPECT_EQ(ReadCount(take.Out.Read, expected.size()), expected);
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

// The order matters because the lock stands for a line not yet taken: were it removed first, a
// consumer that died while writing would lose the line. The test stops rxtake inside its write and
// looks at the lock at that moment.
TEST(Rxtake, RemovesTheLockOnlyAfterTheLineIsOut) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("first\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));

  // A full pipe stands for a reader that is slow to take the line.
  Pipe out;
  // Without O_NONBLOCK the write that finds the pipe full would block the test itself. With it, a
  // write takes as much as fits and returns that count, and the next one fails and ends the loop,
  // so `filled` is the exact number of bytes ahead of the line.
  fcntl(out.Write, F_SETFL, O_NONBLOCK);
  const std::string filler(1 << 20, '.');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(out.Write, filler.data(), filler.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  // The flag belongs to the open file description, which the child shares. Left set, rxtake's
  // write to the full pipe would fail with EAGAIN in place of blocking.
  fcntl(out.Write, F_SETFL, 0);
  Process take({BinaryPath("rxtake"), dir / "data", dir / "lock"}, {-1, -1, out.Write, 2});
  out.CloseWrite();

  // The lock is there before rxtake has even started, so looking at it earlier would prove
  // nothing. Only once rxtake is stuck in write has it read the line and got as far as its output.
  ASSERT_TRUE(Eventually([&] { return CurrentSyscall(take.Pid()) == SYS_write; }));
  EXPECT_TRUE(Exists(dir / "lock")) << "lock removed before the line was written out";
  // Draining the filler makes room and lets the blocked write finish. The 6 added to `filled` is
  // the length of "first\n".
  const std::string got = ReadCount(out.Read, filled + 6);
  EXPECT_EQ(got.substr(filled), "first\n");
  EXPECT_EQ(take.WaitForExit().Code, 0);
  EXPECT_FALSE(Exists(dir / "lock"));
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

// Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. The test
// asks for an ordinary exit with a message instead, and for a line that the next consumer can
// still take.
TEST(Rxtake, OutputWhoseReaderWentEndsWithStatusOneAndLeavesTheLineWaiting) {
  TempDir dir;
  HandOff(dir, "kept\n");
  // The line is handed off once for both passes and for the run after them. The second pass finds
  // something to write only because the first left data and lock in place.
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "--follow" : "one line");
    Pipe gone;
    gone.CloseRead();
    Pipe err;
    std::vector<std::string> argv{BinaryPath("rxtake"), dir / "data", dir / "lock"};
    if (follow) {
      argv.insert(argv.begin() + 1, "--follow");
    }
    Process broken(argv, {-1, -1, gone.Write, err.Write});
    // The test's own copy of the write end has to go before ToTheEnd, which waits for end of file;
    // with the copy open that would not come when rxtake exits.
    err.CloseWrite();
    const ExitStatus status = broken.WaitForExit();
    EXPECT_TRUE(status.Exited) << "killed by signal " << status.Signal;
    EXPECT_EQ(status.Code, 1);
    EXPECT_EQ(ToTheEnd(err.Read), "rxtake: cannot write the line: Broken pipe\n");
    EXPECT_TRUE(Exists(dir / "lock"));
  }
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
  struct Case {
    bool Follow;
    std::string Closed;
    int Code;
    std::string Out, Err;
  };
  // A new descriptor gets the lowest free number. With input and output both closed, the first two
  // files rxtake opens would become 0 and 1, so the third case checks that an opened file is not
  // mistaken for standard output.
  const std::vector<Case> cases = {
      {false, ">&-", 1, "", "rxtake: standard output is closed\n"},
      {true, ">&-", 1, "", "rxtake: standard output is closed\n"},
      {true, "<&- >&-", 1, "", "rxtake: standard output is closed\n"},
      {false, "<&-", 0, "kept\n", ""},
      {false, "2>&-", 0, "kept\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Follow ? "--follow " : "") + c.Closed);
    Pipe out;
    Pipe err;
    // The shell takes the binary as $0 and the arguments after it as "$@", and the redirection
    // text is appended behind them. As exec replaces the shell, the process waited for below is
    // rxtake itself and the status is its own.
    std::vector<std::string> argv{"/bin/sh", "-c", R"(exec "$0" "$@" )" + c.Closed, BinaryPath("rxtake")};
    if (c.Follow) {
      argv.emplace_back("--follow");
    }
    argv.insert(argv.end(), {dir / "data", dir / "lock"});
    Process take(argv, {-1, -1, out.Write, err.Write});
    out.CloseWrite();
    err.CloseWrite();
    // A line taken takes its lock along, so it is handed off anew for the next case. A refused
    // case leaves both files, and so the data file reads "kept\n" at the end of each pass.
    if (c.Code == 0) {
      EXPECT_EQ(ReadCount(out.Read, c.Out.size()), c.Out);
      EXPECT_EQ(take.WaitForExit().Code, 0);
      EXPECT_FALSE(Exists(dir / "lock"));
      HandOff(dir, "kept\n");
    } else {
      EXPECT_EQ(take.WaitForExit().Code, c.Code);
      EXPECT_TRUE(Exists(dir / "lock")) << "the line went with its lock";
    }
    EXPECT_EQ(ToTheEnd(out.Read), "");
    EXPECT_EQ(ToTheEnd(err.Read), c.Err);
    EXPECT_EQ(ReadFile(dir / "data"), "kept\n");
  }
}

// Options stand before, between or after the paths, a value in the next
// argument or after '='.
TEST(Rxtake, TimeoutEndsWithItsOwnStatus) {
  // Neither file is ever made here, so the timeout is the only thing that can end these runs, with
  // or without -f.
  TempDir dir;
  const std::vector<std::vector<std::string>> spellings = {
      {"--timeout", "0.3", dir / "data", dir / "lock"},
      {"--timeout=0.3", dir / "data", dir / "lock"},
      {dir / "data", "--timeout", "0.3", dir / "lock"},
      {dir / "data", dir / "lock", "-f", "--timeout=0.3"},
  };
  for (const auto& arguments : spellings) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    // The clock starts before the process does, so the time measured includes the start of the
    // program. Only a lower bound is checked, which a slow machine cannot break.
    const auto started = Clock::now();
    Take take(arguments);
    const ExitStatus status = take.Program->WaitForExit();
    // 3 tells a timeout from a failure with the files or the output, which ends with 1, and from a
    // bad command line, which ends with 2.
    EXPECT_EQ(status.Code, 3);
    // A duration literal in a comparison stops cppcheck, so it is spelled out.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(ReadCount(take.Out.Read, 1, 100ms), "");
    EXPECT_EQ(take.Errors(), "");
  }
}

TEST(Rxtake, ASecondConsumerIsRefusedWhileTheFirstRuns) {
  TempDir dir;
  // Held by pointer so that the first consumer can be ended in the middle of the test, while `dir`
  // and its files live on.
  auto first = std::make_unique<Take>(std::vector<std::string>{"--follow", dir / "data", dir / "lock"});
  const pid_t holder = first->Program->Pid();
  // Waiting for the lock means the consumer's flock is held.
  ASSERT_TRUE(Eventually([&] { return BlockedInPoll(holder); }));

  // The second of these has 5 seconds to wait and is still expected to end with 1, not 3: a guard
  // held by another consumer is refused, not waited for.
  const std::vector<std::vector<std::string>> seconds = {
      {dir / "data", dir / "lock"},
      {"--follow", "--timeout", "5", dir / "data", dir / "lock"},
  };
  for (const auto& arguments : seconds) {
    SCOPED_TRACE(arguments.front());
    Take second(arguments);
    EXPECT_EQ(second.Program->WaitForExit().Code, 1);
    EXPECT_EQ(second.Errors(), "rxtake: another consumer holds " + (dir / "lock.rxtake") + " (pid " +
                                   std::to_string(holder) + ")\n");
    EXPECT_EQ(ToTheEnd(second.Out.Read), "");
  }

  HandOff(dir, "to the first\n");
  EXPECT_EQ(ReadCount(first->Out.Read, 13), "to the first\n");
  // The line is written before its lock is removed, so having read it does not mean the lock is
  // gone. Without this wait the first consumer could be killed between the two steps.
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
  // This one consumer runs through all the rounds. Its watch and its own lock file belong to a
  // directory that is deleted under it, so it has to set up both again each time.
  Take take({"--follow", run + "/data", run + "/lock"});
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      // The producer lives only in this block, so it has ended before its directory is removed.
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
    // The inode is noted while the old directory still exists: once it is made again, the same
    // path names another directory.
    ASSERT_EQ(stat(run.c_str(), &status), 0);
    std::filesystem::remove_all(run);
    // Rounds 0 and 2 remove the directory and make it again without a pause, so the consumer may
    // see both changes together. Round 1 holds the new one back until the old watch is gone, which
    // covers the other course of events.
    if (round == 1) {
      // Seen gone before it comes back, rather than in one go.
      EXPECT_TRUE(Eventually([&] { return !Watches(take.Program->Pid(), status.st_ino); }));
    }
    std::filesystem::create_directory(run);
  }
  // A line handed over at once, before the consumer can have watched anew.
  WriteFile(run + "/data", "at once\n");
  // The lock comes last because it is the signal to read. Written first, it could send the
  // consumer to a data file that is not there yet, which is an error.
  WriteFile(run + "/lock", "DataAvailable\n");
  EXPECT_EQ(ReadCount(take.Out.Read, 8), "at once\n");
  EXPECT_TRUE(Eventually([&] { return !Exists(run + "/lock"); }));
  // The earlier guard file was deleted along with its directory, so one found here was made after
  // the last removal.
  EXPECT_TRUE(Exists(run + "/lock.rxtake")) << "the consumer's own lock is taken anew";
}

// As a consumer service started before its producer has made the directory.
TEST(Rxtake, FollowWaitsForADirectoryThatIsNotThereYet) {
  TempDir dir;
  // Two levels are missing, `run` and `port` in it, so at the start there is not even a parent
  // directory to watch for the new name.
  const std::string run = dir / "run/port";
  {
    Take soon({"--follow", "--timeout", "0.3", run + "/data", run + "/lock"});
    EXPECT_EQ(soon.Program->WaitForExit().Code, 3) << "the timeout still holds";
    EXPECT_EQ(soon.Errors(), "rxtake: waiting for " + run + " to appear\n");
  }
  Take take({"--follow", run + "/data", run + "/lock"});
  const std::string waiting = "rxtake: waiting for " + run + " to appear\n";
  // The consumer is still running and keeps its end of the pipe open, so reading to the end would
  // not return. The read stops as soon as the text equals the message.
  EXPECT_EQ(ReadUntil(take.Err.Read, [&](const std::string& text) { return text == waiting; }), waiting);
  // Making the directory only once the consumer is blocked shows that it is woken by the change,
  // and does not merely find the directory during its start.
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
    // Removing `run` takes `port` with it, so each round goes back to both levels missing.
    std::filesystem::remove_all(dir / "run");  // gone again: waited for without a word
    EXPECT_TRUE(Eventually([&] { return BlockedInPoll(take.Program->Pid()); }));
    std::filesystem::create_directories(run);
  }
  // With --follow and no timeout the consumer does not end by itself. Its death closes the error
  // pipe, and as the first message was read above, anything left in the pipe would be a second
  // one.
  ASSERT_EQ(kill(take.Program->Pid(), SIGTERM), 0);
  EXPECT_EQ(take.Program->WaitForExit().Signal, SIGTERM);
  EXPECT_EQ(take.Errors(), "") << "said once";
}

// A descriptor leaked for each line would leave some 2000 more at the end than after the first
// line. Numbers and targets are compared as well as the count, so a file reopened under another
// number shows too.
TEST(Rxtake, OpenDescriptorsStayTheSameOver2000Lines) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  Take take({"--follow", dir / "data", dir / "lock"});
  session.Send("first\n");
  ASSERT_EQ(ReadCount(take.Out.Read, 6), "first\n");
  // Sampled between lines: while it takes one, the data file is open.
  const std::string data_fd_target = " -> " + (dir / "data");
  const auto between_lines = [&](const std::vector<std::string>& open) {
    return std::none_of(open.begin(), open.end(),
                        [&](const std::string& fd) { return fd.ends_with(data_fd_target); });
  };
  // The baseline is taken after one line, so that whatever rxtake opens only when it first takes a
  // line is counted in it.
  std::vector<std::string> after_first;
  ASSERT_TRUE(Eventually([&] {
    // The snapshot comes before the look at the lock. A snapshot that shows the data file open, or
    // is followed by a lock still in place, is thrown away and taken again.
    after_first = OpenDescriptors(take.Program->Pid());
    return !Exists(dir / "lock") && between_lines(after_first);
  }));

  std::string sent;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    sent += std::to_string(i) + "\n";
    expected += std::to_string(i) + "\n";
  }
  session.Send(sent);
  ASSERT_EQ(ReadCount(take.Out.Read, expected.size()), expected);
  std::vector<std::string> at_end;
  // The last byte can be read before rxtake has finished with that line, so a first snapshot may
  // still differ. A real leak would differ until the wait gives up.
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
  // The names have to be relative to begin with a dash, hence the run inside `dir`; an absolute
  // path would begin with '/'. Without the "--" the same two names are refused as an unknown
  // option, as a case of the next test shows.
  Take take({"--", "-data", "-lock"}, dir.Path().string());
  EXPECT_EQ(ReadCount(take.Out.Read, 7), "dashed\n");
  EXPECT_EQ(take.Program->WaitForExit().Code, 0);
  EXPECT_EQ(take.Errors(), "");
  EXPECT_FALSE(Exists(dir / "-lock"));
}

TEST(Rxtake, BadPathsAndCommandLinesGetOneLineErrorsAndLeaveTheLock) {
  TempDir dir;
  // One lock serves all the cases below, and each checks that it is still there. `data` is never
  // made in this directory, which the "cannot read" case relies on.
  WriteFile(dir / "lock", "DataAvailable\n");
  std::filesystem::create_directory(dir / "folder");
  // Opening a FIFO for reading normally blocks until a writer comes, so the two cases that use it
  // also show that rxtake does not hang on one.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  WriteFile(dir / "stale", "stale\n");
  // 513 letters and the newline make 514 bytes, one more than the longest line accepted.
  WriteFile(dir / "long", std::string(513, 'x') + "\n");
  // The link names itself, so resolving it never ends and fails with ELOOP.
  std::filesystem::create_symlink("loop", dir / "loop");
  // ".rxtake" has 7 bytes and 248 + 7 = 255, the usual limit for a name. With one more "n" the
  // lock's own name, 249 bytes, would still do, but the guard's has 256 and cannot be made.
  const std::string longest = std::string(248, 'n');  // with ".rxtake", 255 bytes
  struct Case {
    std::vector<std::string> Arguments;
    int Code;
    std::string Message;
  };
  // Status 1 goes with paths and files that cannot be used, 2 with a wrong command line. The
  // `spool` directory does not exist, so those cases have to be decided from the names alone, with
  // "." and doubled slashes evened out. In the last case "--" stands after both paths, where it
  // announces a command instead of ending the options.
  const std::vector<Case> cases = {
      // Names that can never work, refused before anything is waited for.
      {{dir / "stale", dir / (longest + "n")},
       1,
       "rxtake: cannot use " + (dir / (longest + "n.rxtake")) + ": File name too long\n"},
      {{"--follow", dir / "stale", dir / ("missing/" + longest + "n")},
       1,
       "rxtake: cannot use " + (dir / ("missing/" + longest + "n.rxtake")) + ": File name too long\n"},
      {{dir / "lock.rxtake", dir / "lock"},
       1,
       "rxtake: DATAFILE is rxtake's own lock beside LOCKFILE: " + (dir / "lock.rxtake") + "\n"},
      {{"--follow", "spool/./x.rxtake", "spool/x"},
       1,
       "rxtake: DATAFILE is rxtake's own lock beside LOCKFILE: spool/./x.rxtake\n"},
      {{"--follow", dir / "spool/x", dir / "spool//x"},
       1,
       "rxtake: DATAFILE and LOCKFILE are one file: " + (dir / "spool/x") + "\n"},
      {{"lock", dir / "lock"}, 1, "rxtake: DATAFILE and LOCKFILE are one file: " + (dir / "lock") + "\n"},
      {{dir / "stale", dir / "nd/"},
       1,
       "rxtake: cannot use " + (dir / "nd/") + ": a file's name cannot end with '/'\n"},
      {{dir / "stale", dir / "loop"},
       1,
       "rxtake: cannot use " + (dir / "loop") + ": Too many levels of symbolic links\n"},
      // A lock or a data file that no producer makes: nothing of the data file printed.
      {{dir / "stale", dir / "folder"}, 1, "rxtake: " + (dir / "folder") + " is not a regular file\n"},
      {{dir / "stale", dir / "fifo"}, 1, "rxtake: " + (dir / "fifo") + " is not a regular file\n"},
      {{dir / "long", dir / "lock"},
       1,
       "rxtake: " + (dir / "long") + " is longer than a line (more than 513 bytes)\n"},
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
      {{"--fast", "a", "b"}, 2, UnknownOption("--fast")},
      {{"-data", "-lock"}, 2, UnknownOption("-data")},
      // Only the spellings the usage shows: no abbreviations, no letters run together.
      {{"--fol", "a", "b"}, 2, UnknownOption("--fol")},
      {{"--time", "1", "a", "b"}, 2, UnknownOption("--time")},
      {{"-ff", "a", "b"}, 2, UnknownOption("-ff")},
      {{"-fh"}, 2, UnknownOption("-fh")},
      {{"--follow=yes", "a", "b"}, 2, UnknownOption("--follow=yes")},
      {{"--timeout=soon", "a", "b"}, 2, "rxtake: bad value 'soon' for --timeout (0 to 86400)\n"},
      {{"a"}, 2, "rxtake: needs DATAFILE and LOCKFILE\n"},
      {{"a", "b", "c"}, 2, "rxtake: unexpected argument 'c'\n"},
      {{"", ""}, 2, "rxtake: empty path for DATAFILE\n"},
      {{"--follow", "", ""}, 2, "rxtake: empty path for DATAFILE\n"},
      {{dir / "data", ""}, 2, "rxtake: empty path for LOCKFILE\n"},
      {{"--", "", dir / "lock"}, 2, "rxtake: empty path for DATAFILE\n"},
      {{dir / "stale", dir / "lock", "--"}, 2, "rxtake: missing COMMAND after '--'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    // Run inside `dir`, so that relative names such as "lock" and "spool/x" refer to the files set
    // up above.
    Take take(c.Arguments, dir.Path().string());
    EXPECT_EQ(take.Program->WaitForExit().Code, c.Code);
    EXPECT_EQ(take.Errors(), c.Message);
    EXPECT_EQ(ToTheEnd(take.Out.Read), "");
    EXPECT_TRUE(Exists(dir / "lock")) << "a failed take must leave the lock";
  }
  EXPECT_FALSE(Exists(dir / ".rxtake")) << "an empty path was taken for the current directory's";
}

TEST(Rxtake, TakesALineOf513BytesWhole) {
  TempDir dir;
  // 512 letters and the newline: the newline counts towards the 513 bytes.
  const std::string longest = std::string(512, 'x') + "\n";
  HandOff(dir, longest);
  Take take({dir / "data", dir / "lock"});
  EXPECT_EQ(ReadCount(take.Out.Read, longest.size()), longest);
  EXPECT_EQ(take.Program->WaitForExit().Code, 0);
  EXPECT_EQ(take.Errors(), "");
  EXPECT_FALSE(Exists(dir / "lock"));
}

// A link put at the data path after the start is never read through.
TEST(Rxtake, ALinkPlantedAtTheDataPathIsNotFollowed) {
  TempDir dir;
  TempDir elsewhere;
  WriteFile(elsewhere / "secret", "secret\n");
  Take take({"--follow", dir / "data", dir / "lock"});
  // The link must come after the start, because links that are there when rxtake starts are
  // resolved and followed. Waiting for the poll puts its making on the right side of that.
  ASSERT_TRUE(Eventually([&] { return BlockedInPoll(take.Program->Pid()); }));
  std::filesystem::create_symlink(elsewhere / "secret", dir / "data");
  // Only the lock is written here: the link stands in for the data file, and HandOff would write
  // to that path as well.
  WriteFile(dir / "lock", "DataAvailable\n");
  EXPECT_EQ(take.Program->WaitForExit().Code, 1);
  EXPECT_EQ(take.Errors(), "rxtake: " + (dir / "data") + " is a symbolic link\n");
  EXPECT_EQ(ToTheEnd(take.Out.Read), "");
  EXPECT_TRUE(Exists(dir / "lock"));
  EXPECT_EQ(ReadFile(elsewhere / "secret"), "secret\n");
}

// Runs `make` in a child process of the user `uid`, as a producer of
// another user would; true when it succeeded. Only system calls after the
// fork: the test may have threads.
bool AsUser(uid_t uid, const std::function<bool()>& make) {
  const pid_t child = fork();
  if (child == 0) {
    // The group is changed first, since a process that has given up root may no longer change it.
    // If either change fails `make` is not run, so no file is made under the wrong owner. _exit
    // leaves out the exit handlers and buffered output the child inherited from the test.
    _exit(setgid(uid) == 0 && setuid(uid) == 0 && make() ? 0 : 1);
  }
  int status = 0;
  // When fork failed, `child` is -1 and the first test ends the chain, so waitpid is not called
  // with -1, which would wait for any child.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Write(const std::string& path, std::string_view content) {
  // A file made here belongs to the user of the calling process, which is how the cases below
  // choose an owner. One that already exists would keep the owner it had.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written =
      fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close comes first so that the descriptor is released even after a failed write. If open
  // failed, close(-1) fails too and the result is false.
  return close(fd) == 0 && written;
}

// The producer writes both files as one user: a data file of anyone else
// was put there by someone else, and is not taken, a link planted before
// the start (and so followed) included.
TEST(Rxtake, TakesALineOnlyWhenTheDataFileHasTheLocksOwner) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making files of another user needs root";
  }
  constexpr uid_t Producer = 65534;
  TempDir dir;
  TempDir elsewhere;
  // Written by the test as root, so the link case fails on the owner of the file the link leads
  // to, uid 0 against 65534, and the message names that file and not the link.
  WriteFile(elsewhere / "secret", "secret\n");
  // The test's directory belongs to root, and the other user has to be able to make files in it.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
  const std::string data = dir / "data";
  const std::string lock = dir / "lock";
  const auto producer = [&](const std::function<bool()>& make) { return AsUser(Producer, make); };
  // The test already runs as root, so `make` is simply called in this process, without a fork.
  const auto root = [](const std::function<bool()>& make) { return make(); };
  struct Case {
    std::string Name;
    std::function<bool(const std::function<bool()>&)> DataBy, LockBy;
    std::function<bool()> MakeData;
    std::string Out, Err;
  };
  const auto line = [&] { return Write(data, "T=1\n"); };
  // Shared by the two cases where the data is root's and the lock the producer's; the case with
  // the owners swapped spells out its own message.
  const std::string refused = " (uid 0) and " + lock + " (uid 65534) have different owners\n";
  const std::vector<Case> cases = {
      {"the producer's own", producer, producer, line, "T=1\n", ""},
      {"a data file of another owner", root, producer, line, "", "rxtake: " + data + refused},
      {"a lock of another owner", producer, root, line, "",
       "rxtake: " + data + " (uid 65534) and " + lock + " (uid 0) have different owners\n"},
      {"a link planted before the start", producer, producer,
       [&] { return symlink((elsewhere / "secret").c_str(), data.c_str()) == 0; }, "",
       "rxtake: " + (elsewhere / "secret") + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Files left from the case before would keep their owner when written again. For a link,
    // remove deletes the link and not its target, so the secret lasts for the check at the end.
    std::filesystem::remove(data);
    std::filesystem::remove(lock);
    ASSERT_TRUE(c.DataBy(c.MakeData));
    ASSERT_TRUE(c.LockBy([&] { return Write(lock, "DataAvailable\n"); }));
    Take take({data, lock});
    EXPECT_EQ(take.Program->WaitForExit().Code, c.Err.empty() ? 0 : 1);
    EXPECT_EQ(ToTheEnd(take.Out.Read), c.Out);
    EXPECT_EQ(take.Errors(), c.Err);
    EXPECT_EQ(Exists(lock), !c.Err.empty()) << "the lock stays with a line not taken";
  }
  EXPECT_EQ(ReadFile(elsewhere / "secret"), "secret\n");
}

// Given symlinks to the producer's files, rxtake watches and removes the
// lock the link names, and leaves the links.
TEST(Rxtake, TakesTheFilesThatSymlinksGivenToItName) {
  // In a directory of its own: nothing else made nearby wakes a watch that
  // looks at the wrong directory.
  TempDir quiet;
  TempDir dir(quiet.Path());
  const std::string run = dir / "run";
  std::filesystem::create_directory(run);
  // The targets are relative and so are looked up from the directory that holds the link:
  // "run/lock.txt" means the file in `run` under `dir`.
  std::filesystem::create_symlink("run/rxdata.txt", dir / "mydata");
  std::filesystem::create_symlink("run/lock.txt", dir / "mylock");
  // The producer gets the real paths and the consumer only the links, so lines arrive only if
  // rxtake watches `run`, where the lock appears, and not the directory of the links.
  Session session(run + "/rxdata.txt", run + "/lock.txt");
  ASSERT_TRUE(session.WaitUntilRunning());
  Take take({"--follow", dir / "mydata", dir / "mylock"});
  session.Send("first\r\nsecond\r\n");
  EXPECT_EQ(ReadCount(take.Out.Read, 13), "first\nsecond\n");
  // The output comes before the removal, so the lock of the second line may still be there for a
  // moment after the read.
  EXPECT_TRUE(Eventually([&] { return !Exists(run + "/lock.txt"); }));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "mylock")) << "the link was removed, not the lock";
  EXPECT_TRUE(Exists(run + "/lock.txt.rxtake")) << "the guard sits beside the real lock";
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
