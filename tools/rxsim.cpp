// A simulated line-oriented instrument on a pseudo-terminal, for trying
// rxhandoff without hardware. It prints the device path to use, sends a
// reading at an interval, and answers every line typed to it. With --replay
// it sends a capture file instead, paced like a real 8N1 line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ExitError = 1;
constexpr int ExitUsage = 2;
constexpr double BitsPerByte = 10.0;  // start bit, 8 data bits, stop bit

constexpr std::string_view Usage =
    "usage: rxsim [--interval SECONDS] [--count N]\n"
    "       rxsim --replay FILE [--baud RATE]\n";

struct Options {
  double IntervalSeconds = 1.0;
  long Count = -1;  // readings to send; negative means without end
  std::optional<std::string> ReplayFile;
  double Baud = 9600;
};

volatile sig_atomic_t Stopping = 0;
void NoteStop(int) { Stopping = 1; }

[[noreturn]] void Fail(int status, const std::string& message) {
  std::fprintf(stderr, "rxsim: %s\n", message.c_str());
  if (status == ExitUsage) {
    std::fputs(Usage.data(), stderr);
  }
  std::exit(status);
}

template <typename Number>
Number ParseNumber(std::string_view option, std::string_view text, Number minimum) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value >= minimum)) {
    Fail(ExitUsage, "bad value '" + std::string(text) + "' for " + std::string(option));
  }
  return value;
}

Options ParseOptions(int argc, char* argv[]) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(Usage.data(), stdout);
      std::exit(0);
    }
    if (option != "--interval" && option != "--count" && option != "--replay" && option != "--baud") {
      Fail(ExitUsage, (option.starts_with("-") ? "unknown option '" : "unexpected argument '") +
                          std::string(option) + "'");
    }
    if (i + 1 >= argc) {
      Fail(ExitUsage, "missing value for " + std::string(option));
    }
    const std::string_view value = argv[++i];
    if (option == "--interval") {
      options.IntervalSeconds = ParseNumber(option, value, 0.001);
    } else if (option == "--count") {
      options.Count = ParseNumber(option, value, 0L);
    } else if (option == "--replay") {
      options.ReplayFile = std::string(value);
    } else {
      options.Baud = ParseNumber(option, value, 1.0);
    }
  }
  return options;
}

std::string ReadCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(ExitError, "cannot read " + path + ": " + std::strerror(errno));
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    Fail(ExitError, "cannot read " + path);
  }
  return content;
}

struct Device {
  int Master = -1;
  int Slave = -1;  // held open so the line stays up between users
  std::string Path;
};

Device OpenDevice() {
  Device device;
  device.Master = posix_openpt(O_RDWR | O_NOCTTY);
  if (device.Master < 0 || grantpt(device.Master) != 0 || unlockpt(device.Master) != 0) {
    Fail(ExitError, std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  }
  device.Path = ptsname(device.Master);
  device.Slave = open(device.Path.c_str(), O_RDWR | O_NOCTTY);
  termios raw{};
  if (device.Slave < 0 || tcgetattr(device.Slave, &raw) != 0) {
    Fail(ExitError, "cannot set up " + device.Path + ": " + std::strerror(errno));
  }
  cfmakeraw(&raw);  // no echo of what is sent before rxhandoff takes the line
  tcsetattr(device.Slave, TCSANOW, &raw);
  fcntl(device.Master, F_SETFL, fcntl(device.Master, F_GETFL) | O_NONBLOCK);
  return device;
}

// Sends all of `data`, waiting while the line is busy.
void Send(const Device& device, std::string_view data) {
  while (!data.empty() && !Stopping) {
    const ssize_t written = write(device.Master, data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
    pollfd ready{device.Master, POLLOUT, 0};
    poll(&ready, 1, 100);
  }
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

// Waits for typed bytes until `until`, answering them.
void ServeUntil(const Device& device, Replier& replier, Clock::time_point until) {
  while (!Stopping) {
    const auto now = Clock::now();
    if (now >= until) {
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<Clock::duration>(until - now, std::chrono::seconds(1)));
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    pollfd ready{device.Master, POLLIN, 0};
    if (ppoll(&ready, 1, &timeout, nullptr) <= 0 || !(ready.revents & POLLIN)) {
      continue;
    }
    char buffer[256];
    const ssize_t got = read(device.Master, buffer, sizeof buffer);
    if (got > 0) {
      replier.Take(device, {buffer, static_cast<std::size_t>(got)});
    }
  }
}

std::string Reading(std::mt19937& random, double& temperature, double& humidity) {
  std::normal_distribution<double> step(0.0, 0.05);
  temperature = std::clamp(temperature + step(random), 15.0, 35.0);
  humidity = std::clamp(humidity + 2 * step(random), 20.0, 80.0);
  char line[64];
  std::snprintf(line, sizeof line, "T=%.2f H=%.1f\r\n", temperature, humidity);
  return line;
}

void RunInstrument(const Device& device, const Options& options) {
  Replier replier;
  std::mt19937 random(std::random_device{}());
  double temperature = 23.5;
  double humidity = 40.0;
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.IntervalSeconds));
  auto next = Clock::now();
  for (long sent = 0; !Stopping && (options.Count < 0 || sent < options.Count); ++sent) {
    ServeUntil(device, replier, next);
    Send(device, Reading(random, temperature, humidity));
    next += interval;
  }
  ServeUntil(device, replier, Clock::time_point::max());
}

// Byte i leaves at i * 10 bit times, as on a real line at that rate.
void Replay(const Device& device, std::string_view capture, double baud) {
  Replier replier;
  const auto start = Clock::now();
  const double bytes_per_second = baud / BitsPerByte;
  std::size_t sent = 0;
  while (sent < capture.size() && !Stopping) {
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

}  // namespace

int main(int argc, char* argv[]) {
  const Options options = ParseOptions(argc, argv);
  const std::string capture = options.ReplayFile ? ReadCapture(*options.ReplayFile) : std::string();

  struct sigaction action {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    sigaction(signal_number, &action, nullptr);
  }

  const Device device = OpenDevice();
  std::printf("%s\n", device.Path.c_str());
  std::fflush(stdout);
  if (options.ReplayFile) {
    Replay(device, capture, options.Baud);
  } else {
    RunInstrument(device, options);
  }
  return 0;
}
