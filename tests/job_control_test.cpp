// SPDX-License-Identifier: MIT
// The program as a background job whose terminal takes no more output: it
// waits for room without spinning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "harness.hpp"

namespace rxtest {
namespace {

// CPU time the process has used so far (user and system), in clock ticks.
long CpuTicks(pid_t pid) {
  // After the command name, [11] and [12] are utime and stime.
  const auto fields = StatFields(pid);
  return fields.size() > 12
             ? std::strtol(fields[11].c_str(), nullptr, 10) + std::strtol(fields[12].c_str(), nullptr, 10)
             : -1;
}

// Writes to the terminal at `slave_path` until it takes nothing more: its
// master's input is full and so is the kernel's buffer behind it, as when
// nobody reads a window. Returns false if that cannot be reached in time.
bool FillTerminalOutput(const std::string& slave_path, int master) {
  const int slave = open(slave_path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    return false;
  }
  const std::string block(4096, 'x');
  // Full once a write takes nothing while the master's input holds some:
  // the kernel has then moved all it can towards the master.
  const bool full = Eventually([&] {
    const std::size_t waiting = BytesWaiting(master);
    bool took = false;
    while (write(slave, block.data(), block.size()) > 0) {
      took = true;
    }
    return !took && waiting > 0 && BytesWaiting(master) == waiting;
  });
  close(slave);
  return full;
}

TEST(BackgroundJob, WaitsForATerminalThatTakesNoOutputWithoutSpinning) {
  TempDir dir;
  Pty console;
  Pty device;
  Job job({BinaryPath("rxhandoff"), device.SlaveName, "115200", dir / "data", dir / "lock"}, console.Slave);
  ASSERT_GT(job.Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return IsSetUp(device.Slave); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  ASSERT_TRUE(FillTerminalOutput(console.SlaveName, console.Master)) << "the console never filled up";

  // The first line's echo finds no room; the second stays unread behind it.
  const std::string second = "second\n";
  WriteAll(device.Master, std::string(200, 'a') + "\n" + second);
  ASSERT_TRUE(Eventually([&] { return BytesWaiting(device.Slave) == second.size(); }))
      << "the first line was not read";

  // A wait that spins takes a whole core, or all it can get of one on a
  // busy machine; one that sleeps takes next to nothing.
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long cpu_before = CpuTicks(job.Pid());
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(1s);  // the interval measured
  const long cpu_after = CpuTicks(job.Pid());
  const auto wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  const double share =
      static_cast<double>(cpu_after - cpu_before) / static_cast<double>(ticks_per_second) / wall;
  EXPECT_LT(share, 0.2) << "used " << share * 100 << " % of a core while it waited for room";

  // It was in that wait all along: not stopped, the line neither handed
  // off nor followed by the next one.
  EXPECT_NE(ProcessState(job.Pid()), 'T');
  EXPECT_FALSE(Exists(dir / "lock"));
  EXPECT_EQ(BytesWaiting(device.Slave), second.size());
  ASSERT_EQ(kill(job.Pid(), SIGTERM), 0);
  EXPECT_EQ(job.WaitForExit().Signal, SIGTERM) << "the stop was missed in the wait";
}

}  // namespace
}  // namespace rxtest
