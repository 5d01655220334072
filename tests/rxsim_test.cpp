// The simulated device: readings, replies, replay pacing, and its errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "harness.hpp"

namespace rxtest {
namespace {

// rxsim with its output on a pipe; the first line it prints is the device.
struct Sim {
  Pipe Out, Err;
  std::unique_ptr<Process> Program;
  int Device = -1;

  explicit Sim(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{BinaryPath("rxsim")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Program = std::make_unique<Process>(argv, Process::Io{-1, -1, Out.Write, Err.Write});
    Out.CloseWrite();
    Err.CloseWrite();
  }
  ~Sim() {
    Program.reset();
    close(Device);
  }

  std::string OpenDevice() {
    const std::string printed =
        ReadUntil(Out.Read, [](const std::string& text) { return text.find('\n') != std::string::npos; });
    const std::string path = printed.substr(0, printed.find('\n'));
    Device = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return path;
  }
};

TEST(Rxsim, SendsReadingsAndAnswersTypedLines) {
  Sim sim({"--interval", "0.05"});
  const std::string path = sim.OpenDevice();
  ASSERT_GE(sim.Device, 0) << path;
  const std::string readings = ReadUntil(
      sim.Device, [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') >= 3; });
  EXPECT_TRUE(std::regex_search(readings, std::regex("T=[0-9]+\\.[0-9]{2} H=[0-9]+\\.[0-9]\r\n")))
      << readings;
  EXPECT_EQ(readings.find('q'), std::string::npos) << "a 'q' would stop rxhandoff";

  WriteAll(sim.Device, "hello\r");
  const std::string answer = ReadUntil(
      sim.Device, [](const std::string& text) { return text.find("reply hello\r\n") != std::string::npos; });
  EXPECT_NE(answer.find("reply hello\r\n"), std::string::npos) << answer;
}

TEST(Rxsim, ReplayIsPacedAtTheBaudRate) {
  TempDir dir;
  std::string capture;
  for (int i = 0; capture.size() < 4800; ++i) {
    capture += "sample " + std::to_string(i) + "\r\n";
  }
  WriteFile(dir / "capture", capture);
  constexpr double Baud = 19200;
  Sim sim({"--replay", dir / "capture", "--baud", "19200"});
  ASSERT_GE((sim.OpenDevice(), sim.Device), 0);

  std::string received;
  Clock::time_point first, last;
  char buffer[256];
  const auto deadline = Clock::now() + Patience;
  while (received.size() < capture.size() && Clock::now() < deadline) {
    const ssize_t got = read(sim.Device, buffer, sizeof buffer);
    if (got > 0) {
      last = Clock::now();
      if (received.empty()) {
        first = last;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ASSERT_EQ(received, capture);
  const double seconds = std::chrono::duration<double>(last - first).count();
  const double rate = static_cast<double>(capture.size() - 1) / seconds;
  EXPECT_NEAR(rate, Baud / 10, Baud / 10 * 0.04) << "bytes per second";
}

TEST(Rxsim, BadOptionsAndUnreadableFilesGetClearErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> Arguments;
    int Code;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {{"--speed", "9600"}, 2, "rxsim: unknown option '--speed'\n"},
      {{"--interval", "fast"}, 2, "rxsim: bad value 'fast' for --interval\n"},
      {{"--baud"}, 2, "rxsim: missing value for --baud\n"},
      {{"--replay", dir / "none"},
       1,
       "rxsim: cannot read " + (dir / "none") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Sim sim(c.Arguments);
    EXPECT_EQ(sim.Program->WaitForExit().Code, c.Code);
    const std::string errors = ReadUntil(
        sim.Err.Read, [](const std::string&) { return false; }, 2s);
    EXPECT_EQ(errors.substr(0, errors.find('\n') + 1), c.Message);
  }
}

}  // namespace
}  // namespace rxtest
