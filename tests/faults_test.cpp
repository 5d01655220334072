// SPDX-License-Identifier: MIT
// Bad conditions around the real program: a consumer that dies, a device
// that goes away, and files that can no longer be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"

namespace rxtest {
namespace {

// A small tmpfs over `directory` for the length of a test.
class Mount {
 public:
  // Failure to mount does not throw: the object still exists, and the caller has to ask Mounted()
  // before relying on the file system. An unprivileged run is the usual reason for failure, which
  // the tests here turn into a skip.
  Mount(const std::string& directory, unsigned long flags, const std::string& options)
      : directory_(directory) {
    mounted_ = mount("tmpfs", directory.c_str(), "tmpfs", flags, options.c_str()) == 0;
    // Saved at once, before another call can overwrite errno. After a successful mount the value
    // means nothing, so Why() is for use when Mounted() is false.
    error_ = errno;
  }
  ~Mount() {
    if (mounted_) {
      // A lazy unmount succeeds even while a process still has files open there. The tests declare
      // the Mount after the TempDir and before the Session, so destruction in reverse order ends
      // the session first and unmounts before the directory object goes.
      umount2(directory_.c_str(), MNT_DETACH);
    }
  }
  [[nodiscard]] bool Mounted() const { return mounted_; }
  [[nodiscard]] std::string Why() const {
    return "cannot mount a tmpfs here: " + std::string(std::strerror(error_));
  }

 private:
  std::string directory_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(Faults, ConsumerDiesWithTheLockInPlace) {
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("first\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
  {
    // A consumer that cannot write the line out, so it ends without removing the lock.
    Pipe gone;
    // The read end is closed before the consumer starts. Otherwise its short output would fit in
    // the pipe's buffer and the write would succeed.
    gone.CloseRead();
    Process consumer({BinaryPath("rxtake"), dir / "data", dir / "lock"}, {-1, -1, gone.Write, gone.Write});
    gone.CloseWrite();
    EXPECT_EQ(consumer.WaitForExit().Code, 1);
  }
  EXPECT_TRUE(Exists(dir / "lock"));
  // Both lines go out together while the lock is still there. 'second' is read and echoed but has
  // to wait, and the six bytes of "third\n" stay in the device, which is the 6 expected below.
  session.Send("second\nthird\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'second'\n\r"));
  EXPECT_EQ(BytesWaiting(session.Device().Slave), 6U) << "the device is left unread while waiting";
  EXPECT_EQ(ReadFile(dir / "data"), "first\n");
  // The key arrives while 'second' is still waiting for the lock, so the wait must go on reading
  // keys. The data file keeps "first\n": quitting must not push the held line over one that nobody
  // took.
  session.Type("q");
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  EXPECT_TRUE(SameAttributes(Attributes(session.Console().Master), session.ConsoleBefore()));
  EXPECT_EQ(ReadFile(dir / "data"), "first\n");
}

TEST(Faults, DeviceThatGoesAwayIsSaidOnceAndKeysStillWork) {
  TempDir dir;
  const std::string port = dir / "port";
  Pty device;
  // The program is given a link instead of the pseudo-terminal's own path, so that the test can
  // make the name vanish as an unplugged device's node does.
  std::filesystem::create_symlink(device.SlaveName, port);
  Session session({{port, "115200", dir / "data", dir / "lock"}});
  // VTIME of 5 shows up once the program has opened the port and set it up. Going on sooner could
  // test a failed first open instead of a loss.
  ASSERT_TRUE(Eventually([&] { return Attributes(device.Slave).c_cc[VTIME] == 5; }));
  // Unplugged: the link goes with the node, so no reopen can work.
  std::filesystem::remove(port);
  close(device.Slave);
  close(device.Master);
  // The numbers are dropped because the system may hand them out again for other files.
  device.Slave = device.Master = -1;
  const std::string lost = "Device " + port + " lost (";
  ASSERT_TRUE(session.Output().WaitFor(lost)) << session.Output().Text();
  // None of these keys is 'q', so the run goes on. An empty input queue on the console shows that
  // they were read while the device was gone.
  session.Type("abc");
  EXPECT_TRUE(Eventually([&] { return BytesWaiting(session.Console().Slave) == 0; })) << "keys not read";
  session.Type("q");
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  // Which of the two a closed pseudo-terminal gives depends on timing.
  const std::string output = session.Output().Final();
  const std::string paths = PathLines(dir / "data", dir / "lock");
  EXPECT_TRUE(output == paths + lost + "hang-up), reopening\n\r" ||
              output == paths + lost + "Input/output error), reopening\n\r")
      << output;
}

TEST(Faults, DeviceHangUpDoesNotReachAProgramWithoutATerminal) {
  TempDir dir;
  Session session({{"DEVICE", "9600", dir / "data", dir / "lock"}, "rxhandoff", true});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  // After the command name: state, parent, process group, session, terminal.
  const auto fields = StatFields(session.Pid());
  // Index 4 is the terminal in the order given above, counting state as 0. A value of "0" there
  // means that the process has no controlling terminal.
  ASSERT_GT(fields.size(), 4U);
  EXPECT_EQ(fields[4], "0") << "the serial line became the controlling terminal";

  session.Send("before\n");
  ASSERT_TRUE(consumer.WaitForLines(1));
  close(session.Device().Master);
  session.Device().Master = -1;
  // kill() also succeeds on a process that has ended but has not been waited for, so this check
  // alone proves little. The signal reported below tells the two apart: a hang-up would show
  // SIGHUP in place of SIGTERM.
  ASSERT_EQ(kill(session.Pid(), SIGTERM), 0);
  EXPECT_EQ(session.WaitForExit().Signal, SIGTERM) << "ended by the hang-up instead";
}

TEST(Faults, DataDirectoryRemovedWhileRunning) {
  TempDir dir;
  const std::string data_dir = dir / "data.d";
  ASSERT_EQ(mkdir(data_dir.c_str(), 0755), 0);
  Session session(data_dir + "/data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("kept\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
  std::filesystem::remove_all(data_dir);
  // Taking the lock away stands in for a consumer, so the next line is not held back and reaches
  // the missing directory.
  unlink((dir / "lock").c_str());

  session.Send("lost\n");
  EXPECT_TRUE(session.Output().WaitFor("Rx: 'lost'\n\rError opening file!\n\r")) << session.Output().Text();
  EXPECT_FALSE(Exists(dir / "lock")) << "a lock for a line that is not there";

  // The directory returns without a restart of the program. The next line must land in a new file
  // holding just "back\n", which shows that 'lost' was dropped and not kept for later.
  ASSERT_EQ(mkdir(data_dir.c_str(), 0755), 0);
  session.Send("back\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
  EXPECT_EQ(ReadFile(data_dir + "/data"), "back\n");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Faults, ReadOnlyLockDirectory) {
  TempDir dir;
  const std::string lock_dir = dir / "lock.d";
  ASSERT_EQ(mkdir(lock_dir.c_str(), 0755), 0);
  std::unique_ptr<Mount> read_only;
  // Root is not stopped by permission bits, so it needs a read-only mount, while other users get a
  // directory without write permission. The pointer is declared outside the branch so that the
  // mount lasts until the test ends.
  if (geteuid() == 0) {
    read_only = std::make_unique<Mount>(lock_dir, MS_RDONLY, "size=16k");
    if (!read_only->Mounted()) {
      GTEST_SKIP() << read_only->Why();
    }
  } else {
    ASSERT_EQ(chmod(lock_dir.c_str(), 0555), 0);
  }
  Session session(dir / "data", lock_dir + "/lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("one\ntwo\n");
  // The two set-ups fail with different errors, EROFS for root and EACCES for others, and the
  // program prints the matching text.
  const std::string reason = geteuid() == 0 ? "Read-only file system" : "Permission denied";
  EXPECT_TRUE(session.Output().WaitFor("Rx: 'one'\n\rError opening lock file!\n\rRxLockFile " + lock_dir +
                                       "/lock: " + reason + "\n\rRx: 'two'\n\rError opening lock file!\n\r"))
      << session.Output().Text();
  // With no lock raised, nothing holds 'two' back, so it replaces 'one' in the data file.
  EXPECT_EQ(ReadFile(dir / "data"), "two\n");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

// Writes blocks until one fails. The directory must be on a small file system of its own, or this
// would fill the real disk; both callers check Mounted() first.
void FillUp(const std::string& directory) {
  std::ofstream filler(directory + "/filler", std::ios::binary);
  const std::string block(4096, 'f');
  // The flush sends each block to the kernel in its own round, so a full file system ends the loop
  // there instead of going unnoticed in the stream's buffer. With 4096-byte pages and size=8k, two
  // blocks fit and the third fails.
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
  }
}

TEST(Faults, FullFileSystemRaisesNoLock) {
  TempDir dir;
  const std::string data_dir = dir / "small";
  ASSERT_EQ(mkdir(data_dir.c_str(), 0755), 0);
  const Mount small(data_dir, 0, "size=8k");
  if (!small.Mounted()) {
    GTEST_SKIP() << small.Why();
  }
  FillUp(data_dir);
  Session session(data_dir + "/data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("nowhere to go\n");
  // Creating an empty file on a full tmpfs still works, because only its contents need a page. The
  // error is therefore about writing, not opening.
  EXPECT_TRUE(session.Output().WaitFor("Rx: 'nowhere to go'\n\rError writing file!\n\r"))
      << session.Output().Text();
  EXPECT_FALSE(Exists(dir / "lock"));

  unlink((data_dir + "/filler").c_str());
  session.Send("room again\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); }));
  EXPECT_EQ(ReadFile(data_dir + "/data"), "room again\n");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

TEST(Faults, LockThatCannotBeWrittenIsSaidAndStillHoldsTheNextLine) {
  TempDir dir;
  const std::string lock_dir = dir / "small";
  ASSERT_EQ(mkdir(lock_dir.c_str(), 0755), 0);
  const Mount small(lock_dir, 0, "size=8k");
  if (!small.Mounted()) {
    GTEST_SKIP() << small.Why();
  }
  FillUp(lock_dir);
  const std::string lock = lock_dir + "/lock";
  Session session(dir / "data", lock);
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("one\n");
  EXPECT_TRUE(session.Output().WaitFor("Rx: 'one'\n\rError writing lock file!\n\r"))
      << session.Output().Text();
  EXPECT_EQ(ReadFile(dir / "data"), "one\n") << "the line is handed over all the same";
  // The lock file exists although its text could not be written, and its presence alone is enough
  // to hold the next line.
  EXPECT_TRUE(Exists(lock)) << "the lock it failed to write was removed";

  session.Send("two\n");
  // The echo proves that 'two' has been read. Without this wait, the check below could pass just
  // because the line had not arrived yet.
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'two'\n\r"));
  EXPECT_EQ(ReadFile(dir / "data"), "one\n") << "the next line did not wait for the lock";
  // Space is freed before the lock goes. In the other order the program could take up 'two' while
  // the file system was still full and fail to write its lock again.
  unlink((lock_dir + "/filler").c_str());
  unlink(lock.c_str());
  // Compares the contents, not mere existence, because the file can be seen for a moment before
  // its text is in it.
  ASSERT_TRUE(Eventually([&] { return ReadFile(lock) == "DataAvailable\n"; }));
  EXPECT_EQ(ReadFile(dir / "data"), "two\n");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
