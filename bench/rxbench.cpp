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
// as soon as the lock file appears. Every wait ends by a deadline; one that
// passes ends the benchmark with a message.
//
// program.*: the program, the consumer, the bounded writes; measures.*: the
// figures; strace.*: the system call counts; report.*: the printed tables.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"
#include "program.hpp"
#include "report.hpp"

namespace {

int Run(const std::string& disk_parent) {
  const rxtest::TempDir shm("/dev/shm", "rxbench");
  const rxtest::TempDir disk(disk_parent, "rxbench");
  const std::vector<rxbench::Place> places{{"tmpfs", shm.Path().string()}, {"disk", disk.Path().string()}};
  for (const rxbench::Place& place : places) {
    rxbench::RemoveWhenDying(place.Dir);
  }
  rxbench::ReportMachine(places);
  rxbench::ReportDrainRates(places);
  rxbench::ReportLatencies(places);
  rxbench::ReportRewriteCosts(places);
  rxbench::ReportProcessCosts(places[0]);
  rxbench::ReportSystemCalls(places[0]);
  return 0;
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
               (rxbench::TimerSlackNs = std::strtoul(value, &end, 10)) > 0 && *end == '\0') {
      continue;
    } else {
      (void)std::fprintf(stderr, "usage: rxbench [--disk-dir DIR] [--timer-slack NANOSECONDS]\n");
      return 2;
    }
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  try {
    return Run(disk_parent);
  } catch (const std::exception& error) {  // from the test kit: a pseudo-terminal, a file, a fork
    (void)std::fprintf(stderr, "rxbench: %s\n", error.what());
    return 1;
  }
}
