// SPDX-License-Identifier: MIT
// Measures rxhandoff where it matters: how fast it drains the line, how soon
// a line reaches the consumer, and what it costs while idle.
//
//   build/bench/rxbench [--disk-dir DIR] [--timer-slack NANOSECONDS]
//
// With --timer-slack the program runs under that timer slack, as a service
// manager's TimerSlackNSec= sets it; otherwise under the slack it inherits.
//
// It starts the built program on pseudo-terminals, writes to the device as
// fast as the pseudo-terminal takes bytes, and consumes each line in-process
// as soon as the lock file appears.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double LineRate = 11520.0;  // bytes/s of a 115200-baud 8N1 line

// The timer slack for every program started; 0 leaves the inherited one.
unsigned long TimerSlackNs = 0;

[[noreturn]] void Die(const std::string& what) {
  (void)std::fprintf(stderr, "rxbench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Temporary(const std::string& parent) {
  std::string pattern = parent + "/rxbench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    Die("mkdtemp in " + parent);
  }
  return pattern;
}

std::string FileSystemName(const std::string& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) {
    return "?";
  }
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994:
      return "tmpfs";
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlay";
    default: {
      std::array<char, 32> hex{};
      (void)std::snprintf(hex.data(), hex.size(), "0x%lx", static_cast<unsigned long>(info.f_type));
      return hex.data();
    }
  }
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Text without 'q' (it would stop the program) and without line ends.
std::string LineText(std::size_t length, std::size_t seed) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(static_cast<char>('a' + (i + seed) % 16));
  }
  return text;
}

// Takes each line as soon as its lock appears, woken by inotify.
class Consumer {
 public:
  explicit Consumer(std::string dir) : dir_(std::move(dir)), data_(dir_ + "/data"), lock_(dir_ + "/lock") {
    fd_ = inotify_init1(IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, dir_.c_str(), IN_CREATE) < 0) Die("inotify");
    thread_ = std::thread([this] { Run(); });
  }
  ~Consumer() {
    stop_ = true;
    // Wake the reader with a harmless event.
    const std::string poke = dir_ + "/poke";
    close(open(poke.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    thread_.join();
    unlink(poke.c_str());
    close(fd_);
  }
  [[nodiscard]] std::size_t Lines() const { return lines_; }
  [[nodiscard]] std::size_t Bytes() const { return bytes_; }
  std::vector<Clock::time_point> Seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] bool WaitForLines(std::size_t count, Clock::duration patience) const {
    const auto deadline = Clock::now() + patience;
    while (lines_ < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

 private:
  void Run() {
    alignas(inotify_event) std::array<char, 4096> events{};
    std::vector<char> buffer(4096);
    while (!stop_) {
      if (read(fd_, events.data(), events.size()) <= 0) continue;
      const auto now = Clock::now();
      while (access(lock_.c_str(), F_OK) == 0) {
        {
          const std::lock_guard lock(mutex_);
          seen_.push_back(now);
        }
        const int fd = open(data_.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd >= 0 ? read(fd, buffer.data(), buffer.size()) : -1;
        if (fd >= 0) close(fd);
        unlink(lock_.c_str());
        bytes_ += got > 0 ? static_cast<std::size_t>(got) : 0;
        ++lines_;
      }
    }
  }

  std::string dir_, data_, lock_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> lines_{0}, bytes_{0};
  std::mutex mutex_;
  std::vector<Clock::time_point> seen_;
  std::thread thread_;
};

// rxhandoff on a console pseudo-terminal and a device pseudo-terminal.
class Program {
 public:
  // `wrapper` goes before the program's own command line, as a tracer would.
  explicit Program(const std::string& dir, const std::vector<std::string>& environment = {},
                   const std::vector<std::string>& wrapper = {}) {
    if (openpty(&console_master_, &console_slave_, nullptr, nullptr, nullptr) != 0 ||
        openpty(&device_master_, &device_slave_, nullptr, nullptr, nullptr) != 0) {
      Die("openpty");
    }
    // Only the program's own copies may stay open, or it never sees a hang-up.
    for (const int fd : {console_master_, console_slave_, device_master_, device_slave_}) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    Start(dir, environment, wrapper);
    drain_ = std::thread([this] { DrainConsole(); });
    WaitUntilRunning();
  }
  ~Program() {
    Quit();
    stop_ = true;
    drain_.join();
    for (const int fd : {console_master_, console_slave_, device_master_, device_slave_}) close(fd);
  }
  void Quit() {
    if (pid_ <= 0) return;
    WriteAll(console_master_, "q", 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  [[nodiscard]] int Device() const { return device_master_; }
  [[nodiscard]] pid_t Pid() const { return pid_; }

 private:
  void Start(const std::string& dir, const std::vector<std::string>& environment,
             const std::vector<std::string>& wrapper) {
    std::vector<std::string> words = wrapper;
    words.insert(words.end(),
                 {RXBENCH_PROGRAM, ttyname(device_slave_), "115200", dir + "/data", dir + "/lock"});
    // Built before the fork: the child only execs.
    std::vector<char*> command(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), command.begin(),
                   [](std::string& word) { return word.data(); });
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
      // Kept across exec, as when a service manager sets it.
      if (TimerSlackNs != 0) prctl(PR_SET_TIMERSLACK, TimerSlackNs, 0, 0, 0);
      login_tty(console_slave_);
      execv(command[0], command.data());
      _exit(127);
    }
  }
  void DrainConsole() const {
    std::array<char, 4096> sink{};
    while (!stop_) {
      pollfd ready{console_master_, POLLIN, 0};
      if (poll(&ready, 1, 50) > 0 && read(console_master_, sink.data(), sink.size()) <= 0) return;
    }
  }
  // Running once the device has its line settings.
  void WaitUntilRunning() const {
    const auto deadline = Clock::now() + 10s;
    for (termios t{}; tcgetattr(device_slave_, &t) == 0 && t.c_cc[VTIME] != 5;) {
      if (Clock::now() > deadline) Die("rxhandoff did not start");
      std::this_thread::sleep_for(1ms);
    }
  }

  int console_master_ = -1;
  int console_slave_ = -1;
  int device_master_ = -1;
  int device_slave_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// The ceiling: a plain loop reading a raw pseudo-terminal one byte per
// read(). With `keyboard_too`, each byte is followed by a read of an idle
// second pseudo-terminal, as the program's loop must do: its own ceiling.
double OneBytePerReadCeiling(std::size_t total, bool keyboard_too = false) {
  int master = -1;
  int slave = -1;
  int idle_master = -1;
  int idle_slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 ||
      openpty(&idle_master, &idle_slave, nullptr, nullptr, nullptr) != 0) {
    Die("openpty");
  }
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  tcsetattr(idle_slave, TCSANOW, &raw);
  fcntl(idle_slave, F_SETFL, O_NONBLOCK);
  const std::string block(total, 'x');
  const auto start = Clock::now();
  std::thread writer([&] { WriteAll(master, block.data(), block.size()); });
  char byte = 0;
  for (std::size_t got = 0; got < total;) {
    if (read(slave, &byte, 1) == 1) ++got;
    if (keyboard_too) [[maybe_unused]]
      const ssize_t none = read(idle_slave, &byte, 1);
  }
  const double seconds = Seconds(Clock::now() - start);
  writer.join();
  for (const int fd : {master, slave, idle_master, idle_slave}) close(fd);
  return static_cast<double>(total) / seconds;
}

double DrainRate(const std::string& dir, std::size_t line_length, std::size_t lines) {
  Program program(dir);
  Consumer consumer(dir);
  std::string stream;
  for (std::size_t i = 0; i < lines; ++i) stream += LineText(line_length, i) + "\n";
  const auto start = Clock::now();
  std::thread writer([&] { WriteAll(program.Device(), stream.data(), stream.size()); });
  const bool done = consumer.WaitForLines(lines, 300s);
  const double seconds = Seconds(Clock::now() - start);
  writer.join();
  if (!done || consumer.Bytes() != stream.size()) {
    (void)std::fprintf(stderr, "rxbench: lines lost: %zu of %zu taken\n", consumer.Lines(), lines);
    std::exit(1);
  }
  return static_cast<double>(stream.size()) / seconds;
}

struct Latency {
  double Median, P99;
};

Latency LineLatency(const std::string& dir, std::size_t line_length, std::size_t lines) {
  Program program(dir);
  Consumer consumer(dir);
  std::vector<Clock::time_point> written;
  auto next = Clock::now() + std::chrono::milliseconds(20);
  for (std::size_t i = 0; i < lines; ++i) {
    std::this_thread::sleep_until(next);
    const std::string line = LineText(line_length, i) + "\n";
    WriteAll(program.Device(), line.data(), line.size());
    written.push_back(Clock::now());
    next += 5ms;
  }
  if (!consumer.WaitForLines(lines, 10s)) Die("latency run lost lines");
  const auto seen = consumer.Seen();
  std::vector<double> micros;
  for (std::size_t i = 0; i < lines; ++i) {
    micros.push_back(std::chrono::duration<double, std::micro>(seen[i] - written[i]).count());
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

std::vector<long> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<long> fields;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  while (rest >> field) fields.push_back(std::strtol(field.c_str(), nullptr, 10));
  return fields;  // fields[0] is field 3 of stat(5)
}

// Voluntary context switches: one for every pause the program sleeps.
long Sleeps(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtol(line.c_str() + 24, nullptr, 10);
  }
  return -1;
}

struct Idle {
  double CpuPercent, WakeUpsPerSecond;
};

Idle IdleCost(const std::string& dir) {
  Program program(dir);
  const auto ticks = [&] {
    const auto f = StatFields(program.Pid());
    return f[11] + f[12];  // utime + stime
  };
  const long before = ticks();
  const long slept_before = Sleeps(program.Pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(3s);
  const long after = ticks();
  const long slept_after = Sleeps(program.Pid());
  const double seconds = Seconds(Clock::now() - start);
  return {100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds,
          static_cast<double>(slept_after - slept_before) / seconds};
}

long PeakResidentKiB(const std::string& dir) {
  Program program(dir);
  Consumer consumer(dir);
  std::string stream;
  for (std::size_t i = 0; i < 2000; ++i) stream += LineText(i % 512 + 1, i) + "\n";
  WriteAll(program.Device(), stream.data(), stream.size());
  if (!consumer.WaitForLines(2000, 60s)) Die("memory run lost lines");
  std::ifstream status("/proc/" + std::to_string(program.Pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

unsigned long AllocationsFor(const std::string& dir, std::size_t lines) {
  const std::string log = dir + "/allocations";
  {
    Program program(dir, {"LD_PRELOAD=" RXBENCH_ALLOC_COUNTER, "RXBENCH_ALLOC_LOG=" + log});
    Consumer consumer(dir);
    std::string stream;
    for (std::size_t i = 0; i < lines; ++i) stream += LineText(40, i) + "\n";
    WriteAll(program.Device(), stream.data(), stream.size());
    if (!consumer.WaitForLines(lines, 60s)) Die("allocation run lost lines");
  }
  std::ifstream in(log);
  unsigned long count = 0;
  if (!(in >> count)) Die("no allocation count from the preloaded counter");
  unlink(log.c_str());
  return count;
}

// Cost of one rewrite of a small data file: truncating open, against writing
// in place and cutting to length.
struct Rewrite {
  double Truncating, InPlace;
};

Rewrite RewriteCost(const std::string& dir) {
  const std::string path = dir + "/rewrite";
  const std::string line = LineText(40, 0) + "\n";
  constexpr int Rounds = 2000;
  const auto time = [&](int flags, bool cut) {
    const auto start = Clock::now();
    for (int i = 0; i < Rounds; ++i) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
      WriteAll(fd, line.data(), line.size());
      if (cut && ftruncate(fd, static_cast<off_t>(line.size())) != 0) Die("ftruncate");
      close(fd);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / Rounds;
  };
  const Rewrite cost{time(O_TRUNC, false), time(0, true)};
  unlink(path.c_str());
  return cost;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

struct Place {
  const char* Name;
  std::string Dir;
};

struct DrainTarget {
  const char* Text;
  bool Met;
};

DrainTarget DrainTargetFor(const Place& place, std::size_t length, double rate, double of_ceiling) {
  if (length == 512) return {">= 90% of ceiling", of_ceiling >= 0.90};
  if (std::string_view(place.Name) == "tmpfs") {
    return {">= 60% of ceiling and >= 20x", of_ceiling >= 0.60 && rate / LineRate >= 20};
  }
  return {">= 10x", rate / LineRate >= 10};
}

void ReportMachine(const std::vector<Place>& places) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  sched_getaffinity(0, sizeof usable, &usable);
  std::printf("rxbench: %ld cores, %d usable here; files on %s (%s) and %s (%s)\n",
              sysconf(_SC_NPROCESSORS_ONLN), CPU_COUNT(&usable), places[0].Dir.c_str(),
              FileSystemName(places[0].Dir).c_str(), places[1].Dir.c_str(),
              FileSystemName(places[1].Dir).c_str());
  const auto inherited = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  std::printf("timer slack of the program: %lu ns (%s)\n", TimerSlackNs != 0 ? TimerSlackNs : inherited,
              TimerSlackNs != 0 ? "--timer-slack" : "inherited");
}

void ReportDrainRates(const std::vector<Place>& places) {
  // The ceiling is measured again before each run, so both see the same machine.
  constexpr int Rounds = 3;
  std::printf("\nsustained drain rate, median of %d runs, against a plain loop reading one byte per read()\n",
              Rounds);
  std::printf("  %-6s %-5s %10s %8s %10s %10s %10s  target\n", "files", "line", "bytes/s", "x line",
              "ceiling", "of it", "of 2-read");
  for (const Place& place : places) {
    for (const std::size_t length : {40U, 512U}) {
      const std::size_t lines = length == 40 ? 25000 : 3000;
      std::vector<double> ceilings;
      std::vector<double> loop_ceilings;
      std::vector<double> rates;
      for (int round = 0; round < Rounds; ++round) {
        ceilings.push_back(OneBytePerReadCeiling(1 << 20));
        loop_ceilings.push_back(OneBytePerReadCeiling(1 << 20, true));
        rates.push_back(DrainRate(Temporary(place.Dir), length, lines));
      }
      const double ceiling = Median(ceilings);
      const double loop_ceiling = Median(loop_ceilings);
      const double rate = Median(rates);
      const double of_ceiling = rate / ceiling;
      const DrainTarget target = DrainTargetFor(place, length, rate, of_ceiling);
      std::printf("  %-6s %-5zu %10.0f %7.1fx %10.0f %9.1f%% %9.1f%%  %s: %s\n", place.Name, length, rate,
                  rate / LineRate, ceiling, 100 * of_ceiling, 100 * rate / loop_ceiling, target.Text,
                  Verdict(target.Met));
    }
  }
  std::printf(
      "  (2-read: the plain loop when it also reads an idle second terminal per byte, as rxhandoff must)\n");
}

void ReportLatencies(const std::vector<Place>& places) {
  std::printf("\nline latency, last byte written to lock file seen, 40-byte lines 5 ms apart\n");
  for (const Place& place : places) {
    const Latency latency = LineLatency(Temporary(place.Dir), 40, 1000);
    // Under a service's slack the pause itself is longer: a service's own target.
    const double limit = TimerSlackNs != 0 ? 5000 : std::string_view(place.Name) == "tmpfs" ? 500 : 1000;
    std::printf("  %-6s median %7.1f us   p99 %7.1f us   target p99 < %.0f us: %s\n", place.Name,
                latency.Median, latency.P99, limit, Verdict(latency.P99 < limit));
  }
}

void ReportRewriteCosts(const std::vector<Place>& places) {
  std::printf("\ndata file rewrite, 41 bytes\n");
  for (const Place& place : places) {
    const Rewrite cost = RewriteCost(place.Dir);
    std::printf("  %-6s truncating open %7.1f us   in place, then cut %7.1f us\n", place.Name,
                cost.Truncating, cost.InPlace);
  }
}

void ReportProcessCosts(const Place& place) {
  const Idle idle = IdleCost(Temporary(place.Dir));
  std::printf("\nidle CPU: %.1f%% of one core over 3 s, %.0f wake-ups/s", idle.CpuPercent,
              idle.WakeUpsPerSecond);
  if (TimerSlackNs != 0) std::printf("   target < 3%%: %s", Verdict(idle.CpuPercent < 3));
  std::printf("\n");
  const long peak = PeakResidentKiB(Temporary(place.Dir));
  std::printf("peak resident memory: %ld KiB   target < 2048 KiB: %s\n", peak,
              Verdict(peak > 0 && peak < 2048));
  const unsigned long few = AllocationsFor(Temporary(place.Dir), 100);
  const unsigned long many = AllocationsFor(Temporary(place.Dir), 2100);
  const double per_line = static_cast<double>(many - few) / 2000.0;
  std::printf("heap allocations: %lu for 100 lines, %lu for 2100 lines: %.3f per line   target 0: %s\n", few,
              many, per_line, Verdict(many == few));
}

constexpr const char* Strace = "/usr/bin/strace";

// True when strace is there and may trace here: containers often forbid ptrace.
bool StraceUsable() {
  if (access(Strace, X_OK) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    execl(Strace, Strace, "-f", "-c", "-o", "/dev/null", "/bin/true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One row of the `strace -c` summary.
struct CallCount {
  std::string Name;
  long Calls = 0;
  long Failed = 0;
};

std::vector<CallCount> ReadCallSummary(const std::string& path) {
  std::ifstream in(path);
  std::vector<CallCount> counts;
  for (std::string line; std::getline(in, line);) {
    // % time, seconds, usecs/call, calls, errors (left blank when none), name
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    const bool row = (words.size() == 5 || words.size() == 6) &&
                     std::isdigit(static_cast<unsigned char>(words[0][0])) != 0;
    if (!row || words.back() == "total") continue;
    counts.push_back({words.back(), std::strtol(words[3].c_str(), nullptr, 10),
                      words.size() == 6 ? std::strtol(words[4].c_str(), nullptr, 10) : 0});
  }
  return counts;
}

constexpr std::size_t TracedLineLength = 40;

std::vector<CallCount> TracedRun(const std::string& dir, std::size_t lines) {
  const std::string summary = dir + "/strace";
  std::string stream;
  for (std::size_t i = 0; i < lines; ++i) stream += LineText(TracedLineLength, i) + "\n";
  {
    Program program(dir, {}, {Strace, "-f", "-c", "-o", summary});
    Consumer consumer(dir);
    WriteAll(program.Device(), stream.data(), stream.size());
    if (!consumer.WaitForLines(lines, 120s) || consumer.Bytes() != stream.size())
      Die("traced run lost lines");
  }
  auto counts = ReadCallSummary(summary);
  if (counts.empty()) Die("no call summary from strace in " + summary);
  unlink(summary.c_str());
  return counts;
}

// Calls of a long run less those of a short one: start and stop cancel out.
struct CallGrowth {
  std::string Name;
  long Few = 0, Many = 0, FailedFew = 0, FailedMany = 0;
  [[nodiscard]] long Added() const { return Many - Few; }
  [[nodiscard]] long FailedAdded() const { return FailedMany - FailedFew; }
};

std::vector<CallGrowth> Growth(const std::vector<CallCount>& few, const std::vector<CallCount>& many) {
  std::vector<CallGrowth> growth;
  const auto entry = [&growth](const std::string& name) -> CallGrowth& {
    const auto found =
        std::find_if(growth.begin(), growth.end(), [&name](const CallGrowth& g) { return g.Name == name; });
    return found != growth.end() ? *found : growth.emplace_back(CallGrowth{name});
  };
  for (const CallCount& c : few) {
    CallGrowth& g = entry(c.Name);
    g.Few = c.Calls;
    g.FailedFew = c.Failed;
  }
  for (const CallCount& c : many) {
    CallGrowth& g = entry(c.Name);
    g.Many = c.Calls;
    g.FailedMany = c.Failed;
  }
  std::sort(growth.begin(), growth.end(),
            [](const CallGrowth& a, const CallGrowth& b) { return a.Added() > b.Added(); });
  return growth;
}

CallGrowth Find(const std::vector<CallGrowth>& growth, std::string_view name) {
  const auto found =
      std::find_if(growth.begin(), growth.end(), [name](const CallGrowth& g) { return g.Name == name; });
  return found == growth.end() ? CallGrowth{std::string(name)} : *found;
}

void PrintCallTable(const std::vector<CallGrowth>& growth, std::size_t few, std::size_t many) {
  const auto lines = static_cast<double>(many - few);
  const double bytes = lines * (TracedLineLength + 1);
  const std::string few_title = std::to_string(few) + " lines";
  const std::string many_title = std::to_string(many) + " lines";
  std::printf("  %-12s %11s %11s %9s %16s %9s\n", "call", few_title.c_str(), many_title.c_str(), "per line",
              "failed per line", "per byte");
  long total = 0;
  std::string rare;
  int fixed = 0;
  for (const CallGrowth& g : growth) {
    total += g.Added();
    if (g.Added() == 0) {
      ++fixed;
      continue;
    }
    if (static_cast<double>(g.Added()) < 0.01 * lines) {  // a few more or fewer: timing, not lines
      rare += " " + g.Name + " (" + std::to_string(g.Added()) + ")";
      continue;
    }
    std::printf("  %-12s %11ld %11ld %9.3f %16.3f %9.3f\n", g.Name.c_str(), g.Few, g.Many,
                static_cast<double>(g.Added()) / lines, static_cast<double>(g.FailedAdded()) / lines,
                static_cast<double>(g.Added()) / bytes);
  }
  std::printf("  %-12s %11s %11s %9.3f %16s %9.3f\n", "total", "", "", static_cast<double>(total) / lines, "",
              static_cast<double>(total) / bytes);
  std::printf("  under 0.01 per line, calls added (many - few):%s\n", rare.empty() ? " none" : rare.c_str());
  std::printf("  as many in both runs (start and stop only): %d other calls\n", fixed);
}

void PrintCallSummary(const std::vector<CallGrowth>& growth, std::size_t few, std::size_t many) {
  const auto lines = static_cast<double>(many - few);
  const double bytes = lines * (TracedLineLength + 1);
  const long delivery = std::accumulate(growth.begin(), growth.end(), 0L, [](long sum, const CallGrowth& g) {
    return g.Name == "read" || g.Name == "ppoll" ? sum : sum + g.Added();
  });
  const CallGrowth read = Find(growth, "read");
  const long reads = read.Added();
  const long empty_reads = read.FailedAdded();
  std::printf("  per line, all calls but read and ppoll: %.3f\n", static_cast<double>(delivery) / lines);
  std::printf("  read per received byte: %.3f that got a byte, %.3f that found nothing\n",
              static_cast<double>(reads - empty_reads) / bytes, static_cast<double>(empty_reads) / bytes);
  const CallGrowth ppoll = Find(growth, "ppoll");
  std::printf(
      "  ppoll: %ld and %ld calls, %.3f per line (pauses when nothing had come: they follow timing)\n",
      ppoll.Few, ppoll.Many, static_cast<double>(ppoll.Added()) / lines);
}

void ReportSystemCalls(const Place& place) {
  constexpr std::size_t Few = 200;
  constexpr std::size_t Many = 2200;
  std::printf("\nsystem calls under strace -f -c, %zu-byte lines, consumer taking each;\n", TracedLineLength);
  std::printf("  counts only, no timing (strace slows the program); per line = (many - few) / %zu lines\n",
              Many - Few);
  if (!StraceUsable()) {
    std::printf("  skipped: %s is missing or may not trace here\n", Strace);
    return;
  }
  const auto few = TracedRun(Temporary(place.Dir), Few);
  const auto many = TracedRun(Temporary(place.Dir), Many);
  const auto growth = Growth(few, many);
  PrintCallTable(growth, Few, Many);
  PrintCallSummary(growth, Few, Many);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string disk_parent = ".";
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    char* end = nullptr;
    if (option == "--disk-dir" && value != nullptr) {
      disk_parent = value;
    } else if (option == "--timer-slack" && value != nullptr &&
               (TimerSlackNs = std::strtoul(value, &end, 10)) > 0 && *end == '\0') {
      continue;
    } else {
      (void)std::fprintf(stderr, "usage: rxbench [--disk-dir DIR] [--timer-slack NANOSECONDS]\n");
      return 2;
    }
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  const std::vector<Place> places{{"tmpfs", Temporary("/dev/shm")}, {"disk", Temporary(disk_parent)}};
  ReportMachine(places);
  ReportDrainRates(places);
  ReportLatencies(places);
  ReportRewriteCosts(places);
  ReportProcessCosts(places[0]);
  ReportSystemCalls(places[0]);
  for (const Place& place : places) {
    std::error_code ignored;
    std::filesystem::remove_all(place.Dir, ignored);
  }
  return 0;
}
