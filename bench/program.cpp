// SPDX-License-Identifier: MIT
#include "program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "write_all.hpp"

namespace rxbench {

// Starts rxhandoff on two pseudo-terminals, feeds its device side and takes its hand-off files,
// waiting with deadlines. Lines go through WriteWithin to the device master; a file created in the
// directory wakes the consumer's thread, which looks for the lock, notes the time, reads the data
// and removes the lock. Another thread reads away the console output, from before the program is
// known to run until after it has quit. Failed writes, waits and setup end in Fail, which exits
// the whole process. TimerSlackNs is read as a Program is constructed, so it must be set before
// that.
unsigned long TimerSlackNs = 0;

namespace {

std::mutex DyingMutex;
std::vector<std::string> RemovedWhenDying;

}  // namespace

void RemoveWhenDying(const std::string& dir) {
  const std::lock_guard lock(DyingMutex);
  RemovedWhenDying.push_back(dir);
}

void Die(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

void Fail(const std::string& message) {
  (void)std::fprintf(stderr, "rxbench: %s\n", message.c_str());
  // The mutex stays held up to _Exit, so a second thread that fails meanwhile waits here instead
  // of removing the same directories. Removal errors are ignored, as the exit must still follow.
  const std::lock_guard lock(DyingMutex);
  for (const std::string& dir : RemovedWhenDying) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::_Exit(1);  // threads may still be blocked in a write; nothing of theirs is needed
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string LineText(std::size_t length, std::size_t seed) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    // Sixteen letters, 'a' to 'p', repeat from a start the seed shifts: length 4 with seed 14
    // gives "opab".
    text.push_back(static_cast<char>('a' + (i + seed) % 16));
  }
  return text;
}

void WriteWithin(int fd, std::string_view data, Clock::duration patience) {
  auto deadline = Clock::now() + patience;
  std::size_t left_before = data.size();
  const bool written = WriteAll(fd, data, [&](std::size_t left) {
    if (left < left_before) {  // a reader that takes something is alive
      left_before = left;
      deadline = Clock::now() + patience;
    }
    if (Clock::now() > deadline) {
      errno = ETIMEDOUT;
      Die("write: the reader took nothing for " + std::to_string(Seconds(patience)) + " s");
    }
    // Waits at most 50 ms for room, so the deadline is looked at again even when no room comes.
    pollfd room{fd, POLLOUT, 0};
    (void)poll(&room, 1, 50);
    return true;
  });
  if (!written) {
    Die("write");
  }
}

Watchdog::Watchdog(std::string what, Clock::duration patience)
    : thread_([this, what = std::move(what), patience] {
        std::unique_lock lock(mutex_);
        // The predicate is tested before waiting, so an end set before this thread runs is not
        // missed. thread_ is declared last, so the mutex, condition and flag exist when it starts.
        if (!done_.wait_for(lock, patience, [this] { return ended_; })) {
          errno = ETIMEDOUT;
          Die(what + ": nothing after " + std::to_string(Seconds(patience)) + " s");
        }
      }) {}

Watchdog::~Watchdog() {
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  done_.notify_all();
  thread_.join();
}

TimedConsumer::TimedConsumer(const std::string& dir) : data_(dir + "/data"), lock_(dir + "/lock") {
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
    Die("inotify");
  }
  thread_ = std::thread([this] { Run(); });
}

TimedConsumer::~TimedConsumer() {
  stop_ = true;
  // Joined before the close, so Run never polls a closed descriptor; its 50 ms poll lets it notice
  // stop_ without an event.
  thread_.join();
  close(fd_);
}

std::vector<Clock::time_point> TimedConsumer::Seen() {
  const std::lock_guard lock(mutex_);
  return seen_;
}

bool TimedConsumer::WaitForLines(std::size_t count, Clock::duration patience) const {
  const auto deadline = Clock::now() + patience;
  while (lines_ < count) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(100us);
  }
  return true;
}

void TimedConsumer::Run() {
  alignas(inotify_event) std::array<char, 4096> events{};
  std::array<char, 4096> buffer{};
  while (!stop_) {
    // Woken by the next creation, or now and then to see whether to stop.
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0 || read(fd_, events.data(), events.size()) <= 0) {
      continue;
    }
    const auto now = Clock::now();
    while (access(lock_.c_str(), F_OK) == 0) {
      {
        const std::lock_guard lock(mutex_);
        seen_.push_back(now);
      }
      const int fd = open(data_.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t got = fd >= 0 ? read(fd, buffer.data(), buffer.size()) : -1;
      if (fd >= 0) {
        close(fd);
      }
      // Removed only after the data is read; a lock left in place would be counted again by this
      // loop.
      unlink(lock_.c_str());
      bytes_ += got > 0 ? static_cast<std::size_t>(got) : 0;
      // Counted last, so once WaitForLines sees the count, bytes_ and seen_ already include the
      // line.
      ++lines_;
    }
  }
}

Program::Program(const std::string& dir, const std::vector<std::string>& environment,
                 const std::vector<std::string>& wrapper) {
  std::vector<std::string> words = wrapper;
  words.insert(words.end(), {RXBENCH_PROGRAM, device_.SlaveName, "115200", dir + "/data", dir + "/lock"});
  rxtest::Process::Io io{console_.Slave};
  io.TimerSlackNs = TimerSlackNs;
  process_ = std::make_unique<rxtest::Process>(words, io, environment);
  // WriteWithin can hold its deadline only if a full terminal refuses the write instead of
  // blocking it.
  fcntl(device_.Master, F_SETFL, fcntl(device_.Master, F_GETFL) | O_NONBLOCK);
  // Started before the wait, so console output cannot fill the terminal and stall the program as
  // it starts.
  drain_ = std::thread([this] { DrainConsole(); });
  WaitUntilRunning();
}

Program::~Program() {
  // Comes while the drain still runs, so the program's last output has a reader.
  Quit();
  stop_ = true;
  drain_.join();
}

void Program::Quit() {
  if (quit_) {
    return;
  }
  quit_ = true;
  WriteWithin(console_.Master, "q", std::chrono::seconds(10));
  const rxtest::ExitStatus status = process_->WaitForExit(std::chrono::seconds(60));
  // Neither exited nor ended by a signal means it still runs after 60 seconds.
  if (!status.Exited && status.Signal == 0) {
    errno = ETIMEDOUT;
    Die("rxhandoff did not end at the stop key");
  }
}

void Program::DrainConsole() const {
  std::array<char, 4096> sink{};
  while (!stop_) {
    pollfd ready{console_.Master, POLLIN, 0};
    if (poll(&ready, 1, 50) > 0 && read(console_.Master, sink.data(), sink.size()) <= 0) {
      return;
    }
  }
}

// Running once the device has its line settings, and quiet a moment more:
// bytes within 50 ms of the open count as the tail of a line, which the
// program drops. The same quiet as the tests' QuietAfterOpen.
void Program::WaitUntilRunning() const {
  const bool running = rxtest::Eventually(
      [this] {
        termios t{};
        return tcgetattr(device_.Slave, &t) != 0 || t.c_cc[VTIME] == 5;
      },
      std::chrono::seconds(10));
  if (!running) {
    Die("rxhandoff did not start");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

}  // namespace rxbench
