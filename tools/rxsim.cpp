// SPDX-License-Identifier: MIT
// A simulated line-oriented instrument on a pseudo-terminal, for trying
// rxhandoff without hardware. It prints the device path to use, sends a
// reading at an interval, and answers every line typed to it. With --replay
// it sends a capture file instead, paced like a real 8N1 line.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "rxsim_options.hpp"
#include "tool_common.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using rxsim::Options;
using tool::Err;
using tool::ErrorText;
using tool::Errx;
using tool::ExitFailure;

constexpr std::string_view Me = "rxsim";
constexpr double BitsPerByte = 10.0;                            // start bit, 8 data bits, stop bit
constexpr std::size_t MaxCaptureBytes = std::size_t{64} << 20;  // a capture, not /dev/zero

volatile std::sig_atomic_t Stopping = 0;
void NoteStop(int /*signal*/) { Stopping = 1; }

// The whole capture, read before the device appears so that a bad file is
// said at once.
std::string ReadCapture(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    Err(ExitFailure, {"cannot read ", path});
  }
  std::string content;
  const int error = tool::ReadChunks<65536>(fd, [&](std::string_view chunk) {
    if (content.size() + chunk.size() > MaxCaptureBytes) {
      Errx(ExitFailure, {"cannot read ", path, ": larger than 64 MiB"});
    }
    content.append(chunk);
  });
  if (error != 0) {
    Errx(ExitFailure, {"cannot read ", path, ": ", ErrorText(error)});
  }
  close(fd);
  return content;
}

// Only the master side is kept: a slave side held here would make the line
// look taken by someone to a program that reopens it after a restart.
struct Device {
  int Master = -1;
  std::string Path;
};

Device OpenDevice() {
  Device device;
  device.Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (device.Master < 0 || grantpt(device.Master) != 0 || unlockpt(device.Master) != 0) {
    Err(ExitFailure, {"cannot open a pseudo-terminal"});
  }
  std::array<char, 128> name{};
  if (ptsname_r(device.Master, name.data(), name.size()) != 0) {
    Err(ExitFailure, {"cannot name the pseudo-terminal"});
  }
  device.Path = name.data();
  // The settings stay with the line while the master side is open.
  const int slave = open(device.Path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (slave < 0 || tcgetattr(slave, &raw) != 0) {
    Err(ExitFailure, {"cannot set up ", device.Path});
  }
  cfmakeraw(&raw);  // no echo of what is sent before rxhandoff takes the line
  if (tcsetattr(slave, TCSANOW, &raw) != 0 ||
      fcntl(device.Master, F_SETFL, fcntl(device.Master, F_GETFL) | O_NONBLOCK) != 0) {
    Err(ExitFailure, {"cannot set up ", device.Path});
  }
  close(slave);
  return device;
}

// Waits up to `timeout` for `events` on the line. While nobody has the line
// open, poll says so at once (POLLHUP): the wait then just sleeps, so that an
// idle instrument does not spin. Returns the events seen.
short WaitOnLine(const Device& device, short events, const timespec& timeout) {
  pollfd ready{device.Master, events, 0};
  if (ppoll(&ready, 1, &timeout, nullptr) <= 0) {
    return 0;
  }
  if ((ready.revents & events) == 0 && (ready.revents & POLLHUP) != 0) {
    constexpr timespec Nap{0, 50'000'000};  // short, so a new user is served soon
    const bool shorter = timeout.tv_sec == 0 && timeout.tv_nsec < Nap.tv_nsec;
    (void)nanosleep(shorter ? &timeout : &Nap, nullptr);  // what is sent meanwhile waits for its user
    return 0;
  }
  return ready.revents;
}

// Until someone opens the line, and a moment more: an instrument switched on
// with its port already open. Bytes that meet the open count as the tail of
// a line, and rxhandoff drops that line.
void AwaitUser(const Device& device) {
  constexpr timespec Look{0, 10'000'000};
  constexpr timespec Settle{0, 100'000'000};
  while (Stopping == 0) {
    pollfd line{device.Master, POLLIN, 0};
    if (poll(&line, 1, 0) >= 0 && (line.revents & POLLHUP) == 0) {
      (void)nanosleep(&Settle, nullptr);
      return;
    }
    (void)nanosleep(&Look, nullptr);
  }
}

// Sends all of `data`, waiting while the line is busy, until a stop; a
// failing line takes the rest of it.
void Send(const Device& device, std::string_view data) {
  if (Stopping != 0) {
    return;
  }
  (void)WriteAll(device.Master, data, [&device](std::size_t /*left*/) {
    constexpr timespec Busy{0, 100'000'000};
    if (Stopping != 0) {
      return false;
    }
    (void)WaitOnLine(device, POLLOUT, Busy);
    return true;
  });
}

// Answers each line typed to the instrument.
class Replier {
 public:
  void Take(const Device& device, std::string_view bytes) {
    for (const char byte : bytes) {
      if (byte != '\r' && byte != '\n') {
        typed_ += byte;
      } else if (!typed_.empty()) {
        Send(device, "reply " + typed_ + "\r\n");
        typed_.clear();
      }
    }
  }

 private:
  std::string typed_;
};

timespec Timespec(Clock::duration duration) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  constexpr long PerSecond = 1'000'000'000;
  return {static_cast<time_t>(ns / PerSecond), static_cast<long>(ns % PerSecond)};
}

// Waits for typed bytes until `until`, answering them.
void ServeUntil(const Device& device, Replier& replier, Clock::time_point until) {
  while (Stopping == 0) {
    const auto now = Clock::now();
    if (now >= until) {
      return;
    }
    const timespec timeout = Timespec(std::min<Clock::duration>(until - now, std::chrono::seconds(1)));
    if ((WaitOnLine(device, POLLIN, timeout) & POLLIN) == 0) {
      continue;
    }
    std::array<char, 256> buffer{};
    const ssize_t got = read(device.Master, buffer.data(), buffer.size());
    if (got > 0) {
      replier.Take(device, {buffer.data(), static_cast<std::size_t>(got)});
    }
  }
}

std::string Reading(std::mt19937& random, double& temperature, double& humidity) {
  std::normal_distribution<double> step(0.0, 0.05);
  temperature = std::clamp(temperature + step(random), 15.0, 35.0);
  humidity = std::clamp(humidity + 2 * step(random), 20.0, 80.0);
  std::array<char, 64> line{};
  (void)std::snprintf(line.data(), line.size(), "T=%.2f H=%.1f\r\n", temperature, humidity);
  return line.data();
}

void RunInstrument(const Device& device, const Options& options) {
  Replier replier;
  std::mt19937 random(std::random_device{}());
  double temperature = 23.5;
  double humidity = 40.0;
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.IntervalSeconds));
  auto next = Clock::now();
  for (long sent = 0; Stopping == 0 && (options.Count < 0 || sent < options.Count); ++sent) {
    ServeUntil(device, replier, next);
    Send(device, Reading(random, temperature, humidity));
    next += interval;
  }
  ServeUntil(device, replier, Clock::time_point::max());
}

// Byte i leaves at i * 10 bit times after the start, as on a real line at
// that rate; a sender held up catches up at once.
void Replay(const Device& device, std::string_view capture, double baud) {
  Replier replier;
  const auto start = Clock::now();
  const double bytes_per_second = baud / BitsPerByte;
  std::size_t sent = 0;
  while (sent < capture.size() && Stopping == 0) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = std::min(capture.size(), static_cast<std::size_t>(elapsed * bytes_per_second) + 1);
    if (due > sent) {
      Send(device, capture.substr(sent, due - sent));
      sent = due;
    }
    const auto next = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                  static_cast<double>(sent) / bytes_per_second));
    ServeUntil(device, replier, next);
  }
  ServeUntil(device, replier, Clock::time_point::max());
}

void CatchStops() {
  struct sigaction action {};
  action.sa_handler = NoteStop;
  (void)sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    (void)sigaction(signal_number, &action, nullptr);
  }
}

int Run(std::span<const std::string_view> arguments) {
  tool::IgnoreBrokenPipe();
  const Options options = rxsim::ParseOptions(arguments);
  tool::Answer(options.Asked, rxsim::Usage);
  const std::string capture = options.ReplayFile ? ReadCapture(*options.ReplayFile) : std::string();
  CatchStops();
  const Device device = OpenDevice();
  if (!WriteAll(STDOUT_FILENO, device.Path + "\n")) {
    Err(ExitFailure, {"cannot write to standard output"});
  }
  AwaitUser(device);
  if (options.ReplayFile) {
    Replay(device, capture, options.Baud);
  } else {
    RunInstrument(device, options);
  }
  return tool::ExitSuccess;
}

}  // namespace

int main(int argc, char* argv[]) { return tool::Main(Me, argc, argv, Run); }
