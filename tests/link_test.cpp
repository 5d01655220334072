// SPDX-License-Identifier: MIT
// The serial link as it fails in the field: unplugged and back, shared with a
// second program, slow to take keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "harness.hpp"

namespace rxtest {
namespace {

// Pseudo-terminals of a devpts instance of the test's own, mounted in a
// mount namespace of its own: numbers start at 0, and a free number is handed
// out again at once, as on a machine where terminals come and go.
class PrivatePts {
 public:
  struct Master {
    int Fd = -1;
    int Number = -1;
    std::string SlavePath;
    Master() = default;
    Master(const Master&) = delete;
    Master& operator=(Master&& other) noexcept {
      Close();
      Fd = std::exchange(other.Fd, -1);
      Number = other.Number;
      SlavePath = std::move(other.SlavePath);
      return *this;
    }
    ~Master() { Close(); }
    void Close() {
      if (Fd >= 0) {
        close(Fd);
        Fd = -1;
      }
    }
  };

  // Made while the test has no thread of its own yet: a process with threads
  // cannot leave its mount namespace.
  explicit PrivatePts(std::string directory) : directory_(std::move(directory)) {
    if (!OwnMountNamespace() || mkdir(directory_.c_str(), 0755) != 0 ||
        mount("devpts", directory_.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
      error_ = errno;
      return;
    }
    mounted_ = true;
  }
  ~PrivatePts() {
    if (mounted_) {
      umount2(directory_.c_str(), MNT_DETACH);
    }
  }
  PrivatePts(const PrivatePts&) = delete;
  PrivatePts& operator=(const PrivatePts&) = delete;

  [[nodiscard]] bool Mounted() const { return mounted_; }
  [[nodiscard]] std::string Why() const {
    return "no devpts instance of its own: " + std::string(std::strerror(error_));
  }

  // A new pseudo-terminal; nobody holds its slave yet.
  void Open(Master& master) const {
    master.Close();
    master.Fd = open((directory_ + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int unlock = 0;
    if (master.Fd < 0 || ioctl(master.Fd, TIOCSPTLCK, &unlock) != 0 ||
        ioctl(master.Fd, TIOCGPTN, &master.Number) != 0) {
      throw std::runtime_error(std::string("ptmx: ") + std::strerror(errno));
    }
    master.SlavePath = directory_ + "/" + std::to_string(master.Number);
  }

 private:
  // The namespace stays with this test process: no mount is seen outside it,
  // and none outlives it.
  static bool OwnMountNamespace() {
    static const bool own =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own;
  }

  std::string directory_;
  bool mounted_ = false;
  int error_ = 0;
};

std::string Digits(std::size_t size) {
  std::string keys;
  for (int n = 0; keys.size() < size; ++n) {
    keys += std::to_string(n) + ' ';  // digits and blanks: no stop key
  }
  return keys;
}

TEST(Link, LostDeviceIsReopenedByNameWhenItsLinkPointsAtANewNode) {
  TempDir dir;
  const std::string port = dir / "port";
  auto first = std::make_unique<Pty>();
  Repoint(port, first->SlaveName);
  Session session({{port, "115200", dir / "data", dir / "lock"}});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(Eventually([&] { return IsSetUp(first->Slave); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(first->Master, "one\npart");
  ASSERT_TRUE(consumer.WaitForLines(1));

  Pty second;  // made first, so it cannot reuse the old node's number
  Unplug(*first, port);
  const std::string lost = "Device " + port + " lost (";
  ASSERT_TRUE(session.Output().WaitFor(lost)) << session.Output().Text();
  session.Type("dropped");
  ASSERT_TRUE(Eventually([&] { return BytesWaiting(session.Console().Slave) == 0; })) << "keys not read";
  ReleaseSlave(second);
  Repoint(port, second.SlaveName);
  ASSERT_TRUE(session.Output().WaitFor("Device " + port + " reopened\n\r")) << session.Output().Text();
  ASSERT_TRUE(Eventually([&] { return IsSetUp(second.Master); })) << "line settings as at start-up";
  std::this_thread::sleep_for(QuietAfterOpen);

  WriteAll(second.Master, "two\n");
  ASSERT_TRUE(consumer.WaitForLines(2));
  EXPECT_EQ(consumer.Lines()[1], "two") << "the unfinished line of the dead link was kept";
  session.Type("k");
  EXPECT_EQ(ReadCount(second.Master, 1), "k");
  session.Type("q");
  ASSERT_EQ(session.WaitForExit().Code, 0);
  const std::string text = session.Output().Final();
  const auto lost_at = text.find(lost);
  ASSERT_NE(lost_at, std::string::npos);
  const auto lost_end = text.find("), reopening\n\r", lost_at);
  ASSERT_NE(lost_end, std::string::npos);
  EXPECT_EQ(text.substr(lost_end), "), reopening\n\rDevice " + port + " reopened\n\rRx: 'two'\n\r")
      << "nothing else while the device was away";
  EXPECT_EQ(text.find("lost", lost_end + 1), std::string::npos) << "the loss was said more than once";
}

// The simulated instrument, as a user runs it: its first line names its device.
struct Simulator {
  Pipe Out;
  std::unique_ptr<Process> Program;
  std::string Path;
  Simulator() {
    Program = std::make_unique<Process>(std::vector<std::string>{BinaryPath("rxsim"), "--interval", "0.05"},
                                        Process::Io{-1, -1, Out.Write, Out.Write});
    Out.CloseWrite();
    const std::string printed =
        ReadUntil(Out.Read, [](const std::string& text) { return text.find('\n') != std::string::npos; });
    Path = printed.substr(0, printed.find('\n'));
  }
};

// A simulator started again is open by nobody but the program: it is taken.
TEST(Link, ARestartedSimulatorIsTakenAgain) {
  TempDir dir;
  const std::string port = dir / "port";
  auto first = std::make_unique<Simulator>();
  Repoint(port, first->Path);
  Session session({{port, "115200", dir / "data", dir / "lock"}});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(consumer.WaitForLines(1)) << session.Output().Text();

  Simulator second;  // started first, so it cannot reuse the old node's number
  std::filesystem::remove(port);
  first.reset();
  ASSERT_TRUE(session.Output().WaitFor("Device " + port + " lost (")) << session.Output().Text();
  Repoint(port, second.Path);
  ASSERT_TRUE(session.Output().WaitFor("Device " + port + " reopened\n\r")) << session.Output().Text();
  const std::size_t before = consumer.Lines().size();
  EXPECT_TRUE(consumer.WaitForLines(before + 2)) << "no readings from the new simulator";
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Link, LineHeldForTheLockIsDeliveredWhileTheDeviceIsAway) {
  TempDir dir;
  WriteFile(dir / "lock", "");
  const std::string port = dir / "port";
  Pty device;
  Repoint(port, device.SlaveName);
  Session session({{port, "115200", dir / "data", dir / "lock"}});
  ASSERT_TRUE(Eventually([&] { return IsSetUp(device.Slave); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(device.Master, "held\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'held'\n\r"));
  Unplug(device, port);
  unlink((dir / "lock").c_str());
  EXPECT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
  EXPECT_EQ(ReadFile(dir / "data"), "held\n");
  EXPECT_TRUE(session.Output().WaitFor("lost ("));
  session.Type("q");
  const ExitStatus status = session.WaitForExit(100ms + Patience);
  EXPECT_EQ(status.Code, 0);
  EXPECT_EQ(ReadFile(dir / "data"), "held\n") << "the line under the lock was touched";
}

TEST(Link, SecondProgramOnTheSamePortIsRefusedAndTouchesNothing) {
  TempDir dir;
  WriteFile(dir / "lock", "");  // keeps the first program in its wait, not reading
  Session first(dir / "data", dir / "lock");
  ASSERT_TRUE(first.WaitUntilRunning());
  first.Send("line\n");
  ASSERT_TRUE(first.Output().WaitFor("Rx: 'line'\n\r"));
  first.Send("unread");
  ASSERT_TRUE(Eventually([&] { return BytesWaiting(first.Device().Slave) == 6; }));
  const termios settings = Attributes(first.Device().Slave);

  Pty console;
  const std::string device = first.Device().SlaveName;
  Pipe output;
  Process other({BinaryPath("rxhandoff"), device, "9600", dir / "data2", dir / "lock2"},
                {console.Slave, -1, output.Write, output.Write});
  output.CloseWrite();
  const ExitStatus status = other.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 1);
  const std::string text =
      ReadUntil(output.Read, [](const std::string&) { return false; });  // to the end of output
  EXPECT_NE(
      text.find("Error opening device " + device + ": Device or resource busy (held by rxhandoff, pid " +
                std::to_string(first.Pid()) + ")\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(BytesWaiting(first.Device().Slave), 6U) << "the device's input was read or flushed";
  EXPECT_TRUE(SameAttributes(Attributes(first.Device().Slave), settings));
  EXPECT_FALSE(Exists(dir / "data2"));
}

// As Session::Type, but gives up at the deadline instead of hanging on a
// program that stopped reading keys.
bool TypeWithin(Session& session, std::string_view keys, Clock::duration patience = Patience) {
  const int console = session.Console().Master;
  const int flags = fcntl(console, F_GETFL);
  fcntl(console, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = Clock::now() + patience;
  while (!keys.empty() && Clock::now() < deadline) {
    const ssize_t written = write(console, keys.data(), keys.size());
    if (written > 0) {
      keys.remove_prefix(static_cast<std::size_t>(written));
    } else {
      pollfd room{console, POLLOUT, 0};
      poll(&room, 1, 10);
    }
  }
  fcntl(console, F_SETFL, flags);
  return keys.empty();
}

// What reaches the device's far side once the program is gone and the test
// lets go of the slave too: the rest of what was written, then the end.
std::string LeftForTheFarSide(Session& session) {
  close(session.Device().Slave);
  session.Device().Slave = -1;
  return ReadUntil(session.Device().Master, [](const std::string&) { return false; });
}

// The device takes nothing (its output held, as by XOFF): the first 64 KiB
// of keys wait, those typed beyond them are still read and dropped, said
// once, and the ones that waited reach the device in order once it takes
// them. Keys read after the queue has room again follow them.
TEST(Link, KeysMeetingAFullDeviceArriveInOrderWhileLinesStillFlow) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  ASSERT_EQ(tcflow(session.Device().Slave, TCOOFF), 0);
  constexpr std::size_t Queue = std::size_t{64} * 1024;
  const std::string keys = Digits(Queue + std::size_t{8} * 1024);
  const std::string dropped = "Device " + session.Device().SlaveName + " takes no keys";
  ASSERT_TRUE(TypeWithin(session, keys));
  ASSERT_TRUE(session.Output().WaitFor(dropped)) << "keys beyond a full queue not read, or not said";
  session.Send("meanwhile\n");
  EXPECT_TRUE(consumer.WaitForLines(1)) << "lines stopped while keys waited";
  ASSERT_EQ(tcflow(session.Device().Slave, TCOON), 0);
  std::string arrived = ReadCount(session.Device().Master, Queue);
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  arrived += LeftForTheFarSide(session);
  ASSERT_GE(arrived.size(), Queue);
  EXPECT_TRUE(arrived.substr(0, Queue) == keys.substr(0, Queue)) << "keys lost or out of order";
  std::string later = arrived.substr(Queue);
  if (!later.empty() && later.back() == 'q') {
    later.pop_back();
  }
  const auto later_at = keys.find(later, Queue + 1);
  EXPECT_TRUE(later.empty() || (later_at != std::string::npos && later_at > Queue))
      << "keys typed while the queue was full were sent, or later keys came out of order";
  const std::string text = session.Output().Final();
  EXPECT_EQ(text.find(dropped, text.find(dropped) + 1), std::string::npos)
      << "the drop was said more than once";
}

struct SlowDevice {
  const char* Name;
  std::size_t Keys;
  bool FlowStopped;  // the device's output held, as by XOFF or a stuck USB device
};

void StopWhileTheDeviceTakesNothing(const SlowDevice& test) {
  SCOPED_TRACE(test.Name);
  constexpr std::size_t FarSideInput = 4096;
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  if (test.FlowStopped) {
    ASSERT_EQ(tcflow(session.Device().Slave, TCOOFF), 0);
  }
  const std::string keys = Digits(test.Keys);
  ASSERT_TRUE(TypeWithin(session, keys)) << "keys not read while the device was slow";
  ASSERT_TRUE(Eventually([&] { return BytesWaiting(session.Console().Slave) == 0; }))
      << "keys left unread while the device was slow";
  const auto typed = Clock::now();
  session.Type("q");
  const ExitStatus status = session.WaitForExit(1s);
  EXPECT_TRUE(status.Exited) << "still running 1 s after the stop key";
  EXPECT_EQ(status.Code, 0);
  // A duration literal in a comparison stops cppcheck, so it is spelled out.
  EXPECT_LT(Clock::now() - typed, std::chrono::seconds(1));
  if (test.FlowStopped) {
    ASSERT_EQ(tcflow(session.Device().Slave, TCOON), 0);
  }
  const std::string arrived = LeftForTheFarSide(session);
  EXPECT_LE(arrived.size(), FarSideInput) << "bytes the device had not taken were sent after the stop";
  EXPECT_EQ(keys.substr(0, arrived.size()), arrived) << "keys out of order";
}

// The lost pseudo-terminal's number goes to a shell's new terminal, and the
// link still points at it: the program must not take someone else's
// terminal. Then a free one behind the repointed link is taken; it has the
// same number in another devpts instance, where the shell has no part.
TEST(Link, ReopenLeavesAStrangersTerminalAloneAndTakesAFreeOneLater) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a devpts instance of its own";
  }
  TempDir dir;
  const PrivatePts pts(dir / "pts");
  const PrivatePts other(dir / "other");
  if (!pts.Mounted() || !other.Mounted()) {
    GTEST_SKIP() << pts.Why();
  }
  const std::string port = dir / "port";
  PrivatePts::Master lost;
  pts.Open(lost);
  Repoint(port, lost.SlavePath);
  Session session({{port, "115200", dir / "data", dir / "lock"}});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(Eventually([&] { return IsSetUp(lost.Fd); }));
  lost.Close();
  ASSERT_TRUE(session.Output().WaitFor("Device " + port + " lost (")) << session.Output().Text();

  // Free once the program has closed it.
  PrivatePts::Master stranger;
  ASSERT_TRUE(Eventually([&] {
    pts.Open(stranger);
    return stranger.Number == lost.Number;
  })) << "the number was not handed out again";
  OpenCounter tries(stranger.SlavePath);
  const int slave = open(stranger.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // A shell in a session of its own on it, reading a line, as at a login.
  Process shell({"/bin/sh", "-c", "read line; echo \"got $line\"; read rest"}, {slave});
  close(slave);
  ASSERT_TRUE(Eventually([&] { return tcgetsid(stranger.Fd) == shell.Pid(); })) << "not its terminal";
  WriteAll(stranger.Fd, "secret");  // half a line: the shell has not read it yet
  ASSERT_EQ(ReadCount(stranger.Fd, 6), "secret") << "its own echo";
  const termios before = Attributes(stranger.Fd);

  const int first_tries = tries.Count();
  const std::string reopened = "Device " + port + " reopened";
  constexpr int Tries = 6;  // twice a second: about three seconds
  ASSERT_TRUE(Eventually([&] {
    return tries.Count() >= first_tries + Tries / 2 ||
           session.Output().Text().find(reopened) != std::string::npos;
  })) << "no reopen tried";
  session.Type("keys");
  EXPECT_TRUE(Eventually([&] { return tries.Count() >= first_tries + Tries; })) << "reopen no longer tried";
  EXPECT_EQ(session.Output().Text().find(reopened), std::string::npos) << "the stranger's terminal taken";
  EXPECT_TRUE(SameAttributes(Attributes(stranger.Fd), before)) << "the stranger's terminal was set up";
  EXPECT_EQ(SentSoFar(stranger.Fd, stranger.SlavePath), "") << "bytes written to the stranger's terminal";
  const int probe = open(stranger.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the stranger's terminal is locked";
  close(probe);
  WriteAll(stranger.Fd, "\n");
  const std::string answer = ReadUntil(stranger.Fd, [](const std::string& text) {
    return text.find("got ") != std::string::npos && text.back() == '\n';
  });
  EXPECT_EQ(answer, "\r\ngot secret\r\n") << "its input was read by the program";

  PrivatePts::Master free;
  other.Open(free);
  ASSERT_EQ(free.Number, stranger.Number);
  Repoint(port, free.SlavePath);
  ASSERT_TRUE(session.Output().WaitFor(reopened + "\n\r")) << session.Output().Text();
  ASSERT_TRUE(Eventually([&] { return IsSetUp(free.Fd); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(free.Fd, "two\n");
  ASSERT_TRUE(consumer.WaitForLines(1));
  EXPECT_EQ(consumer.Lines()[0], "two");
  session.Type("k");
  EXPECT_EQ(ReadCount(free.Fd, 1), "k");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  EXPECT_TRUE(SameAttributes(Attributes(stranger.Fd), before));
}

// Named by its own path this time: once the shell that got the number has
// ended, nobody holds the node, and it is taken as a device come back.
TEST(Link, ReopenTakesTheNodeOnceTheStrangerHasLetGo) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a devpts instance of its own";
  }
  TempDir dir;
  const PrivatePts pts(dir / "pts");
  if (!pts.Mounted()) {
    GTEST_SKIP() << pts.Why();
  }
  PrivatePts::Master lost;
  pts.Open(lost);
  const std::string device = lost.SlavePath;
  Session session({{device, "115200", dir / "data", dir / "lock"}});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(Eventually([&] { return IsSetUp(lost.Fd); }));
  lost.Close();
  ASSERT_TRUE(session.Output().WaitFor("Device " + device + " lost (")) << session.Output().Text();

  PrivatePts::Master stranger;
  ASSERT_TRUE(Eventually([&] {
    pts.Open(stranger);
    return stranger.SlavePath == device;
  })) << "the number was not handed out again";
  OpenCounter tries(device);
  const int slave = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  Process shell({"/bin/sh", "-c", "read line"}, {slave});
  close(slave);
  ASSERT_TRUE(Eventually([&] { return tcgetsid(stranger.Fd) == shell.Pid(); })) << "not its terminal";
  const termios before = Attributes(stranger.Fd);
  const std::string reopened = "Device " + device + " reopened";
  ASSERT_TRUE(Eventually([&] {
    return tries.Count() >= 3 || session.Output().Text().find(reopened) != std::string::npos;
  })) << "no reopen tried";
  EXPECT_EQ(session.Output().Text().find(reopened), std::string::npos) << "taken while the shell held it";
  EXPECT_TRUE(SameAttributes(Attributes(stranger.Fd), before));

  WriteAll(stranger.Fd, "bye\n");
  ASSERT_TRUE(shell.WaitForExit().Exited);
  ASSERT_TRUE(session.Output().WaitFor(reopened + "\n\r")) << session.Output().Text();
  ASSERT_TRUE(Eventually([&] { return IsSetUp(stranger.Fd); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(stranger.Fd, "two\n");
  ASSERT_TRUE(consumer.WaitForLines(1));
  EXPECT_EQ(consumer.Lines()[0], "two");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

// A pseudo-terminal holds about 20 KB written to its slave: 4 KB its far
// side's input takes, the rest in transit. What is in transit at the stop is
// dropped, and the stop key, queued behind what waits, is never sent.
TEST(Link, StopKeyEndsTheRunAtOnceWhileTheDeviceTakesNothing) {
  for (const SlowDevice& test :
       {SlowDevice{"far side not reading, more keys than the device holds", 40'000, false},
        SlowDevice{"output stopped, one key", 1, true}}) {
    StopWhileTheDeviceTakesNothing(test);
  }
}

}  // namespace
}  // namespace rxtest
