// SPDX-License-Identifier: MIT
// The simulated device: readings, replies, replay pacing, and its errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <regex>

#include "harness.hpp"

namespace rxtest {
namespace {

// rxsim with its output on a pipe; the first line it prints is the device.
struct Sim {
  // Kept apart so that a test can check the exact error text on one and that nothing was printed
  // on the other.
  Pipe Out, Err;
  std::unique_ptr<Process> Program;
  // Stays -1 until OpenDevice; a run that ends in an error is never opened, and the close in the
  // destructor then just fails with EBADF.
  int Device = -1;

  // Run in `directory` when one is given.
  explicit Sim(const std::vector<std::string>& arguments, const std::string& directory = {}) {
    std::vector<std::string> argv{BinaryPath("rxsim")};
    if (!directory.empty()) {
      argv = {"/bin/sh", "-c", R"(cd -- "$0" && exec "$@")", directory, BinaryPath("rxsim")};
    }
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
    std::string path = printed.substr(0, printed.find('\n'));
    Device = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return path;
  }
};

// What an unknown option gets: its name, then the usage lines of --help.
std::string UnknownOption(const std::string& option) {
  Sim help({"--help"});
  std::string usage = ReadUntil(help.Out.Read, [](const std::string&) { return false; });
  for (std::size_t end = 0; end < usage.size(); end = usage.find('\n', end) + 1) {
    if (end > 0 && usage[end] != ' ') {
      usage.resize(end);
      break;
    }
  }
  return "rxsim: Unknown option '" + option + "'\n" + usage;
}

TEST(Rxsim, SendsReadingsAndAnswersTypedLines) {
  Sim sim({"--interval", "0.05"});
  const std::string path = sim.OpenDevice();
  ASSERT_GE(sim.Device, 0) << path;
  // Three line ends, so the search below has whole lines to find, such as "T=21.50 H=40.2" with
  // its CR LF.
  const std::string readings = ReadUntil(
      sim.Device, [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') >= 3; });
  EXPECT_TRUE(std::regex_search(readings, std::regex("T=[0-9]+\\.[0-9]{2} H=[0-9]+\\.[0-9]\r\n")))
      << readings;
  EXPECT_EQ(readings.find('q'), std::string::npos) << "a 'q' would stop rxhandoff";

  // Readings keep coming on the same stream, so the reply is searched for among them, not expected
  // first.
  WriteAll(sim.Device, "hello\r");
  const std::string answer = ReadUntil(
      sim.Device, [](const std::string& text) { return text.find("reply hello\r\n") != std::string::npos; });
  EXPECT_NE(answer.find("reply hello\r\n"), std::string::npos) << answer;
}

// An instrument switched on with its port already open: its first reading
// must not meet the open, where it would count as a torn line and be dropped.
TEST(Rxsim, FirstReadingReachesAProgramThatOpensTheLineAfterTheStart) {
  TempDir dir;
  Sim sim({"--interval", "60", "--count", "1"});  // one reading, long before a second could come
  const std::string printed =
      ReadUntil(sim.Out.Read, [](const std::string& text) { return text.find('\n') != std::string::npos; });
  Session program(
      {{"--no-device-q", printed.substr(0, printed.find('\n')), "9600", dir / "data", dir / "lock"}});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(consumer.WaitForLines(1)) << program.Output().Text();
  EXPECT_TRUE(std::regex_match(consumer.Lines()[0], std::regex("T=[0-9]+\\.[0-9]{2} H=[0-9]+\\.[0-9]")))
      << consumer.Lines()[0];
  program.Type("q");
  EXPECT_EQ(program.WaitForExit().Code, 0);
}

// Pacing is judged by bounds that a correct program meets on a busy machine:
// a sender cannot be ahead of the line (byte i leaves no sooner than i byte
// times after the start, whatever the load), and a late one catches up, so
// the whole replay takes at most half as long again, plus a second of delays.
TEST(Rxsim, ReplayIsPacedAtTheBaudRate) {
  TempDir dir;
  std::string capture;
  // Numbered lines make a lost or swapped one show in the comparison. The loop stops at 310 lines,
  // 4810 bytes.
  for (int i = 0; capture.size() < 4800; ++i) {
    capture += "sample " + std::to_string(i) + "\r\n";
  }
  WriteFile(dir / "capture", capture);
  // Ten bits a byte on the line, with start and stop bit: 1920 bytes a second, about 2.5 s for the
  // capture.
  constexpr double BytesPerSecond = 19200 / 10.0;
  // Taken before the launch, so start-up time can only raise what the line could have carried and
  // never makes the sender look early.
  const auto launched = Clock::now();
  Sim sim({"--replay", dir / "capture", "--baud", "19200"});
  // The comma opens the device first, then yields its descriptor for the check.
  ASSERT_GE((sim.OpenDevice(), sim.Device), 0);

  std::string received;
  double ahead_bytes = 0;  // most bytes received beyond what the line could carry by then
  std::array<char, 256> buffer{};
  const auto deadline = Clock::now() + Patience;
  while (received.size() < capture.size() && Clock::now() < deadline) {
    const ssize_t got = read(sim.Device, buffer.data(), buffer.size());
    if (got > 0) {
      received.append(buffer.data(), static_cast<std::size_t>(got));
      // After 0.5 s the line carries 960 bytes, so 961 received would be 1 ahead. The clock is
      // read after the bytes arrive, so a slow test lowers the figure.
      const double carried = std::chrono::duration<double>(Clock::now() - launched).count() * BytesPerSecond;
      ahead_bytes = std::max(ahead_bytes, static_cast<double>(received.size()) - carried);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - launched).count();
  ASSERT_EQ(received, capture);
  const double nominal = static_cast<double>(capture.size()) / BytesPerSecond;
  EXPECT_LE(ahead_bytes, 2.0) << "bytes sent sooner than the line rate allows";
  // With 4810 bytes the limit is about 4.8 s.
  EXPECT_LE(seconds, nominal * 1.5 + 1.0) << "nominal " << nominal << " s";
}

TEST(Rxsim, ReplayTakesAValueThatStartsWithADashAsAPath) {
  TempDir dir;
  WriteFile(dir / "-capture", "dashed\r\n");
  // Run inside the directory, since only a relative path can begin with the dash.
  Sim sim({"--replay", "-capture", "--baud", "4000000"}, dir.Path().string());
  ASSERT_GE((sim.OpenDevice(), sim.Device), 0);
  EXPECT_EQ(ReadCount(sim.Device, 8), "dashed\r\n");
}

TEST(Rxsim, BadOptionsAndUnreadableFilesGetOneLineErrors) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  WriteFile(dir / "file", "x");
  struct Case {
    std::vector<std::string> Arguments;
    int Code;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {{"--speed", "9600"}, 2, UnknownOption("--speed")},
      {{"9600"}, 2, "rxsim: unexpected argument '9600'\n"},
      {{"--int", "1"}, 2, UnknownOption("--int")},  // no abbreviations
      {{"--hel"}, 2, UnknownOption("--hel")},
      {{"-hx"}, 2, UnknownOption("-hx")},
      {{"-xh"}, 2, UnknownOption("-xh")},
      {{"--count", "1", "-x"}, 2, UnknownOption("-x")},
      {{"--interval", "fast"}, 2, "rxsim: bad value 'fast' for --interval (0.001 to 86400)\n"},
      {{"--count", "-1"}, 2, "rxsim: bad value '-1' for --count (0 or more)\n"},
      {{"--count", "99999999999999999999"},
       2,
       "rxsim: bad value '99999999999999999999' for --count (0 or more)\n"},
      {{"--baud"}, 2, "rxsim: missing value for --baud\n"},
      {{"--replay", dir / "file", "--interval", "2"},
       2,
       "rxsim: --interval and --count do not go with --replay, which sends the file at --baud\n"},
      {{"--count", "5", "--replay", dir / "file"},
       2,
       "rxsim: --interval and --count do not go with --replay, which sends the file at --baud\n"},
      {{"--baud", "300"}, 2, "rxsim: --baud goes with --replay only; readings are sent at --interval\n"},
      {{"--replay", dir / "none"},
       1,
       "rxsim: cannot read " + (dir / "none") + ": No such file or directory\n"},
      {{"--replay", dir / "folder"}, 1, "rxsim: cannot read " + (dir / "folder") + ": Is a directory\n"},
      {{"--replay", dir / "loop"},
       1,
       "rxsim: cannot read " + (dir / "loop") + ": Too many levels of symbolic links\n"},
      {{"--replay", dir / "file/x"}, 1, "rxsim: cannot read " + (dir / "file/x") + ": Not a directory\n"},
      {{"--replay", "/dev/zero"}, 1, "rxsim: cannot read /dev/zero: larger than 64 MiB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    Sim sim(c.Arguments);
    const ExitStatus status = sim.Program->WaitForExit();
    EXPECT_TRUE(status.Exited) << "killed by signal " << status.Signal;
    EXPECT_EQ(status.Code, c.Code);
    EXPECT_EQ(ReadUntil(sim.Err.Read, [](const std::string&) { return false; }), c.Message);
    EXPECT_EQ(ReadUntil(sim.Out.Read, [](const std::string&) { return false; }), "") << "no device offered";
  }
}

}  // namespace
}  // namespace rxtest
