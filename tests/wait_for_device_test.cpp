// SPDX-License-Identifier: MIT
// --wait-for-device: a device missing at start is waited for and taken when
// it appears; any other open error still ends the run.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include "harness.hpp"

namespace rxtest {
namespace {

// Starts rxhandoff with --wait-for-device on a path that leads to no usable device, and checks its
// messages, its exit and the state of the console. The path is a name in a temporary directory
// that Repoint can direct at a pseudo-terminal or a file while the program runs, which is how a
// device appears. Tests that make one appear wait for the line built by Missing before they
// repoint; done sooner, the program might find the device at its first try and never wait.
std::string Missing(const std::string& port, const std::string& reason) {
  return "Device " + port + " missing (" + reason + "), waiting\n";
}

// A node that is there but gives no device: opening it fails with ENXIO, as
// a serial node does for a moment while its adapter comes or goes.
class SocketNode {
 public:
  // Binding creates a socket node at `path`. No listen or accept is needed, as the node only has
  // to exist for open to fail on it.
  explicit SocketNode(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy leaves out its last byte, so the name stays terminated.
    // A longer path would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  }
  // Closing the socket does not remove the node from the directory.
  ~SocketNode() { close(fd_); }
  // A copy would close the same descriptor a second time.
  SocketNode(const SocketNode&) = delete;
  SocketNode& operator=(const SocketNode&) = delete;

 private:
  int fd_;
};

struct AbsentCase {
  const char* Name;
  bool NodeWithoutDevice;  // a node there that gives no device, else nothing at all
  // The system's text for the open error: ENOENT when nothing is there, ENXIO for the socket node.
  std::string Reason;
};

void PrintTo(const AbsentCase& c, std::ostream* out) { *out << c.Name; }

class AbsentDevice : public testing::TestWithParam<AbsentCase> {};

TEST_P(AbsentDevice, IsSaidOnceWaitedForAndTakenWhenItAppears) {
  const AbsentCase& c = GetParam();
  TempDir dir;
  const std::string port = dir / "port";
  // Declared outside the if so that the socket stays open for the whole test; it remains null in
  // the case without a node.
  std::unique_ptr<SocketNode> node;
  if (c.NodeWithoutDevice) {
    node = std::make_unique<SocketNode>(dir / "node");
    Repoint(port, dir / "node");
  }
  Session session({{"--wait-for-device", port, "115200", dir / "data", dir / "lock"}});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(session.Output().WaitFor(Cooked(Missing(port, c.Reason)))) << session.Output().Text();
  // The x must be typed once the program has the console, or the test would not be about keys read
  // during the wait.
  ASSERT_TRUE(Eventually([&] { return KeysAreRaw(session.Console().Master); })) << "keys not taken";
  session.Type("x");
  // An empty console input shows that the x was read before any device existed. What became of it
  // is checked at the end.
  ASSERT_TRUE(Eventually([&] { return BytesWaiting(session.Console().Slave) == 0; })) << "keys not read";
  // Tried twice a second: a program that said every try would have said
  // it again by now.
  std::this_thread::sleep_for(1200ms);

  Pty device;
  Repoint(port, device.SlaveName);
  const std::string opened = "Device " + port + " opened\n\r";
  ASSERT_TRUE(session.Output().WaitFor(opened, 5s)) << "not taken within a few tries";
  ASSERT_TRUE(Eventually([&] { return IsSetUp(device.Slave); })) << "not set up as at start";
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(device.Master, "reading\r\n");
  ASSERT_TRUE(consumer.WaitForLines(1));
  EXPECT_EQ(consumer.Lines(), std::vector<std::string>{"reading"});
  session.Type("q");
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  ExpectConsoleRestored(session);
  // The q that ends the run goes to the device as well. An "xq" here would mean that keys from the
  // wait were stored and sent later.
  EXPECT_EQ(SentSoFar(device), "q") << "a key typed while it was missing reached it";
  // The whole output is compared, so a second "missing" line from a later try would fail here.
  EXPECT_EQ(session.Output().Final(), PathLines(dir / "data", dir / "lock") +
                                          Cooked(Missing(port, c.Reason)) + opened + "Rx: 'reading'\n\r");
}

// GoogleTest allows only letters, digits and underscores in these names, hence no spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(
    AtStart, AbsentDevice,
    testing::Values(AbsentCase{"nothing_there", false, "No such file or directory"},
                    AbsentCase{"node_without_its_device", true, "No such device or address"}),
    [](const testing::TestParamInfo<AbsentCase>& test_case) { return test_case.param.Name; });

struct RefusedCase {
  const char* Name;
  bool AtStart;  // there at start, else appearing while it is waited for
  bool Busy;     // a terminal another program has locked, else a regular file
  std::string Reason;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.Name; }

// The reason for a busy terminal whose lock the test itself holds.
std::string HeldByThisTest() {
  // The kernel keeps this name to 15 characters, so a longer program name appears cut short in the
  // expected message too.
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  // The pid is right because this same process takes the lock when the test runs.
  return "Device or resource busy (held by " + name + ", pid " + std::to_string(getpid()) + ")";
}

class UnusableDevice : public testing::TestWithParam<RefusedCase> {};

TEST_P(UnusableDevice, EndsTheRunWithItsReasonAndTheConsoleBack) {
  const RefusedCase& c = GetParam();
  TempDir dir;
  const std::string port = dir / "port";
  Pty busy;
  // The lock lasts while the slave's open description does, so it is held for the whole run.
  // LOCK_NB makes a lock that cannot be had fail at once instead of hanging the test.
  ASSERT_EQ(flock(busy.Slave, LOCK_EX | LOCK_NB), 0);
  // The content is compared after the run, to show that trying to open the file neither truncated
  // nor changed it.
  WriteFile(dir / "file", "kept");
  const std::string node = c.Busy ? busy.SlaveName : dir / "file";
  if (c.AtStart) {
    Repoint(port, node);
  }
  Session session({{"--wait-for-device", port, "115200", dir / "data", dir / "lock"}});
  std::string said = PathLines(dir / "data", dir / "lock");
  if (!c.AtStart) {
    said += Cooked(Missing(port, "No such file or directory"));
    ASSERT_TRUE(session.Output().WaitFor(said)) << session.Output().Text();
    // Once the keys are raw there is a changed console to give back, so the later check of its
    // restoration means something.
    ASSERT_TRUE(Eventually([&] { return KeysAreRaw(session.Console().Master); }));
    Repoint(port, node);
  }
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 1);
  // Started with the node in place, the program goes from the path lines straight to the error;
  // only the other cases have a "missing" line between them.
  EXPECT_EQ(session.Output().Final(), said + Cooked("Error opening device " + port + ": " + c.Reason + "\n"));
  ExpectConsoleRestored(session);
  EXPECT_FALSE(IsSetUp(busy.Slave)) << "another program's terminal was set up";
  EXPECT_EQ(ReadFile(dir / "file"), "kept");
  // No device was ever taken, so neither file may have been created.
  EXPECT_FALSE(Exists(dir / "data"));
  EXPECT_FALSE(Exists(dir / "lock"));
}

INSTANTIATE_TEST_SUITE_P(
    OtherErrors, UnusableDevice,
    testing::Values(RefusedCase{"not_a_terminal_at_start", true, false, "not a terminal"},
                    RefusedCase{"not_a_terminal_when_it_appears", false, false, "not a terminal"},
                    RefusedCase{"busy_when_it_appears", false, true, HeldByThisTest()}),
    [](const testing::TestParamInfo<RefusedCase>& test_case) { return test_case.param.Name; });

// This plain test is listed as AbsentDevice, while the parameterized one is AtStart/AbsentDevice,
// so a filter on AbsentDevice.* runs only the plain ones.
TEST(AbsentDevice, WaitIsEndedByATypedQOrASignal) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "q");
    TempDir dir;
    const std::string port = dir / "port";
    Session session({{"--wait-for-device", port, "115200", dir / "data", dir / "lock"}});
    const std::string said =
        PathLines(dir / "data", dir / "lock") + Cooked(Missing(port, "No such file or directory"));
    ASSERT_TRUE(session.Output().WaitFor(said)) << session.Output().Text();
    ASSERT_TRUE(Eventually([&] { return KeysAreRaw(session.Console().Master); }));
    if (by_signal) {
      ASSERT_EQ(kill(session.Pid(), SIGTERM), 0);
    } else {
      session.Type("q");
    }
    const ExitStatus status = session.WaitForExit();
    // SIGTERM must end the process as a signal, not as an ordinary exit with some status, and the
    // console must be restored before that.
    EXPECT_EQ(status.Exited, !by_signal);
    EXPECT_EQ(status.Code, by_signal ? -1 : 0);
    EXPECT_EQ(status.Signal, by_signal ? SIGTERM : 0);
    ExpectConsoleRestored(session);
    EXPECT_EQ(session.Output().Final(), said);
  }
}

// As the service runs it: no console, and the journal given each line's
// priority.
TEST(AbsentDevice, IsAWarningAndItsArrivalANoticeInTheJournal) {
  TempDir dir;
  const std::string port = dir / "port";
  Pipe out;
  // JOURNAL_STREAM carries the device and inode numbers of the journal's stream, so naming this
  // pipe there makes it pass for the journal. Both output descriptors are the same pipe and match
  // it.
  struct stat output {};
  ASSERT_EQ(fstat(out.Write, &output), 0);
  Process program({BinaryPath("rxhandoff"), "--no-device-q", "--wait-for-device", port, "115200",
                   dir / "data", dir / "lock"},
                  Process::Io{-1, -1, out.Write, out.Write},
                  {"JOURNAL_STREAM=" + std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino)});
  out.CloseWrite();
  Drain said(out.Read);
  Consumer consumer(dir / "data", dir / "lock");
  // The prefix is the syslog priority: 4 is a warning, 5 below is a notice.
  ASSERT_TRUE(said.WaitFor("<4>" + Missing(port, "No such file or directory"))) << said.Text();
  Pty device;
  Repoint(port, device.SlaveName);
  ASSERT_TRUE(said.WaitFor("<5>Device " + port + " opened\n")) << said.Text();
  ASSERT_TRUE(Eventually([&] { return IsSetUp(device.Slave); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  // The q is in the device's text, not typed, so it must arrive as part of the reading and leave
  // the program running.
  WriteAll(device.Master, "q reading\r\n");
  ASSERT_TRUE(consumer.WaitForLines(1));
  EXPECT_EQ(consumer.Lines(), std::vector<std::string>{"q reading"});
  ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
  EXPECT_EQ(program.WaitForExit().Signal, SIGTERM);
}

}  // namespace
}  // namespace rxtest
