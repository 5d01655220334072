// SPDX-License-Identifier: MIT
// What every measure runs: rxhandoff on a console and a device pseudo-
// terminal, a consumer that notes when each lock appears, and writes and
// waits that all end by a deadline.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.hpp"
#include "terminal.hpp"
#include "wait.hpp"

namespace rxbench {

using rxtest::Clock;
using namespace std::chrono_literals;

// The timer slack for every program started; 0 leaves the inherited one.
extern unsigned long TimerSlackNs;

// Ends the benchmark with a message and status 1, and removes the
// directories handed to RemoveWhenDying: its threads may still be blocked.
[[noreturn]] void Die(const std::string& what);  // with errno's text
[[noreturn]] void Fail(const std::string& message);
void RemoveWhenDying(const std::string& dir);

double Seconds(Clock::duration d);

// Text without 'q' (it would stop the program) and without line ends.
std::string LineText(std::size_t length, std::size_t seed);

// Writes all of `data` to a non-blocking `fd`, or ends the benchmark when
// the reader takes nothing for `patience`.
void WriteWithin(int fd, std::string_view data, Clock::duration patience = 60s);

// Ends the benchmark when what it guards has not ended within `patience`:
// for waits that cannot carry a deadline of their own.
class Watchdog {
 public:
  Watchdog(std::string what, Clock::duration patience);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool ended_ = false;
  std::thread thread_;
};

// Takes each line as soon as its lock appears, woken by inotify.
class TimedConsumer {
 public:
  explicit TimedConsumer(const std::string& dir);
  ~TimedConsumer();
  TimedConsumer(const TimedConsumer&) = delete;
  TimedConsumer& operator=(const TimedConsumer&) = delete;
  [[nodiscard]] std::size_t Lines() const { return lines_; }
  [[nodiscard]] std::size_t Bytes() const { return bytes_; }
  std::vector<Clock::time_point> Seen();
  [[nodiscard]] bool WaitForLines(std::size_t count, Clock::duration patience) const;

 private:
  void Run();
  std::string data_, lock_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> lines_{0}, bytes_{0};
  std::mutex mutex_;
  std::vector<Clock::time_point> seen_;
  std::thread thread_;
};

// rxhandoff on a console pseudo-terminal and a device pseudo-terminal,
// running once constructed; `q` ends it when it goes.
class Program {
 public:
  // `wrapper` goes before the program's own command line, as a tracer would.
  explicit Program(const std::string& dir, const std::vector<std::string>& environment = {},
                   const std::vector<std::string>& wrapper = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  void Quit();
  [[nodiscard]] int Device() const { return device_.Master; }  // non-blocking
  [[nodiscard]] pid_t Pid() const { return process_->Pid(); }

 private:
  void DrainConsole() const;
  void WaitUntilRunning() const;

  rxtest::Pty console_;
  rxtest::Pty device_;
  std::unique_ptr<rxtest::Process> process_;
  bool quit_ = false;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

}  // namespace rxbench
