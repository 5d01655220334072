// The two hand-off files as a hostile file system offers them: paths that
// are not regular files, two names for one file, a lock that cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "harness.hpp"

namespace rxtest {
namespace {

std::string PathLines(const std::string& data, const std::string& lock) {
  return Cooked("RxDataFile=" + data + "\nRxLockFile=" + lock + "\n");
}

// Starts the program on paths that must be refused and checks that nothing
// but the path lines and `message` came of it.
void ExpectRefused(const std::string& data, const std::string& lock, const std::string& message) {
  Session session({{"DEVICE", "9600", data, lock}});
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 1);
  EXPECT_EQ(session.Output().Final(), PathLines(data, lock) + Cooked(message + "\n"));
  EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
  EXPECT_NE(Attributes(session.Device().Slave).c_lflag & ICANON, 0u) << "the device was set up";
}

TEST(HandoffPaths, ThatAreNotRegularFilesAreRefusedAtStartUp) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "directory");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    std::string Data, Lock, Message;
  };
  const std::string data = dir / "data";
  const std::string lock = dir / "lock";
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
  EXPECT_FALSE(Exists(dir / "nowhere"));
}

TEST(HandoffPaths, TwoNamesForOneFileAreRefusedAtStartUp) {
  TempDir dir;
  const std::string data = dir / "data";
  WriteFile(dir / "existing", "");
  ASSERT_EQ(link((dir / "existing").c_str(), (dir / "hard").c_str()), 0);
  std::filesystem::create_symlink(data, dir / "to-data");  // data does not exist yet
  std::filesystem::create_symlink(dir.Path(), dir / "same-dir");
  struct Case {
    std::string Data, Lock;
  };
  for (const Case& c : {Case{data, data}, Case{data, dir / "to-data"}, Case{dir / "to-data", data},
                        Case{dir / "existing", dir / "hard"}, Case{data, dir / "same-dir/data"},
                        Case{dir / "same-dir/../" + dir.Path().filename().string() + "/data", data}}) {
    SCOPED_TRACE(c.Data + " " + c.Lock);
    ExpectRefused(c.Data, c.Lock, "RxDataFile and RxLockFile are the same file");
  }
  EXPECT_FALSE(Exists(data));
}

TEST(HandoffLock, ThatCannotBeReadHoldsTheLineBackAndIsSaidOnce) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  std::filesystem::create_symlink("lock", dir / "lock");  // a loop: there, but not readable
  session.Send("waits\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'waits'\n\rError reading lock file!\n\r"))
      << session.Output().Text();
  EXPECT_FALSE(Exists(dir / "data")) << "a lock it could not read was taken as absent";
  std::filesystem::remove(dir / "lock");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
  EXPECT_EQ(ReadFile(dir / "data"), "waits\n");
  EXPECT_TRUE(Eventually([&] { return ReadFile(dir / "lock") == "DataAvailable\n"; }));
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  const std::string text = session.Output().Final();
  EXPECT_EQ(text.find("Error reading lock file!"), text.rfind("Error reading lock file!")) << "said again";
}

std::size_t OpenDescriptors(pid_t pid) {
  const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

TEST(HandoffFiles, ExactContentForEveryLengthAndNoDescriptorLeft) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  const std::size_t at_start = OpenDescriptors(session.Pid());
  std::size_t taken = 0;
  for (int n = 0; n < 2000; ++n) {
    // Lengths go up and down, so a line shorter than the last must not keep its
    // tail; capitals only, as a lower-case q would end the run.
    const auto length = static_cast<std::size_t>((n * 37) % 200);
    const std::string line = std::string(length, static_cast<char>('A' + n % 26)) + std::to_string(n);
    session.Send(line + "\n");
    ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); })) << n;
    ASSERT_EQ(ReadFile(dir / "data"), line + "\n");
    // The lock is made, then written: its content is whole once it is closed.
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir / "lock") == "DataAvailable\n"; })) << n;
    std::filesystem::remove(dir / "lock");
    ++taken;
  }
  EXPECT_EQ(taken, 2000u);
  EXPECT_EQ(OpenDescriptors(session.Pid()), at_start) << "descriptors left open by the hand-off";
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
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
  alignas(inotify_event) std::array<char, 4096> buffer{};
  while (!done(seen) && Clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, 50) != 1) {
      continue;
    }
    const ssize_t got = read(watch, buffer.data(), buffer.size());
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      const std::string name = event->len > 0 ? event->name : "";
      if ((event->mask & IN_CREATE) != 0) {
        seen.push_back("create " + name);
      }
      if ((event->mask & IN_CLOSE_WRITE) != 0) {
        seen.push_back("close_write " + name);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return seen;
}

TEST(HandoffFiles, WatchersSeeTheDataClosedBeforeTheLockIsCreatedAndClosed) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.Path().c_str(), IN_CREATE | IN_CLOSE_WRITE), 0);
  for (const char* line : {"one\n", "two\n"}) {
    SCOPED_TRACE(line);
    session.Send(line);
    const auto events = DirectoryEvents(watch, [](const std::vector<std::string>& seen) {
      return std::find(seen.begin(), seen.end(), "close_write lock") != seen.end();
    });
    const auto position = [&](const std::string& event) {
      return std::find(events.begin(), events.end(), event) - events.begin();
    };
    ASSERT_LT(position("close_write lock"), static_cast<std::ptrdiff_t>(events.size()))
        << "a consumer waiting for the lock to be written never hears of it: "
        << testing::PrintToString(events);
    EXPECT_LT(position("close_write data"), position("create lock")) << testing::PrintToString(events);
    EXPECT_LT(position("create lock"), position("close_write lock")) << testing::PrintToString(events);
    EXPECT_EQ(ReadFile(dir / "lock"), "DataAvailable\n");
    std::filesystem::remove(dir / "lock");
  }
  close(watch);
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
