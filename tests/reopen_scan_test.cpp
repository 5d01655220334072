// SPDX-License-Identifier: MIT
// The reopen's look at who else has the port open, on a machine whose
// processes hold 100,000 descriptors: more than one look reads in its time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace rxtest {
namespace {

constexpr std::size_t Descriptors = 100'000;
constexpr std::size_t Spare = 64;  // descriptors a process needs besides the copies

// A child of the crowd: only system calls, as the test has threads. It says
// on `ready` when it holds its `copies`, and `node` after them if given.
[[noreturn]] void HoldCopies(int ready, int let_go, std::size_t copies, const char* node, rlim_t limit) {
  // The two pipes become 0 and 1, everything else inherited goes.
  if (dup2(ready, 0) < 0 || dup2(let_go, 1) < 0 || close_range(3, ~0U, 0) != 0) {
    _exit(1);
  }
  const rlimit raised{limit, limit};
  setrlimit(RLIMIT_NOFILE, &raised);
  const int null = open("/dev/null", O_RDONLY);
  for (std::size_t i = 1; i < copies; ++i) {
    if (dup(null) < 0) {
      _exit(1);
    }
  }
  const int held = node != nullptr ? open(node, O_RDWR | O_NOCTTY) : -1;
  char byte = 'r';
  if (write(0, &byte, 1) != 1) {
    _exit(1);
  }
  // Only the holder waits to be told: the word is one byte, for it.
  if (held >= 0 && read(1, &byte, 1) == 1) {
    close(held);
  }
  pause();
  _exit(0);
}

// Processes that hold `Descriptors` copies of /dev/null between them, as
// many as the descriptor limit asks for. The last one also holds `node`,
// after all its copies, until told to let it go.
class Crowd {
 public:
  explicit Crowd(const std::string& node) {
    // Above its hard limit only where the test may raise it (as root can);
    // raising it harms nothing, lowering it could not be undone.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < Descriptors + Spare) {
      const rlimit raised{limit.rlim_cur, Descriptors + Spare};
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        limit = raised;
      }
    }
    const std::size_t each = std::min<std::size_t>(Descriptors, limit.rlim_max - Spare);
    const std::size_t count = (Descriptors + each - 1) / each;
    // The first takes what is left over, so the last, which holds the node
    // behind its copies, has a full share.
    for (std::size_t n = 0; n < count; ++n) {
      const bool last = n + 1 == count;
      Start(n == 0 ? Descriptors - (count - 1) * each : each, last ? node.c_str() : nullptr, limit.rlim_max);
    }
  }
  ~Crowd() {
    for (const pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  [[nodiscard]] bool Ready() const { return ReadCount(ready_.Read, pids_.size()).size() == pids_.size(); }
  void LetGo() const { WriteAll(let_go_.Write, "x"); }

 private:
  void Start(std::size_t copies, const char* node, rlim_t limit) {
    const pid_t pid = fork();
    if (pid == 0) {
      HoldCopies(ready_.Write, let_go_.Read, copies, node, limit);
    }
    pids_.push_back(pid);
  }

  Pipe ready_;
  Pipe let_go_;
  std::vector<pid_t> pids_;
};

// Each look gives up after its time; the next goes on where it stopped, so
// the port is seen held while it is, and taken once it is let go, though
// the crowd stays.
TEST(ReopenScan, SeesThroughAHundredThousandDescriptorsOverSeveralLooks) {
  TempDir dir;
  const std::string port = dir / "port";
  auto first = std::make_unique<Pty>();
  Pty second;
  ReleaseSlave(second);  // nobody but the crowd may hold it
  Repoint(port, first->SlaveName);
  Session session({{port, "115200", dir / "data", dir / "lock"}});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(Eventually([&] { return IsSetUp(first->Slave); }));
  Unplug(*first, port);
  ASSERT_TRUE(session.Output().WaitFor("Device " + port + " lost (")) << session.Output().Text();

  Crowd crowd(second.SlaveName);
  ASSERT_TRUE(crowd.Ready()) << "the crowd did not get its descriptors";
  OpenCounter tries(second.SlaveName);
  Repoint(port, second.SlaveName);
  const std::string reopened = "Device " + port + " reopened";
  // Twice a second: enough tries for every descriptor to have been looked at.
  EXPECT_TRUE(Eventually([&] { return tries.Count() >= 10; })) << "reopen no longer tried";
  EXPECT_EQ(session.Output().Text().find(reopened), std::string::npos) << "taken while the crowd held it";
  EXPECT_FALSE(IsSetUp(second.Master)) << "set up while the crowd held it";

  crowd.LetGo();
  ASSERT_TRUE(session.Output().WaitFor(reopened + "\n\r")) << "never taken once free";
  ASSERT_TRUE(Eventually([&] { return IsSetUp(second.Master); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(second.Master, "back\n");
  ASSERT_TRUE(consumer.WaitForLines(1));
  EXPECT_EQ(consumer.Lines()[0], "back");
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
