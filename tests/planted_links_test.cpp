// SPDX-License-Identifier: MIT
// The hand-off files as a hostile neighbour plants them: links at their
// names, directories and guards of another user. Whatever is planted, the
// program follows no link, writes into nothing that is not its own regular
// file, and says what it found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>

#include "harness.hpp"

namespace rxtest {
namespace {

constexpr uid_t Nobody = 65534;

struct stat LinkStatus(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

bool IsEmptyDirectory(const std::string& path) { return std::filesystem::is_empty(path); }

// A directory as another user makes it, open to all.
void MakeTheirs(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(chown(path.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
}

// The same directory as the user's own.
void Adopt(const std::string& path) {
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// A process of another user holding the flock of `path` until it goes.
class ForeignHolder {
 public:
  explicit ForeignHolder(const std::string& path) {
    Pipe ready;
    // cppcheck-suppress useInitializationList ; the pipe must come before the fork
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = setgid(Nobody) == 0 && setuid(Nobody) == 0 ? open(path.c_str(), O_RDONLY) : -1;
      if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready.Write, "r", 1) != 1) {
        _exit(1);
      }
      pause();
      _exit(0);
    }
    ready.CloseWrite();
    char byte = 0;
    held_ = read(ready.Read, &byte, 1) == 1;
  }
  ~ForeignHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;
  [[nodiscard]] bool Held() const { return held_; }
  [[nodiscard]] pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Planted before the start: refused, with everything planted left as it was.
TEST(Planted, BeforeTheStartIsRefusedAndLeftAlone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to plant files of another user";
  }
  struct Case {
    const char* What;
    std::function<void(const TempDir&)> Plant;
    std::string Data, Lock;  // under the directory
    std::function<std::string(const TempDir&)> Says;
    std::string Planted;  // under the directory: what must stay as it was
  };
  std::unique_ptr<ForeignHolder> holder;
  const std::vector<Case> cases{
      {"a data directory of another user, open to all",
       [](const TempDir& dir) { MakeTheirs(dir / "shared"); }, "shared/data", "lock",
       [](const TempDir& dir) {
         return "RxDataFile cannot be used: " + (dir / "shared") + ": directory owned by another user";
       },
       "shared"},
      {"a lock directory of another user, open to all",
       [](const TempDir& dir) { MakeTheirs(dir / "shared"); }, "data", "shared/lock",
       [](const TempDir& dir) {
         return "RxLockFile cannot be used: " + (dir / "shared") + ": directory owned by another user";
       },
       "shared"},
      {"a directory of root's open to all, not sticky",
       [](const TempDir& dir) {
         ASSERT_EQ(mkdir((dir / "open").c_str(), 0700), 0);
         ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
       },
       "open/data", "lock",
       [](const TempDir& dir) {
         return "RxDataFile cannot be used: " + (dir / "open") + ": directory writable by others";
       },
       "open"},
      {"a guard of another user's",
       [](const TempDir& dir) {
         WriteFile(dir / "lock.rxhandoff", "1\n");
         ASSERT_EQ(chown((dir / "lock.rxhandoff").c_str(), Nobody, Nobody), 0);
       },
       "data", "lock",
       [](const TempDir& dir) {
         return "RxLockFile cannot be used: " + (dir / "lock.rxhandoff") + ": owned by another user";
       },
       "lock.rxhandoff"},
      {"a guard of the user's flocked by another user's process",
       [&holder](const TempDir& dir) {
         ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);  // for the other user to reach the guard
         WriteFile(dir / "lock.rxhandoff", "1\n");
         ASSERT_EQ(chmod((dir / "lock.rxhandoff").c_str(), 0644), 0);
         holder = std::make_unique<ForeignHolder>(dir / "lock.rxhandoff");
         ASSERT_TRUE(holder->Held());
       },
       "data", "lock",
       [&holder](const TempDir&) {
         return "RxLockFile is in use by another rxhandoff (pid " + std::to_string(holder->Pid()) +
                ", another user's process: cannot be verified)";
       },
       "lock.rxhandoff"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    c.Plant(dir);
    const struct stat before = LinkStatus(dir / c.Planted);
    const std::string content = ReadFile(dir / c.Planted).value_or("");
    Session session({{"DEVICE", "9600", dir / c.Data, dir / c.Lock}});
    const ExitStatus status = session.WaitForExit();
    EXPECT_EQ(status.Code, 1);
    EXPECT_EQ(session.Output().Final(), PathLines(dir / c.Data, dir / c.Lock) + Cooked(c.Says(dir) + "\n"));
    EXPECT_FALSE(IsSetUp(session.Device().Slave)) << "the device was set up";
    const struct stat after = LinkStatus(dir / c.Planted);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISDIR(after.st_mode)) {
      EXPECT_TRUE(IsEmptyDirectory(dir / c.Planted)) << "a file made in it";
    } else {
      EXPECT_EQ(ReadFile(dir / c.Planted).value_or(""), content);
    }
    EXPECT_FALSE(Exists(dir / "data"));
    EXPECT_FALSE(Exists(dir / "lock"));
    holder.reset();
  }
}

struct PlantFixture {
  TempDir Dir;
  TempDir Home;  // the victim's files, outside the hand-off directory
  Pty Other;     // a serial port the victim may write to
  [[nodiscard]] std::string Data() const { return Dir / "data"; }
  [[nodiscard]] std::string Lock() const { return Dir / "lock"; }
};

struct PlantCase {
  const char* What;
  std::string Data, Lock;  // under the directory
  std::function<void(const PlantFixture&)> Plant;
  std::function<std::string(const PlantFixture&)>
      Says;  // the message that comes of the line; empty: handed off
  std::function<void(const PlantFixture&)> Untouched;
  std::function<void(const PlantFixture&)> Clear;  // so that the next line goes
  bool Waits = false;                              // the line waits until then
};

// One case of the program running while a link or a foreign directory is
// planted, from the start to the stop key.
void PlantWhileRunning(const PlantCase& c) {
  PlantFixture f;
  const std::string data = f.Dir / c.Data;
  const std::string lock = f.Dir / c.Lock;
  Session session(data, lock);
  ASSERT_TRUE(session.WaitUntilRunning());
  c.Plant(f);
  int reader = -1;
  if (std::filesystem::is_fifo(data)) {
    reader = open(data.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  session.Send("planted\n");
  if (c.Says) {
    EXPECT_TRUE(session.Output().WaitFor("Rx: 'planted'\n\r" + c.Says(f))) << session.Output().Text();
    EXPECT_FALSE(std::filesystem::is_regular_file(lock)) << "a lock for a line not handed off";
  } else {
    EXPECT_TRUE(Eventually([&] { return ReadFile(lock) == "DataAvailable\n"; })) << session.Output().Text();
    // Read only once it is a file: a link to a port would hold the read.
    ASSERT_TRUE(S_ISREG(LinkStatus(data).st_mode)) << "the link was not replaced";
    EXPECT_EQ(ReadFile(data), "planted\n");
  }
  if (c.Untouched) {
    c.Untouched(f);
  }
  if (reader >= 0) {
    char byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0) << "written into the FIFO";
    close(reader);
  }
  if (c.Clear) {
    c.Clear(f);
    if (c.Waits) {
      ASSERT_TRUE(Eventually([&] { return ReadFile(lock) == "DataAvailable\n"; })) << session.Output().Text();
      EXPECT_EQ(ReadFile(data), "planted\n");
      std::filesystem::remove(lock);
    }
    session.Send("next\n");
    ASSERT_TRUE(Eventually([&] { return ReadFile(lock) == "DataAvailable\n"; })) << session.Output().Text();
    EXPECT_EQ(ReadFile(data), "next\n");
  }
  session.Type("q");
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited) << "ended by signal " << status.Signal;
  EXPECT_EQ(status.Code, 0);
  if (!c.Says) {
    EXPECT_EQ(session.Output().Final().find("Error"), std::string::npos) << session.Output().Text();
  }
}

// Planted while the program runs, before a line comes: no link is followed
// and nothing but a regular file of the program's own is written.
TEST(Planted, WhileRunningIsNeverFollowedOrWritten) {
  const bool root = geteuid() == 0;
  std::vector<PlantCase> cases{
      {"a symlink at the data file's name to a file", "data", "lock",
       [](const PlantFixture& f) {
         WriteFile(f.Home / "bashrc", "the victim's\n");
         std::filesystem::create_symlink(f.Home / "bashrc", f.Data());
       },
       nullptr, [](const PlantFixture& f) { EXPECT_EQ(ReadFile(f.Home / "bashrc"), "the victim's\n"); },
       nullptr},
      {"a symlink at the data file's name to a serial port", "data", "lock",
       [](const PlantFixture& f) { std::filesystem::create_symlink(f.Other.SlaveName, f.Data()); }, nullptr,
       [](const PlantFixture& f) { EXPECT_EQ(SentSoFar(f.Other), "") << "written into the port"; }, nullptr},
      {"a FIFO with a reader at the data file's name", "data", "lock",
       [](const PlantFixture& f) { ASSERT_EQ(mkfifo(f.Data().c_str(), 0600), 0); },
       [](const PlantFixture& f) {
         return "Error opening file!\n\rRxDataFile " + f.Data() + ": not a regular file\n\r";
       },
       nullptr, [](const PlantFixture& f) { std::filesystem::remove(f.Data()); }},
      {"a symlink at the lock's name to a new name", "data", "lock",
       [](const PlantFixture& f) { std::filesystem::create_symlink(f.Home / "made-by-rxhandoff", f.Lock()); },
       [](const PlantFixture& f) {
         return "RxLockFile " + f.Lock() + ": waiting for a consumer to remove it\n\r";
       },
       [](const PlantFixture& f) {
         EXPECT_FALSE(Exists(f.Home / "made-by-rxhandoff"));
         EXPECT_FALSE(Exists(f.Data())) << "written while a line waits";
       },
       [](const PlantFixture& f) { std::filesystem::remove(f.Lock()); }, true}};
  if (root) {
    cases.push_back({"a data directory made later by another user, open to all", "shared/data", "lock",
                     [](const PlantFixture& f) { MakeTheirs(f.Dir / "shared"); },
                     [](const PlantFixture& f) {
                       return "Error opening file!\n\rRxDataFile " + (f.Dir / "shared/data") + ": " +
                              (f.Dir / "shared") + ": directory owned by another user\n\r";
                     },
                     [](const PlantFixture& f) { EXPECT_TRUE(IsEmptyDirectory(f.Dir / "shared")); },
                     [](const PlantFixture& f) { Adopt(f.Dir / "shared"); }});
    cases.push_back({"a lock directory made later by another user, open to all", "data", "shared/lock",
                     [](const PlantFixture& f) { MakeTheirs(f.Dir / "shared"); },
                     [](const PlantFixture& f) {
                       return "Error opening lock file!\n\rRxLockFile " + (f.Dir / "shared/lock") + ": " +
                              (f.Dir / "shared") + ": directory owned by another user\n\r";
                     },
                     [](const PlantFixture& f) { EXPECT_TRUE(IsEmptyDirectory(f.Dir / "shared")); },
                     [](const PlantFixture& f) { Adopt(f.Dir / "shared"); }});
  }
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_NO_FATAL_FAILURE(PlantWhileRunning(c));
  }
}

}  // namespace
}  // namespace rxtest
