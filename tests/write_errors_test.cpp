// SPDX-License-Identifier: MIT
// A data file that cannot be written is said with the system's own reason,
// and the run goes on: the next line is handed off once there is room.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "harness.hpp"

namespace rxtest {
namespace {

// A tmpfs of 8 KiB over `directory`, filled up, for the length of a test.
class FullFileSystem {
 public:
  explicit FullFileSystem(std::string directory) : directory_(std::move(directory)) {
    mounted_ = mount("tmpfs", directory_.c_str(), "tmpfs", 0, "size=8k") == 0;
    error_ = errno;
    if (!mounted_) {
      return;
    }
    std::ofstream filler(Filler(), std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  ~FullFileSystem() {
    if (mounted_) {
      umount2(directory_.c_str(), MNT_DETACH);
    }
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;
  [[nodiscard]] bool Mounted() const { return mounted_; }
  [[nodiscard]] std::string Why() const {
    return "cannot mount a tmpfs here: " + std::string(std::strerror(error_));
  }
  void MakeRoom() const { unlink(Filler().c_str()); }

 private:
  [[nodiscard]] std::string Filler() const { return directory_ + "/filler"; }
  std::string directory_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(DataFileWrite, AFullFileSystemIsSaidAsSuchAndTheRunGoesOn) {
  TempDir dir;
  const std::string small = dir / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  const FullFileSystem full(small);
  if (!full.Mounted()) {
    GTEST_SKIP() << full.Why();
  }
  const std::string data = small + "/data";
  Session session(data, dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  session.Send("nowhere to go\n");
  ASSERT_TRUE(session.Output().WaitFor("Rx: 'nowhere to go'\n\rError writing file!\n\r"))
      << session.Output().Text();
  EXPECT_FALSE(Exists(dir / "lock"));

  full.MakeRoom();
  session.Send("room again\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock"); })) << "the run ended at the write error";
  EXPECT_EQ(ReadFile(data), "room again\n");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
  EXPECT_EQ(session.Output().Final(), PathLines(data, dir / "lock") +
                                          "Rx: 'nowhere to go'\n\rError writing file!\n\rRxDataFile " + data +
                                          ": No space left on device\n\rRx: 'room again'\n\r");
}

}  // namespace
}  // namespace rxtest
