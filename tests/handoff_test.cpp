// SPDX-License-Identifier: MIT
// The two hand-off files as a hostile file system offers them: paths that
// are not regular files, two names for one file, a lock that cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "harness.hpp"

namespace rxtest {
namespace {

// Runs the rxhandoff program as a process of its own on awkward paths and checks what it prints,
// how it ends and which files it leaves. Refusals at start-up go through ExpectRefused; the
// remaining tests keep a Session running, send it lines, act as the consumer by changing or
// removing the lock, and stop it with a typed q or a signal. The contract behind them is an order:
// a line goes to the data file, a lock saying DataAvailable follows, and a later line waits until
// that lock is gone. A guard file beside the lock, held with flock, keeps a second producer out.
// Because the program runs concurrently, a test waits for a visible sign, through Eventually or
// WaitFor, before it relies on a step having happened.
constexpr uid_t Nobody = 65534;
// Its length limits how long a lock's name may be, so the tests of name lengths compute from it.
// Other tests spell the suffix out in their paths and messages, and have to change with it.
const std::string GuardSuffix = ".rxhandoff";

// The program where another user may run it: the build may lie in a
// directory only its owner can enter, as a package build's does.
std::string ProgramForAnotherUser() {
  // Static, so that one copy serves all calls in this process; the Exists check below makes it on
  // the first call.
  static const TempDir copies;
  std::string copy = copies / "rxhandoff";
  if (!Exists(copy)) {
    // Another user needs search permission on the directory to reach the program, and read and
    // execute permission on the copy to run it. Both modes are set outright so that neither
    // depends on the umask or on the mode of the built file.
    EXPECT_EQ(chmod(copies.Path().c_str(), 0755), 0);
    std::filesystem::copy_file(BinaryPath("rxhandoff"), copy);
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
  }
  return copy;
}

// Starts the program on paths that must be refused and checks that nothing
// but the path lines and `message` came of it; as `user` when given.
void ExpectRefused(const std::string& data, const std::string& lock, const std::string& message,
                   std::optional<uid_t> user = std::nullopt) {
  // With a user, run_as is started instead and gets the uid in decimal, then the program and its
  // four arguments. Without one, the options are just those four arguments.
  Session session(
      user ? Session::Options{{std::to_string(*user), ProgramForAnotherUser(), "DEVICE", "9600", data, lock},
                              "run_as"}
           : Session::Options{{"DEVICE", "9600", data, lock}});
  const ExitStatus status = session.WaitForExit();
  // Checked apart from the code, so that an end by a signal cannot pass for a refusal.
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 1);
  // The whole output is compared, not searched: the path lines have to come first, and one more
  // line anywhere fails the test.
  EXPECT_EQ(session.Output().Final(), PathLines(data, lock) + Cooked(message + "\n"));
  // Holds whether the program never touched the console or changed it and put it back; for a
  // refusal either will do.
  EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
  EXPECT_FALSE(IsSetUp(session.Device().Slave)) << "the device was set up";
}

TEST(HandoffPaths, ThatAreNotRegularFilesAreRefusedAtStartUp) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "directory");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  // A link to itself. As the last part of a path it is expected to count as not a regular file,
  // while a loop among the directories, in the next test, is reported with the system's own
  // reason.
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    std::string Data, Lock, Message;
  };
  const std::string data = dir / "data";
  const std::string lock = dir / "lock";
  // In each case one path is bad and the other usable, so the name in the message shows that the
  // right one was found at fault.
  for (const Case& c : {Case{dir / "fifo", lock, "RxDataFile is not a regular file"},
                        Case{data, dir / "fifo", "RxLockFile is not a regular file"},
                        Case{dir / "directory", lock, "RxDataFile is not a regular file"},
                        Case{data, dir / "directory", "RxLockFile is not a regular file"},
                        Case{"/dev/null", lock, "RxDataFile is not a regular file"},
                        Case{data, dir / "dangling", "RxLockFile is not a regular file"},
                        Case{dir / "loop", lock, "RxDataFile is not a regular file"}}) {
    SCOPED_TRACE(c.Data + " " + c.Lock);
    ExpectRefused(c.Data, c.Lock, c.Message);
  }
  // Opening the dangling link with O_CREAT would have made the file it points to, so its absence
  // shows that the lock path was refused without being created through.
  EXPECT_FALSE(Exists(dir / "nowhere"));
}

TEST(HandoffPaths, ThatCanNeverWorkAreRefusedAtStartUp) {
  TempDir dir;
  WriteFile(dir / "file", "kept");
  // A relative target is resolved from the link's own directory, so this link also leads to
  // itself.
  std::filesystem::create_symlink("loop", dir / "loop");
  const std::string data = dir / "data";
  const std::string lock = dir / "lock";
  const std::string long_name(NAME_MAX + 1, 'n');
  // One byte more than a guard's name may have beside it.
  const std::string long_lock = dir / std::string(NAME_MAX - GuardSuffix.size() + 1, 'l');
  struct Case {
    std::string Data, Lock, Message;
  };
  // The directory nd does not exist: a path ending in a slash or in .. can only name a directory,
  // so it is refused without one being there. A name that is too long is likewise reported
  // although the directory before it is missing. The last case has two bad paths and expects the
  // message about the data file, which fixes the order of the checks.
  for (const Case& c :
       {Case{dir / "nd/", lock, "RxDataFile cannot be used: Is a directory"},
        Case{data, dir / "nd/", "RxLockFile cannot be used: Is a directory"},
        Case{dir / "nd/..", lock, "RxDataFile cannot be used: Is a directory"},
        Case{dir / "loop/data", lock, "RxDataFile cannot be used: Too many levels of symbolic links"},
        Case{data, dir / "loop/lock", "RxLockFile cannot be used: Too many levels of symbolic links"},
        Case{data, long_lock, "RxLockFile cannot be used: " + long_lock + ".rxhandoff: File name too long"},
        Case{dir / "lock.rxhandoff", lock, "RxDataFile cannot be used: it is RxLockFile's guard"},
        Case{dir / "./lock.rxtake", lock, "RxDataFile cannot be used: it is rxtake's guard of RxLockFile"},
        Case{"", lock, "RxDataFile cannot be used: No such file or directory"},
        Case{data, "", "RxLockFile cannot be used: No such file or directory"},
        Case{dir / long_name, lock, "RxDataFile cannot be used: File name too long"},
        Case{data, dir / long_name, "RxLockFile cannot be used: File name too long"},
        Case{dir / ("missing/" + long_name + "/data"), lock, "RxDataFile cannot be used: File name too long"},
        Case{dir / "file/data", lock, "RxDataFile cannot be used: Not a directory"},
        Case{data, dir / "file/missing/lock", "RxLockFile cannot be used: Not a directory"},
        Case{"", "", "RxDataFile cannot be used: No such file or directory"}}) {
    SCOPED_TRACE(c.Data + " " + c.Lock);
    ExpectRefused(c.Data, c.Lock, c.Message);
  }
  EXPECT_EQ(ReadFile(dir / "file"), "kept");
  EXPECT_FALSE(Exists(data));
  EXPECT_FALSE(Exists(lock));
  // In many of the cases the lock path is usable and the data path is not, so a guard taken before
  // both were checked would show up here.
  EXPECT_FALSE(Exists(lock + ".rxhandoff"));
  EXPECT_FALSE(Exists(long_lock + ".rxhandoff"));
}

// The longest name a file system takes is a name like any other, whether
// its directory is there yet or not.
TEST(HandoffPaths, NamesOfTheLongestLengthAreUsed) {
  TempDir dir;
  const std::string longest(NAME_MAX, 'n');
  // The second path has the longest name as a directory that is not there yet. One byte more in
  // that place is refused in the test above.
  for (const std::string& data : {dir / longest, dir / ("missing/" + longest + "/data")}) {
    SCOPED_TRACE(data);
    Session session(data, dir / "lock");
    Consumer consumer(data, dir / "lock");
    ASSERT_TRUE(session.WaitUntilRunning()) << session.Output().Text();
    // A line is sent just for the first path, whose directory exists; for the second, starting and
    // stopping normally is what is checked.
    if (data == dir / longest) {
      session.Send("T=1\n");
      ASSERT_TRUE(consumer.WaitForLines(1)) << session.Output().Text();
      EXPECT_EQ(consumer.Lines()[0], "T=1");
    }
    session.Type("q");
    EXPECT_EQ(session.WaitForExit().Code, 0) << session.Output().Text();
  }
}

// The longest lock name whose guard still fits beside it works.
TEST(HandoffPaths, ALockNameWhoseGuardJustFitsIsUsed) {
  TempDir dir;
  // With a NAME_MAX of 255 this is 245 bytes, and its guard takes exactly 255.
  const std::string lock = dir / std::string(NAME_MAX - GuardSuffix.size(), 'l');
  Session session(dir / "data", lock);
  ASSERT_TRUE(session.WaitUntilRunning()) << session.Output().Text();
  session.Send("fits\n");
  EXPECT_TRUE(Eventually([&] { return ReadFile(lock) == "DataAvailable\n"; })) << session.Output().Text();
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(HandoffPaths, TwoNamesForOneFileAreRefusedAtStartUp) {
  TempDir dir;
  const std::string data = dir / "data";
  WriteFile(dir / "existing", "");
  // A hard link gives one inode two unrelated names, so no comparison of paths can tell that they
  // are the same file; it takes the device and inode.
  ASSERT_EQ(link((dir / "existing").c_str(), (dir / "hard").c_str()), 0);
  std::filesystem::create_symlink(data, dir / "to-data");  // data does not exist yet
  std::filesystem::create_symlink(dir.Path(), dir / "same-dir");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling-dir");
  struct Case {
    std::string Data, Lock;
  };
  // Where neither file exists there is no inode to compare, and the paths have to be resolved
  // instead. Links must be followed before .. is applied: for a directory /tmp/abc, same-dir/.. is
  // /tmp, so /tmp/abc/same-dir/../abc/data is /tmp/abc/data. Striking out same-dir/.. as text
  // would give /tmp/abc/abc/data and miss the match. The last case needs a link followed to a
  // target that does not exist.
  for (const Case& c :
       {Case{data, data}, Case{data, dir / "to-data"}, Case{dir / "to-data", data},
        Case{dir / "existing", dir / "hard"}, Case{data, dir / "same-dir/data"},
        Case{dir / "same-dir/../" + dir.Path().filename().string() + "/data", data},
        Case{dir / "spool/x", dir / "spool//x"}, Case{dir / "spool/x", dir / "spool/../spool/x"},
        Case{dir / "./dangling-dir/x", dir / "dangling-dir//x"},
        Case{dir / "dangling-dir/x", dir / "nowhere/x"}}) {
    SCOPED_TRACE(c.Data + " " + c.Lock);
    ExpectRefused(c.Data, c.Lock, "RxDataFile and RxLockFile are the same file");
  }
  // Working out that two names are one file must not create the file or the missing directories on
  // the way to it.
  EXPECT_FALSE(Exists(data));
  EXPECT_FALSE(Exists(dir / "spool"));
  EXPECT_FALSE(Exists(dir / "nowhere"));
}

TEST(HandoffGuard, OneThatCannotBeUsedIsRefusedAtStartUpUntouched) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);  // for the case run as another user
  const std::string lock = dir / "lock";
  const std::string guard = lock + ".rxhandoff";
  const std::string theirs = dir / "theirs";
  // Plant is a function so that it runs when its case has its turn: the first two cases put
  // different things at the same guard path and cannot exist together.
  struct Case {
    std::string What;
    std::function<void()> Plant;
    std::string Lock, Message;
    std::optional<uid_t> User;
  };
  // Giving files to another user takes root. Running as that user matters too, because root is not
  // held back by mode bits and would open a file of mode 000.
  const bool root = geteuid() == 0;
  std::vector<Case> cases{
      {"a directory", [&] { std::filesystem::create_directory(guard); }, lock,
       "RxLockFile cannot be used: " + guard + ": not a regular file", std::nullopt},
      {"a symlink to a file",
       [&] {
         WriteFile(dir / "target", "kept");
         std::filesystem::create_symlink("target", guard);
       },
       lock, "RxLockFile cannot be used: " + guard + ": not a regular file", std::nullopt}};
  if (root) {
    cases.push_back({"of mode 000, run as its owner",
                     [&] {
                       ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
                       ASSERT_EQ(chown(theirs.c_str(), Nobody, Nobody), 0);
                       WriteFile(theirs + "/lock.rxhandoff", "kept");
                       ASSERT_EQ(chown((theirs + "/lock.rxhandoff").c_str(), Nobody, Nobody), 0);
                       ASSERT_EQ(chmod((theirs + "/lock.rxhandoff").c_str(), 0), 0);
                     },
                     theirs + "/lock",
                     "RxLockFile cannot be used: " + theirs + "/lock.rxhandoff: Permission denied", Nobody});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // An ASSERT that fails inside Plant returns from the lambda and not from the test, so the
    // lstat below is what stops a case whose guard was not planted.
    c.Plant();
    const std::string planted = c.Lock + ".rxhandoff";
    struct stat before {};
    // Uses lstat, so that for the planted symlink the link itself is compared before and after,
    // not its target.
    ASSERT_EQ(lstat(planted.c_str(), &before), 0);
    // The other user gets a data path in the directory it owns, so that the guard is the one thing
    // it can be refused for.
    ExpectRefused(c.User ? theirs + "/data" : dir / "data", c.Lock, c.Message, c.User);
    struct stat after {};
    ASSERT_EQ(lstat(planted.c_str(), &after), 0) << "removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtime, before.st_mtime) << "written";
    EXPECT_FALSE(Exists(c.Lock));
    // Clears the name for the next case. For the symlink this removes the link and not the file it
    // points to.
    std::filesystem::remove(planted);
  }
  // Skipping comes last, so that the cases which need no root have run by then and their failures
  // still count.
  if (!root) {
    GTEST_SKIP() << "the guard of mode 000 needs root, to be run as its owner";
  }
}

// The lock's name cannot be looked at while its directory is a link that
// leads nowhere: the line waits, and that is said once, with its reason.
TEST(HandoffLock, ThatCannotBeLookedAtHoldsTheLineBackAndIsSaidOnce) {
  TempDir dir;
  const std::string lock_dir = dir / "ld";
  std::filesystem::create_directory(lock_dir);
  Session session(dir / "data", lock_dir + "/lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  std::filesystem::remove_all(lock_dir);
  std::filesystem::create_directory_symlink("ld", lock_dir);  // a loop
  session.Send("waits\n");
  // The line is shown as received first, then the error and its reason. Waiting for the full text
  // makes sure that the failed look has happened before the data file is checked below.
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'waits'\n\rError reading lock file!\n\rRxLockFile " + lock_dir +
                                       "/lock: Too many levels of symbolic links\n\r"))
      << session.Output().Text();
  EXPECT_FALSE(Exists(dir / "data")) << "a lock it could not look at was taken as absent";
  // The directory takes the loop's place in one step: a moment without either
  // would be a lock directory gone, and the line refused for it.
  std::filesystem::create_directory(lock_dir + ".new");
  // RENAME_EXCHANGE swaps the two names atomically. Afterwards the loop is the one called ld.new,
  // and that is what the next line removes.
  ASSERT_EQ(renameat2(AT_FDCWD, (lock_dir + ".new").c_str(), AT_FDCWD, lock_dir.c_str(), RENAME_EXCHANGE), 0);
  std::filesystem::remove(lock_dir + ".new");
  // Nothing is sent again: the line held back is handed off by itself once the lock's name can be
  // looked at.
  ASSERT_TRUE(Eventually([&] { return ReadFile(lock_dir + "/lock") == "DataAvailable\n"; }))
      << session.Output().Text();
  EXPECT_EQ(ReadFile(dir / "data"), "waits\n");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  const std::string text = session.Output().Final();
  // The text is known to be there from the wait above, so the first and last places being equal
  // means that it occurs exactly once.
  EXPECT_EQ(text.find("Error reading lock file!"), text.rfind("Error reading lock file!")) << "said again";
}

// Follows symlinks, as stat does. A failure is recorded without ending the test, since ASSERT
// cannot be used in a function that returns a value, and the caller then gets a zeroed struct.
struct stat Status(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status;
}

mode_t CurrentUmask() {
  // The mask can be read through umask only by setting it, so it is zero for a moment and put back
  // at once.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Whatever a consumer does to a lock before removing it must not reach the
// next one: each lock is a new file with its own content, mode and time.
TEST(HandoffLock, IsANewFileForEveryLineWhateverTheConsumerDidToTheLast) {
  TempDir dir;
  const std::string lock = dir / "lock";
  Session session(dir / "data", lock);
  ASSERT_TRUE(session.WaitUntilRunning());
  // A child process inherits the umask, so the test's own gives the mode a newly created lock
  // should have: with 022, 0666 becomes 0644.
  const mode_t expected_mode = 0666 & ~CurrentUmask();
  struct Change {
    const char* What;
    std::function<void()> Do;
  };
  const std::vector<Change> changes{{"acknowledged in it", [&] { WriteFile(lock, "taken by consumer 7\n"); }},
                                    {"cut to nothing", [&] { std::filesystem::resize_file(lock, 0); }},
                                    {"made unreadable", [&] { ASSERT_EQ(chmod(lock.c_str(), 0), 0); }},
                                    {"made old",
                                     [&] {
                                       const std::array<timespec, 2> long_ago{{{1000, 0}, {1000, 0}}};
                                       ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), long_ago.data(), 0), 0);
                                     }},
                                    {"left as it was", [] {}}};
  std::vector<ino_t> kept;  // every earlier lock, linked aside so its inode cannot come back
  // Change n is made to the lock of line n and judged by the lock of line n + 1. L0 meets a fresh
  // directory, and L1 comes after the lock that was written in.
  for (std::size_t n = 0; n < changes.size(); ++n) {
    std::string step = "first line";
    if (n > 0) {
      step = "after a lock ";
      step += changes[n - 1].What;
    }
    SCOPED_TRACE(step);
    const std::time_t sent = std::time(nullptr);
    session.Send("L" + std::to_string(n) + "\n");
    ASSERT_TRUE(Eventually([&] { return ReadFile(lock) == "DataAvailable\n"; })) << session.Output().Text();
    EXPECT_EQ(ReadFile(dir / "data"), "L" + std::to_string(n) + "\n");
    const struct stat status = Status(lock);
    EXPECT_EQ(status.st_mode & 07777, expected_mode);
    // The time of a file is kept from a coarser clock than the one time() reads and can still show
    // the second before, hence the second of slack. The lock set back to 1000 seconds after the
    // epoch is far outside it.
    EXPECT_GE(status.st_mtime, sent - 1) << "the lock's time is not the line's";
    for (const ino_t earlier : kept) {
      EXPECT_NE(status.st_ino, earlier) << "the same file as an earlier lock";
    }
    const std::string aside = dir / ("taken" + std::to_string(n));
    // Linked before the change and the unlink, because an inode whose last name is gone can be
    // given to the next file, and the comparison above would then fail for a lock that is new.
    ASSERT_EQ(link(lock.c_str(), aside.c_str()), 0);
    kept.push_back(status.st_ino);
    changes[n].Do();
    // This is what lets the next line through. It works on the lock of mode 0 as well, since
    // removing a name depends on the permissions of the directory.
    ASSERT_EQ(unlink(lock.c_str()), 0);
  }
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  EXPECT_EQ(session.Output().Text().find("Error"), std::string::npos) << session.Output().Text();
}

// A consumer that keeps its own copy of the data file's name: what is at the
// name when a line comes is what gets the line, and exactly the line.
TEST(HandoffFiles, ALongerDataFileSwappedInHoldsExactlyTheNextLine) {
  struct Swap {
    const char* What;
    std::function<void(const TempDir&)> Do;
  };
  // Far longer than the line that follows. That line has 21 bytes with its newline, so writing it
  // over this content without cutting the file would leave 279 x's behind it.
  const std::string longer(300, 'x');
  const std::vector<Swap> swaps{Swap{"renamed over it",
                                     [&](const TempDir& dir) {
                                       WriteFile(dir / "new", longer);
                                       std::filesystem::rename(dir / "new", dir / "data");
                                     }},
                                Swap{"a symlink to a longer file", [&](const TempDir& dir) {
                                       WriteFile(dir / "other", longer);
                                       std::filesystem::remove(dir / "data");
                                       std::filesystem::create_symlink("other", dir / "data");
                                     }}};
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.What);
    TempDir dir;
    Session session(dir / "data", dir / "lock");
    ASSERT_TRUE(session.WaitUntilRunning());
    session.Send("ab\n");
    ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
    EXPECT_EQ(ReadFile(dir / "data"), "ab\n");
    // Swapped while the lock still exists, when the program has to leave the data file to the
    // consumer. Removing the lock comes after, so the next line cannot be written before the swap
    // is complete.
    swap.Do(dir);
    std::filesystem::remove(dir / "lock");
    session.Send("longer than the last\n");
    ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
    EXPECT_EQ(ReadFile(dir / "data"), "longer than the last\n");
    session.Type("q");
    EXPECT_EQ(session.WaitForExit().Code, 0);
  }
}

// The pid expected is that of the running Session, so a message naming any other process fails.
// ExpectRefused adds the line end itself.
std::string InUse(pid_t holder) {
  return "RxLockFile is in use by another rxhandoff (pid " + std::to_string(holder) + ")";
}

std::set<std::string> Names(const TempDir& dir) {
  // A set, because a directory is listed in no particular order and the tests compare the names as
  // a whole.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(HandoffGuard, ASecondProducerIsRefusedWhateverTheSpellingOfTheLock) {
  TempDir dir;
  const std::string lock = dir / "lock";
  Session first(dir / "data", lock);
  ASSERT_TRUE(first.WaitUntilRunning());
  WriteFile(lock, "DataAvailable\n");  // a line waiting: a link to it leads to a regular file
  std::filesystem::create_symlink(lock, dir / "to-lock");
  std::filesystem::create_symlink(dir.Path(), dir / "same-dir");
  const std::string name = dir.Path().filename().string();
  for (const std::string& spelling : {lock, dir / "to-lock", dir / "./lock", dir / "same-dir/lock",
                                      dir / ("same-dir/../" + name + "/lock")}) {
    SCOPED_TRACE(spelling);
    // The data path differs from the first producer's, so the refusal can come from the lock
    // alone.
    ExpectRefused(dir / "other-data", spelling, InUse(first.Pid()));
  }
  EXPECT_FALSE(Exists(dir / "other-data"));
  EXPECT_EQ(ReadFile(lock), "DataAvailable\n");

  // The first producer takes this lock for a line still waiting, so it has to go before the next
  // line can be handed off.
  std::filesystem::remove(lock);
  first.Send("still handed off\n");
  ASSERT_TRUE(Eventually([&] { return Exists(lock); }));
  EXPECT_EQ(ReadFile(dir / "data"), "still handed off\n");
  first.Type("q");
  EXPECT_EQ(first.WaitForExit().Code, 0);
  // The guard is gone after a normal stop, while the lock just made stays for its consumer.
  EXPECT_EQ(Names(dir), (std::set<std::string>{"data", "lock", "same-dir", "to-lock"}));
}

TEST(HandoffGuard, NoFileOfItsOwnIsLeftBesideTheLockAtAnyStop) {
  // These can all be caught, so the program has a chance to clean up. SIGKILL cannot be, and the
  // next test covers it.
  for (const int signal_number : {SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGBUS}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    Session session(dir / "data", dir / "lock");
    ASSERT_TRUE(session.WaitUntilRunning());
    session.Send("one\n");
    ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
    ASSERT_EQ(kill(session.Pid(), signal_number), 0);
    // The cleanup must not hide the cause: whoever waits for the program still sees it ended by
    // the signal that was sent.
    EXPECT_EQ(session.WaitForExit().Signal, signal_number);
    EXPECT_EQ(Names(dir), (std::set<std::string>{"data", "lock"}));
  }
}

TEST(HandoffGuard, OneLeftByAKilledProducerKeepsNoOneOut) {
  TempDir dir;
  {
    Session killed(dir / "data", dir / "lock");
    ASSERT_TRUE(killed.WaitUntilRunning());
    ASSERT_EQ(kill(killed.Pid(), SIGKILL), 0);
    ASSERT_EQ(killed.WaitForExit().Signal, SIGKILL);
  }
  // The file outlives the killed process, but its flock does not: the kernel drops it when the
  // last descriptor is closed. A guard file that no one holds is therefore no reason to refuse.
  ASSERT_TRUE(Exists(dir / "lock.rxhandoff"));
  Session next(dir / "data", dir / "lock");
  ASSERT_TRUE(next.WaitUntilRunning());
  next.Send("taken over\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
  EXPECT_EQ(ReadFile(dir / "data"), "taken over\n");
  next.Type("q");
  EXPECT_EQ(next.WaitForExit().Code, 0);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"data", "lock"}));
}

// A lock directory that comes later is guarded before its first lock, and
// whoever guards it first keeps it.
TEST(HandoffGuard, ALockDirectoryThatComesLaterIsGuardedBeforeItsFirstLock) {
  TempDir dir;
  const std::string later = dir / "later";
  Session first(dir / "data", later + "/lock");
  ASSERT_TRUE(first.WaitUntilRunning());
  first.Send("early\n");
  ASSERT_TRUE(first.Output().WaitFor("Rx: 'early'"));
  // The directory is made only after the failure has been reported; made earlier, it could let
  // this line be handed off too. The line is not kept for later: the first lock that appears goes
  // with the line after it.
  ASSERT_TRUE(first.Output().WaitFor("Error opening lock file!")) << first.Output().Text();
  std::filesystem::create_directory(later);
  first.Send("guarded\n");
  ASSERT_TRUE(Eventually([&] { return Exists(later + "/lock"); })) << first.Output().Text();
  EXPECT_EQ(ReadFile(dir / "data"), "guarded\n");
  ExpectRefused(dir / "other-data", later + "/lock", InUse(first.Pid()));
  first.Type("q");
  EXPECT_EQ(first.WaitForExit().Code, 0);
  EXPECT_FALSE(Exists(later + "/lock.rxhandoff"));
}

// Guarded as soon as the directory is there, with no line to hand off yet.
TEST(HandoffGuard, ALockDirectoryThatComesLaterIsGuardedWithoutWaitingForALine) {
  TempDir dir;
  const std::string later = dir / "later";
  Session first(dir / "data", later + "/lock");
  ASSERT_TRUE(first.WaitUntilRunning());
  std::filesystem::create_directory(later);
  // The second producer must not start before this, or it could take the guard first.
  ASSERT_TRUE(Eventually([&] { return Exists(later + "/lock.rxhandoff"); })) << "not guarded before a line";
  ExpectRefused(dir / "other-data", later + "/lock", InUse(first.Pid()));
  first.Type("q");
  EXPECT_EQ(first.WaitForExit().Code, 0);
  EXPECT_FALSE(Exists(later + "/lock.rxhandoff"));
}

// The directory arrives with another producer's guard in it (moved into
// place): the late one ends without handing anything off.
TEST(HandoffGuard, AProducerThatFindsItsLateDirectoryTakenHandsNothingOffAndFails) {
  TempDir dir;
  const std::string later = dir / "later";
  const std::string staging = dir / "staging";
  std::filesystem::create_directory(staging);
  // Started while the lock directory is missing, so it runs without a guard. The holder then takes
  // one in the staging directory.
  Session late(dir / "data", later + "/lock");
  ASSERT_TRUE(late.WaitUntilRunning());
  Session holder(dir / "holder-data", staging + "/lock");
  ASSERT_TRUE(holder.WaitUntilRunning());
  // The flock belongs to the open file and not to its path, so the holder still has its guard
  // after the directory is renamed.
  std::filesystem::rename(staging, later);
  late.Send("unguarded\n");
  // No key and no signal: the program ends by itself on finding the guard taken. Whether it finds
  // that before or after reading the line, neither data nor lock may appear.
  const ExitStatus status = late.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 1);
  EXPECT_TRUE(late.Output().WaitFor(InUse(holder.Pid()) + "\n\r")) << late.Output().Text();
  EXPECT_TRUE(SameAttributes(Attributes(late.Console().Master), late.ConsoleBefore()));
  EXPECT_FALSE(Exists(dir / "data"));
  EXPECT_FALSE(Exists(later + "/lock"));
  holder.Type("q");
  EXPECT_EQ(holder.WaitForExit().Code, 0);
}

// The guard stays where the locks go: gone from there while the program
// runs, idle or with a line waiting, it is taken again within a second, so
// a producer started then is refused, and the next lock is made there.
TEST(HandoffGuard, GoneWhileRunningItIsTakenAgainWhereTheLocksGo) {
  struct Case {
    const char* What;
    // Decides how the case goes on: with a line waiting, removing the lock releases it; without
    // one, a new line has to be sent.
    bool LineWaits;
    std::function<void(const std::string& lock_dir)> Take;
  };
  const std::vector<Case> cases{
      Case{"guard removed while idle", false,
           [](const std::string& lock_dir) { std::filesystem::remove(lock_dir + "/lock.rxhandoff"); }},
      Case{"lock directory made again while idle", false,
           [](const std::string& lock_dir) {
             std::filesystem::remove_all(lock_dir);
             std::filesystem::create_directory(lock_dir);
           }},
      Case{"lock directory made again, with a lock in it, while a line waits", true,
           [](const std::string& lock_dir) {
             // Swapped in whole, so that the lock is never seen gone.
             const std::string staging = lock_dir + ".new";
             std::filesystem::create_directory(staging);
             WriteFile(staging + "/lock", "consumer's\n");
             ASSERT_EQ(renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, lock_dir.c_str(), RENAME_EXCHANGE), 0);
             // After the exchange this name has the old directory, with the old lock and the guard
             // the program still holds open.
             std::filesystem::remove_all(staging);
           }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    const std::string lock_dir = dir / "ld";
    const std::string lock = lock_dir + "/lock";
    std::filesystem::create_directory(lock_dir);
    Session first(dir / "data", lock);
    ASSERT_TRUE(first.WaitUntilRunning());
    // A first line, so that what the hand-off keeps open is open already.
    first.Send("first\n");
    ASSERT_TRUE(Eventually([&] { return ReadFile(lock) == "DataAvailable\n"; })) << first.Output().Text();
    // The baseline for the check at the end: a program that took a new guard without closing the
    // old one would have one descriptor more.
    const std::size_t descriptors = OpenDescriptors(first.Pid());
    if (c.LineWaits) {
      // Marks the lock as the consumer's, so that DataAvailable seen later can only come from a
      // lock made anew.
      WriteFile(lock, "consumer's\n");
      first.Send("waiting\n");
      // The line has to be read and held back before the directory is swapped; otherwise the case
      // would be no different from the idle ones.
      ASSERT_TRUE(first.Output().WaitFor("Rx: 'waiting'"));
    } else {
      std::filesystem::remove(lock);
    }
    c.Take(lock_dir);
    // Twice the second promised above, to leave room for a busy machine.
    EXPECT_TRUE(Eventually([&] { return Exists(lock + ".rxhandoff"); }, 2s)) << "not guarded again in time";
    ExpectRefused(dir / "second-data", lock, InUse(first.Pid()));
    if (c.LineWaits) {
      std::filesystem::remove(lock);
    } else {
      first.Send("handed off\n");
    }
    ASSERT_TRUE(Eventually([&] { return ReadFile(lock) == "DataAvailable\n"; })) << first.Output().Text();
    EXPECT_EQ(ReadFile(dir / "data"), c.LineWaits ? "waiting\n" : "handed off\n");
    EXPECT_EQ(OpenDescriptors(first.Pid()), descriptors) << "the guard let go is still open";
    first.Type("q");
    EXPECT_EQ(first.WaitForExit().Code, 0);
    EXPECT_FALSE(Exists(lock + ".rxhandoff"));
  }
}

// A lock directory reached through a symlink that is pointed elsewhere
// while the program runs: the guard and the locks stay in the directory
// resolved at the start, and a producer started on the new one has its own.
TEST(HandoffGuard, ASymlinkedLockDirectoryRepointedIsNotFollowed) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  std::filesystem::create_directory_symlink("a", dir / "spool");
  Session first(dir / "data-a", dir / "spool/lock");
  // The symlink may be pointed elsewhere only after the program has resolved it, and that is done
  // by the time it runs.
  ASSERT_TRUE(first.WaitUntilRunning());
  std::filesystem::remove(dir / "spool");
  std::filesystem::create_directory_symlink("b", dir / "spool");
  Session second(dir / "data-b", dir / "spool/lock");
  ASSERT_TRUE(second.WaitUntilRunning()) << second.Output().Text();
  first.Send("to a\n");
  second.Send("to b\n");
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir / "a/lock") == "DataAvailable\n"; }))
      << first.Output().Text();
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir / "b/lock") == "DataAvailable\n"; }))
      << second.Output().Text();
  EXPECT_TRUE(Exists(dir / "a/lock.rxhandoff"));
  EXPECT_TRUE(Exists(dir / "b/lock.rxhandoff"));
  EXPECT_EQ(ReadFile(dir / "data-a"), "to a\n");
  EXPECT_EQ(ReadFile(dir / "data-b"), "to b\n");
  first.Type("q");
  second.Type("q");
  EXPECT_EQ(first.WaitForExit().Code, 0);
  EXPECT_EQ(second.WaitForExit().Code, 0);
  EXPECT_FALSE(Exists(dir / "a/lock.rxhandoff"));
  EXPECT_FALSE(Exists(dir / "b/lock.rxhandoff"));
}

// Whatever a guard file holds, the message names the process holding its
// flock.
TEST(HandoffGuard, InUseNamesTheLiveHolderNeverAPidInTheFile) {
  TempDir dir;
  const std::string lock = dir / "lock";
  Session first(dir / "data", lock);
  ASSERT_TRUE(first.WaitUntilRunning());
  // An empty file, pids other than the holder's and text that is no pid: the message expected is
  // the same for all of them.
  for (const char* content : {"", "1\n", "4194304\n", "not a pid"}) {
    SCOPED_TRACE(testing::PrintToString(content));
    WriteFile(lock + ".rxhandoff", content);
    ExpectRefused(dir / "other-data", lock, InUse(first.Pid()));
  }
  first.Type("q");
  EXPECT_EQ(first.WaitForExit().Code, 0);
}

// Another producer's guard in place of the program's own (its own removed
// by hand, a new one taken) is left alone at the stop, a crash included.
TEST(HandoffGuard, AStopRemovesTheGuardOnlyWhileItIsItsOwn) {
  for (const int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    const std::string guard = dir / "lock.rxhandoff";
    Session session(dir / "data", dir / "lock");
    ASSERT_TRUE(session.WaitUntilRunning());
    // Held still, so that its look at the guard cannot come first and end it.
    ASSERT_EQ(kill(session.Pid(), SIGSTOP), 0);
    // kill returns before the process has stopped, so its state is polled until it shows T.
    ASSERT_TRUE(Eventually([&] { return ProcessState(session.Pid()) == 'T'; }));
    WriteFile(dir / "other", "");
    const int other = open((dir / "other").c_str(), O_RDONLY | O_CLOEXEC);
    // The test plays the other producer. The lock stays with the file through the rename below,
    // which puts it in the guard's place in one step.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(rename((dir / "other").c_str(), guard.c_str()), 0);
    const struct stat before = Status(guard);
    // Sent while the process is stopped, so it stays pending and is delivered when SIGCONT wakes
    // it. In the other order the program could look at the guard first and end for that reason.
    ASSERT_EQ(kill(session.Pid(), signal_number), 0);
    ASSERT_EQ(kill(session.Pid(), SIGCONT), 0);
    EXPECT_EQ(session.WaitForExit().Signal, signal_number);
    ASSERT_TRUE(Exists(guard)) << "another producer's guard was removed";
    EXPECT_EQ(Status(guard).st_ino, before.st_ino);
    // Closed last, because closing the descriptor gives up the flock that makes the guard another
    // producer's.
    close(other);
  }
}

// A guard that cannot be used where the lock's directory came after the
// start: said once, for what it is, and no lock made until it can be.
TEST(HandoffGuard, OneThatFailsWhileRunningIsSaidOnceForWhatItIs) {
  struct Case {
    const char* What;
    std::function<void(const std::string& guard)> Plant;
    std::string Reason;
  };
  std::vector<Case> cases{{"a directory",
                           [](const std::string& guard) { std::filesystem::create_directory(guard); },
                           "not a regular file"}};
  if (geteuid() == 0) {
    cases.push_back({"another user's",
                     [](const std::string& guard) {
                       WriteFile(guard, "");
                       ASSERT_EQ(chown(guard.c_str(), Nobody, Nobody), 0);
                     },
                     "owned by another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    const std::string later = dir / "later";
    const std::string staging = dir / "staging";
    std::filesystem::create_directory(staging);
    // Planted before the directory is moved into place, so the program never sees the directory
    // without it and cannot take a guard of its own first.
    c.Plant(staging + "/lock.rxhandoff");
    Session session(dir / "data", later + "/lock");
    ASSERT_TRUE(session.WaitUntilRunning());
    std::filesystem::rename(staging, later);
    const std::string said =
        "RxLockFile cannot be guarded: " + later + "/lock.rxhandoff: " + c.Reason + "\n\r";
    ASSERT_TRUE(session.Output().WaitFor(said)) << session.Output().Text();
    session.Send("one\ntwo\n");
    // Without a guard no lock is made, and so nothing holds the second line back: it replaces the
    // first in the data file.
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir / "data") == "two\n"; })) << session.Output().Text();
    EXPECT_FALSE(Exists(later + "/lock")) << "a lock made unguarded";
    std::filesystem::remove(later + "/lock.rxhandoff");
    // The program takes the guard once the obstacle is gone, without a line to prompt it. Waiting
    // for that keeps the third line from being one more without a lock.
    ASSERT_TRUE(Eventually([&] { return Exists(later + "/lock.rxhandoff"); }));
    session.Send("three\n");
    ASSERT_TRUE(Eventually([&] { return Exists(later + "/lock"); })) << session.Output().Text();
    EXPECT_EQ(ReadFile(dir / "data"), "three\n");
    session.Type("q");
    EXPECT_EQ(session.WaitForExit().Code, 0);
    const std::string text = session.Output().Final();
    EXPECT_EQ(text.find(said), text.rfind(said)) << "said again";
    EXPECT_EQ(text.find("Error opening lock file!"), std::string::npos) << text;
  }
}

TEST(HandoffFiles, ExactContentForEveryLengthAndNoDescriptorLeft) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  const std::size_t at_start = OpenDescriptors(session.Pid());
  for (int n = 0; n < 2000; ++n) {
    // Lengths go up and down, so a line shorter than the last must not keep its
    // tail; capitals only, as a lower-case q would end the run.
    const auto length = static_cast<std::size_t>((n * 37) % 200);
    const std::string line = std::string(length, static_cast<char>('A' + n % 26)) + std::to_string(n);
    session.Send(line + "\n");
    ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); })) << n;
    // Read once, with no waiting: the lock is made after the data file is complete, so its
    // existence is enough.
    ASSERT_EQ(ReadFile(dir / "data"), line + "\n");
    // The lock is made, then written: its content is whole once it is closed.
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir / "lock") == "DataAvailable\n"; })) << n;
    std::filesystem::remove(dir / "lock");
  }
  EXPECT_EQ(OpenDescriptors(session.Pid()), at_start) << "descriptors left open by the hand-off";
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  // The test removed the last lock and the program its guard, which leaves the data file alone.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "data") << name << " left behind";
  }
}

// What a consumer that watches the directory with inotify learns, in order,
// until `done` says it has seen enough.
std::vector<std::string> DirectoryEvents(int watch,
                                         const std::function<bool(const std::vector<std::string>&)>& done) {
  std::vector<std::string> seen;
  const auto deadline = Clock::now() + Patience;
  // Aligned for inotify_event, because the bytes are read through a pointer to that type.
  alignas(inotify_event) std::array<char, 4096> buffer{};
  // Running out of time is not reported here: the events seen so far are returned, and the caller
  // has to check that the one it waited for is among them.
  while (!done(seen) && Clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    // A short wait, so that the deadline is looked at again even when nothing happens. A timeout
    // and an interrupted poll both just go round again.
    if (poll(&ready, 1, 50) != 1) {
      continue;
    }
    const ssize_t got = read(watch, buffer.data(), buffer.size());
    // One read can return several events. If it fails, got is negative and the loop does not run.
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      const std::string name = event->len > 0 ? event->name : "";
      if ((event->mask & IN_CREATE) != 0) {
        seen.push_back("create " + name);
      }
      if ((event->mask & IN_CLOSE_WRITE) != 0) {
        seen.push_back("close_write " + name);
      }
      // Records vary in size: a fixed header, then len bytes of name with its padding. Stepping by
      // the length of the text instead would land inside the record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return seen;
}

TEST(HandoffFiles, WatchersSeeTheDataClosedBeforeTheLockIsCreatedAndClosed) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  // Set up once the program is running, so that the making of its guard at start-up is not among
  // the events.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.Path().c_str(), IN_CREATE | IN_CLOSE_WRITE), 0);
  for (const char* line : {"one\n", "two\n", "three\n"}) {
    SCOPED_TRACE(line);
    session.Send(line);
    const auto events = DirectoryEvents(watch, [](const std::vector<std::string>& seen) {
      return std::find(seen.begin(), seen.end(), "close_write lock") != seen.end();
    });
    // An event that is missing gets the position events.size(), past all the others. The lock's
    // close is therefore checked to be present before the order is compared.
    const auto position = [&](const std::string& event) {
      return std::find(events.begin(), events.end(), event) - events.begin();
    };
    ASSERT_LT(position("close_write lock"), static_cast<std::ptrdiff_t>(events.size()))
        << "a consumer waiting for the lock to be written never hears of it: "
        << testing::PrintToString(events);
    EXPECT_LT(position("close_write data"), position("create lock")) << testing::PrintToString(events);
    EXPECT_LT(position("create lock"), position("close_write lock")) << testing::PrintToString(events);
    for (const std::string& event : events) {
      // The space belongs to the match: it makes data or lock the whole name and not just the end
      // of a longer one.
      EXPECT_TRUE(event.ends_with(" data") || event.ends_with(" lock"))
          << "a file of its own beside them: " << event;
    }
    EXPECT_EQ(ReadFile(dir / "lock"), "DataAvailable\n");
    // Removing a file raises neither of the events watched for, so the next round starts with a
    // clear list.
    std::filesystem::remove(dir / "lock");
  }
  close(watch);
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
