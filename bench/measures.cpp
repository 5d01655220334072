// SPDX-License-Identifier: MIT
#include "measures.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "files.hpp"
#include "proc.hpp"
#include "program.hpp"
#include "terminal.hpp"

namespace rxbench {
namespace {}  // namespace

double OneBytePerReadCeiling(std::size_t total, bool keyboard_too) {
  // Both pairs live until the function returns. The idle one is made and set up even without
  // `keyboard_too`, so the two ceilings start from the same state.
  const rxtest::Pty line;
  const rxtest::Pty idle;
  // Raw mode switches off line editing and echo. The block holds no newline, so with line editing
  // on, read() would wait for a line end that never comes.
  termios raw = rxtest::Attributes(line.Slave);
  cfmakeraw(&raw);
  tcsetattr(line.Slave, TCSANOW, &raw);
  tcsetattr(idle.Slave, TCSANOW, &raw);
  // Nobody writes to the idle terminal, so its read must return at once with nothing instead of
  // stopping the loop.
  fcntl(idle.Slave, F_SETFL, O_NONBLOCK);
  const std::string block(total, 'x');
  // The plain loop blocks in read(), as it must to be the ceiling; the
  // watchdog ends the benchmark if a byte never comes.
  const Watchdog watchdog("the ceiling's pseudo-terminal", 120s);
  const auto start = Clock::now();
  // The block is far larger than a pseudo-terminal's buffer (the report asks for 1 MiB), so
  // writing it from this thread would block before the first read. The writer borrows `line` and
  // `block`, and is joined before they go.
  std::thread writer([&] { rxtest::WriteAll(line.Master, block); });
  char byte = 0;
  for (std::size_t got = 0; got < total;) {
    // Only a read that brought a byte counts. An interrupted or failed one is simply tried again,
    // with the watchdog as the limit.
    if (read(line.Slave, &byte, 1) == 1) ++got;
    if (keyboard_too) [[maybe_unused]]
      const ssize_t none = read(idle.Slave, &byte, 1);
  }
  const double seconds = Seconds(Clock::now() - start);
  writer.join();
  return static_cast<double>(total) / seconds;
}

double DrainRate(const std::string& dir, std::size_t line_length, std::size_t lines) {
  Program program(dir);
  TimedConsumer consumer(dir);
  std::string stream;
  for (std::size_t i = 0; i < lines; ++i) {
    // The whole stream is built before the clock starts, so making the text costs the measured
    // rate nothing.
    stream += LineText(line_length, i) + "\n";
  }
  const auto start = Clock::now();
  // Written from a second thread, so that this one can hold the whole run to 300 s while the
  // stream is still going out.
  std::thread writer([&] { WriteWithin(program.Device(), stream); });
  const bool done = consumer.WaitForLines(lines, 300s);
  const double seconds = Seconds(Clock::now() - start);
  // The line count alone would miss a shortened line, so the bytes must match too: 25000 lines of
  // 40 bytes are 25000 * 41 = 1025000. Fail() leaves through _Exit, so the unjoined writer does
  // not matter on this path.
  if (!done || consumer.Bytes() != stream.size()) {
    Fail("lines lost: " + std::to_string(consumer.Lines()) + " of " + std::to_string(lines) + " taken");
  }
  writer.join();
  return static_cast<double>(stream.size()) / seconds;
}

Latency LineLatency(const std::string& dir, std::size_t line_length, std::size_t lines) {
  Program program(dir);
  TimedConsumer consumer(dir);
  std::vector<Clock::time_point> written;
  // The send times form a fixed schedule: each is the last one plus 5 ms, not 5 ms after the write
  // returned. A slow write therefore does not push back all the lines after it.
  auto next = Clock::now() + std::chrono::milliseconds(20);
  for (std::size_t i = 0; i < lines; ++i) {
    std::this_thread::sleep_until(next);
    WriteWithin(program.Device(), LineText(line_length, i) + "\n");
    written.push_back(Clock::now());
    next += 5ms;
  }
  if (!consumer.WaitForLines(lines, 10s)) {
    Die("latency run lost lines");
  }
  // Times are paired by position, the i-th lock with the i-th line. The consumer stores a time
  // before it raises its line count, so after the wait at least `lines` entries are there.
  const auto seen = consumer.Seen();
  std::vector<double> micros;
  for (std::size_t i = 0; i < lines; ++i) {
    micros.push_back(std::chrono::duration<double, std::micro>(seen[i] - written[i]).count());
  }
  std::sort(micros.begin(), micros.end());
  // With 1000 lines these are the sorted values at index 500 and 1000 * 99 / 100 = 990. `lines`
  // must be at least 1.
  return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

Idle IdleCost(const std::string& dir) {
  Program program(dir);
  const auto ticks = [&] {
    // utime and stime are the 14th and 15th fields of /proc/PID/stat; indices 11 and 12 fit a list
    // that begins with the third field, the state.
    const auto f = rxtest::StatFields(program.Pid());
    if (f.size() < 13) {
      Die("no /proc/PID/stat of the program");
    }
    return std::strtol(f[11].c_str(), nullptr, 10) +
           std::strtol(f[12].c_str(), nullptr, 10);  // utime + stime
  };
  // Voluntary context switches: one for every pause the program sleeps.
  const auto sleeps = [&] { return rxtest::StatusValue(program.Pid(), "voluntary_ctxt_switches:"); };
  const long before = ticks();
  const long slept_before = sleeps();
  const auto start = Clock::now();
  std::this_thread::sleep_for(3s);
  const long after = ticks();
  const long slept_after = sleeps();
  // The span really slept is used, since sleep_for may take longer than the 3 s asked for.
  const double seconds = Seconds(Clock::now() - start);
  // Ticks over ticks per second gives CPU seconds. At 100 ticks per second, 6 ticks in 3 s are
  // 0.06 s of CPU, or 2%.
  return {100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds,
          static_cast<double>(slept_after - slept_before) / seconds};
}

long PeakResidentKiB(const std::string& dir) {
  Program program(dir);
  TimedConsumer consumer(dir);
  std::string stream;
  for (std::size_t i = 0; i < 2000; ++i) {
    // Lengths run from 1 to 512 and start over: i = 511 gives 512, i = 512 gives 1 again. The peak
    // thus covers short and long lines alike.
    stream += LineText(i % 512 + 1, i) + "\n";
  }
  WriteWithin(program.Device(), stream);
  if (!consumer.WaitForLines(2000, 60s)) {
    Die("memory run lost lines");
  }
  // VmHWM is the highest resident size so far, not the present one. It has to be read here, while
  // the program is still running.
  return rxtest::StatusValue(program.Pid(), "VmHWM:");
}

unsigned long AllocationsFor(const std::string& dir, std::size_t lines) {
  const std::string log = dir + "/allocations";
  {
    // The counter writes its log only when the process exits. This block ends the program, and its
    // destructor waits for that exit, before the log is opened below.
    Program program(dir, {"LD_PRELOAD=" RXBENCH_ALLOC_COUNTER, "RXBENCH_ALLOC_LOG=" + log});
    TimedConsumer consumer(dir);
    std::string stream;
    for (std::size_t i = 0; i < lines; ++i) {
      stream += LineText(40, i) + "\n";
    }
    WriteWithin(program.Device(), stream);
    if (!consumer.WaitForLines(lines, 60s)) {
      Die("allocation run lost lines");
    }
  }
  std::ifstream in(log);
  unsigned long count = 0;
  if (!(in >> count)) {
    Die("no allocation count from the preloaded counter");
  }
  unlink(log.c_str());
  return count;
}

Rewrite RewriteCost(const std::string& dir) {
  const std::string path = dir + "/rewrite";
  const std::string line = LineText(40, 0) + "\n";
  constexpr int Rounds = 2000;
  // `flags` are added to the open and `cut` adds the ftruncate, so both ways share the same open,
  // write and close.
  const auto time = [&](int flags, bool cut) {
    const auto start = Clock::now();
    for (int i = 0; i < Rounds; ++i) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
      if (fd < 0) {
        Die("open " + path);
      }
      WriteWithin(fd, line);
      if (cut && ftruncate(fd, static_cast<off_t>(line.size())) != 0) {
        Die("ftruncate");
      }
      close(fd);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / Rounds;
  };
  // Braced initializers are evaluated left to right: the truncating rounds go first and leave the
  // file behind, so the in-place rounds overwrite an existing file.
  const Rewrite cost{time(O_TRUNC, false), time(0, true)};
  unlink(path.c_str());
  return cost;
}

}  // namespace rxbench
