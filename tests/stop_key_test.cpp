// SPDX-License-Identifier: MIT
// A typed q stops the program whatever it waits for, and nothing typed after
// it reaches the shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "harness.hpp"

namespace rxtest {
namespace {

// What the program is held up by when the line with the q is typed.
enum class Holdup {
  Nothing,
  Output,    // its terminal takes no more output, as when scrolled back or paused
  KeyQueue,  // 64 KiB of keys wait for a device that takes none
};

struct StopCase {
  const char* Name;
  Holdup HeldBy;
  std::optional<std::string> ToDevice;  // everything the device gets, when it takes keys at all
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.Name; }

// A device command pasted with a q in it: the shell must never run " 5".
constexpr std::string_view PastedLine = "set freq 5\r";

// Writes to a descriptor without ever blocking, until `done` says so; false
// when the deadline comes first.
bool WriteUntil(int fd, std::string_view bytes, const std::function<bool()>& done) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t at = 0;
  const bool reached = Eventually([&] {
    while (at < bytes.size()) {
      const ssize_t written = write(fd, bytes.data() + at, bytes.size() - at);
      if (written <= 0) {
        break;
      }
      at += static_cast<std::size_t>(written);
    }
    return done();
  });
  fcntl(fd, F_SETFL, flags);
  return reached;
}

// Device lines whose echo fills the held terminal, until the program waits
// for room to write.
void FillTheTerminal(Session& session) {
  std::string lines;
  for (int i = 0; i < 4000; ++i) {
    lines += "reading " + std::to_string(i) + " " + std::string(60, 'x') + "\r\n";
  }
  ASSERT_TRUE(WriteUntil(session.Device().Master, lines, [&] { return BlockedInPoll(session.Pid()); }))
      << "the terminal never filled up";
}

// Keys enough to fill the queue while the device takes none, and some more.
void FillTheKeyQueue(Session& session) {
  ASSERT_EQ(tcflow(session.Device().Slave, TCOOFF), 0);
  const std::string keys(std::size_t{66} * 1024, 'k');
  const std::string said = "Device " + session.Device().SlaveName + " takes no keys";
  ASSERT_TRUE(WriteUntil(session.Console().Master, keys, [&] {
    return session.Output().Text().find(said) != std::string::npos;
  })) << "keys beyond a full queue were not read";
}

// What a shell started after the program reads first: the keys left in the
// console's input, up to a line the test adds to mark their end. An empty
// input proves nothing by itself, as a pty passes keys on later.
std::string LeftForTheShell(const Pty& console) {
  const std::string marker = "rxtest-end-of-keys\n";
  WriteAll(console.Master, marker);
  std::string read = ReadUntil(
      console.Slave, [&](const std::string& text) { return text.find(marker) != std::string::npos; });
  const auto at = read.find(marker);
  return at == std::string::npos ? "(no end marker) " + read : read.erase(at);
}

class TypedStop : public testing::TestWithParam<StopCase> {};

TEST_P(TypedStop, EndsTheRunAndLeavesNothingTypedForTheShell) {
  const StopCase& c = GetParam();
  TempDir dir;
  Session session(dir / "data", dir / "lock");
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(session.WaitUntilRunning());
  if (c.HeldBy == Holdup::Output) {
    session.Output().Hold(true);
    FillTheTerminal(session);
  } else if (c.HeldBy == Holdup::KeyQueue) {
    FillTheKeyQueue(session);
  }

  session.Type(PastedLine);
  const ExitStatus status = session.WaitForExit();
  session.Output().Hold(false);
  ASSERT_TRUE(status.Exited) << "the q did not stop the program";
  EXPECT_EQ(status.Code, 0);
  ExpectConsoleRestored(session);
  EXPECT_EQ(LeftForTheShell(session.Console()), "") << "keys typed after the q reach the shell";
  if (c.ToDevice) {
    close(session.Device().Slave);
    session.Device().Slave = -1;
    EXPECT_EQ(ReadUntil(session.Device().Master, [](const std::string&) { return false; }), *c.ToDevice)
        << "keys read while the program waited go to the device in order, the q last";
  }
}

INSTANTIATE_TEST_SUITE_P(While, TypedStop,
                         testing::Values(StopCase{"Running", Holdup::Nothing, "set freq"},
                                         StopCase{"OutputBlocked", Holdup::Output, "set freq"},
                                         StopCase{"KeyQueueFull", Holdup::KeyQueue, std::nullopt}),
                         [](const testing::TestParamInfo<StopCase>& test_case) {
                           return std::string(test_case.param.Name);
                         });

// A start that fails before the console is taken leaves what was typed
// ahead for the shell: it was never the program's.
TEST(TypedAhead, StaysForTheShellWhenTheStartFails) {
  TempDir dir;
  Pty console;
  WriteAll(console.Master, "ls\r");
  Drain screen(console.Master);
  Process program({BinaryPath("rxhandoff"), dir / "no-such-device", "9600", dir / "data", dir / "lock"},
                  {console.Slave});
  EXPECT_EQ(program.WaitForExit().Code, 1);
  EXPECT_EQ(LeftForTheShell(console), "ls\n");
}

}  // namespace
}  // namespace rxtest
