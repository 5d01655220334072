// SPDX-License-Identifier: MIT
#include "flock_holder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

// One row in the format of /proc/locks and the process expected from it, where 0 stands for no
// holder.
struct LocksLine {
  const char* Name;
  const char* Line;
  pid_t Holder;
};

// GoogleTest finds this by argument lookup and prints the case name on a failure instead of the
// raw bytes of the struct.
void PrintTo(const LocksLine& c, std::ostream* out) { *out << c.Name; }

class LocksLines : public testing::TestWithParam<LocksLine> {};

// The file the lines below are about: device fe:01, inode 5678.
const dev_t Device = makedev(0xfe, 0x01);
// /proc/locks prints the device numbers in hexadecimal but the inode in decimal, so this is plain
// 5678 while the device above is written with 0x.
constexpr ino_t Inode = 5678;

TEST_P(LocksLines, NameTheHolderOfAFlockOnThatFileOnly) {
  const LocksLine& c = GetParam();
  EXPECT_EQ(FlockHolderIn(c.Line, Device, Inode), c.Holder);
}

// The near misses matter most. Inode 56789 begins with 5678, so a prefix match would be wrong;
// "12x4" must not be read as 12; and the "->" row names a process still waiting for the lock, not
// its holder.
INSTANTIATE_TEST_SUITE_P(
    ProcLocks, LocksLines,
    testing::Values(LocksLine{"flock_held", "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF", 1234},
                    LocksLine{"with_line_end", "12: FLOCK  ADVISORY  WRITE 99 fe:01:5678 0 EOF\n", 99},
                    LocksLine{"shared_flock", "3: FLOCK  ADVISORY  READ  77 fe:01:5678 0 EOF", 77},
                    LocksLine{"waiter", "1: -> FLOCK  ADVISORY  WRITE 4321 fe:01:5678 0 EOF", 0},
                    LocksLine{"record_lock", "2: POSIX  ADVISORY  WRITE 1234 fe:01:5678 0 EOF", 0},
                    LocksLine{"another_inode", "1: FLOCK  ADVISORY  WRITE 1234 fe:01:56789 0 EOF", 0},
                    LocksLine{"another_device", "1: FLOCK  ADVISORY  WRITE 1234 fe:10:5678 0 EOF", 0},
                    LocksLine{"not_a_pid", "1: FLOCK  ADVISORY  WRITE 12x4 fe:01:5678 0 EOF", 0},
                    LocksLine{"cut_short", "1: FLOCK  ADVISORY  WRITE", 0}, LocksLine{"empty", "", 0}));

TEST(FlockHolder, NamesTheProcessHoldingAFlockAndNoneWhenFree) {
  std::array<char, 32> path{"/tmp/flock_holder.XXXXXX"};
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  struct stat status {};
  ASSERT_EQ(fstat(fd, &status), 0);
  // The file is open but not locked, so having a descriptor must not count as holding it.
  EXPECT_EQ(FlockHolder(status.st_dev, status.st_ino), 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  // /proc/locks may be hidden (a service's ProcSubset=pid); it is not here.
  EXPECT_EQ(FlockHolder(status.st_dev, status.st_ino), getpid());
  std::array<char, 32> name{};
  EXPECT_EQ(ProcessName(getpid(), name), "flock_holder_te");  // comm keeps 15 bytes
  // Closing the only descriptor releases the flock. The device and inode saved in status still
  // allow the question after the file is unlinked.
  close(fd);
  unlink(path.data());
  EXPECT_EQ(FlockHolder(status.st_dev, status.st_ino), 0);
}

}  // namespace
