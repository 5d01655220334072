// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string_view>

#include "measures.hpp"
#include "program.hpp"
#include "strace.hpp"

namespace rxbench {
namespace {

// A directory of its own for one run, inside the place's; it goes with it.
std::string Temporary(const std::string& parent) {
  std::string pattern = parent + "/rxbench.XXXXXX";
  // mkdtemp replaces the six X's inside the string's own buffer. The length stays the same, so
  // `pattern` then holds the finished path.
  if (mkdtemp(pattern.data()) == nullptr) {
    Die("mkdtemp in " + parent);
  }
  return pattern;
}

std::string FileSystemName(const std::string& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) {
    // The name is only printed, so a failed lookup shows as "?" and does not stop the benchmark.
    return "?";
  }
  // f_type is the kernel's magic number for the file system. One not listed here is printed in
  // hex: NFS, for instance, as 0x6969.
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

double Median(std::vector<double> values) {
  // Sorts its own copy, so the caller's list keeps its order. Three rounds give index 1, the
  // middle one; the list must not be empty.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

struct DrainTarget {
  const char* Text;
  bool Met;
};

// Picks the target by line length first, then by place. The text and the test stand side by side
// in each branch and have to be changed together.
DrainTarget DrainTargetFor(const Place& place, std::size_t length, double rate, double of_ceiling) {
  // Long lines have one target wherever the files are; the place matters only for the shorter
  // ones.
  if (length == 512) return {">= 90% of ceiling", of_ceiling >= 0.90};
  if (std::string_view(place.Name) == "tmpfs") {
    // Name is a plain char pointer; the view makes this compare the characters and not the
    // addresses. Twenty times the line rate is 20 * 11520 = 230400 bytes/s.
    return {">= 60% of ceiling and >= 20x", of_ceiling >= 0.60 && rate / LineRate >= 20};
  }
  return {">= 10x", rate / LineRate >= 10};
}

void PrintCallTable(const std::vector<CallGrowth>& growth, std::size_t few, std::size_t many) {
  // Everything is divided by the lines the longer run had on top, 2200 - 200 = 2000. Calls for
  // starting and stopping occur in both runs and cancel out.
  const auto lines = static_cast<double>(many - few);
  // Each line brings its newline along, hence the one byte more.
  const double bytes = lines * (TracedLineLength + 1);
  const std::string few_title = std::to_string(few) + " lines";
  const std::string many_title = std::to_string(many) + " lines";
  std::printf("  %-12s %11s %11s %9s %16s %9s\n", "call", few_title.c_str(), many_title.c_str(), "per line",
              "failed per line", "per byte");
  long total = 0;
  std::string rare;
  int fixed = 0;
  for (const CallGrowth& g : growth) {
    // Added before the rows are sorted out below, so the total also includes the calls that get no
    // row of their own.
    total += g.Added();
    if (g.Added() == 0) {
      ++fixed;
      continue;
    }
    // For 2000 added lines the limit is 20 calls. A call made less often in the longer run has a
    // negative growth and lands here too, printed with its sign.
    if (static_cast<double>(g.Added()) < 0.01 * lines) {  // a few more or fewer: timing, not lines
      rare += " " + g.Name + " (" + std::to_string(g.Added()) + ")";
      continue;
    }
    // 4000 calls more over 2000 lines print as 2.000 per line. The failed calls are part of that
    // number and are shown again in their own column.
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
  // Leaves out the two calls that follow bytes and pauses, so what remains is the work of handing
  // a line on. The start value is 0L so that the sum is kept as a long.
  const long delivery = std::accumulate(growth.begin(), growth.end(), 0L, [](long sum, const CallGrowth& g) {
    return g.Name == "read" || g.Name == "ppoll" ? sum : sum + g.Added();
  });
  const CallGrowth read = Find(growth, "read");
  const long reads = read.Added();
  // strace counts a read that returned an error as failed; taken from all reads, that leaves the
  // ones that brought something.
  const long empty_reads = read.FailedAdded();
  std::printf("  per line, all calls but read and ppoll: %.3f\n", static_cast<double>(delivery) / lines);
  std::printf("  read per received byte: %.3f that got a byte, %.3f that found nothing\n",
              static_cast<double>(reads - empty_reads) / bytes, static_cast<double>(empty_reads) / bytes);
  // Find() returns an entry even for a call that was not made, so no check is needed here.
  const CallGrowth ppoll = Find(growth, "ppoll");
  std::printf(
      "  ppoll: %ld and %ld calls, %.3f per line (pauses when nothing had come: they follow timing)\n",
      ppoll.Few, ppoll.Many, static_cast<double>(ppoll.Added()) / lines);
}

}  // namespace

void ReportMachine(const std::vector<Place>& places) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  // Asks for the calling thread's own set, which can be smaller than the number of cores online,
  // for example under taskset. The set is cleared first, so a failed call would show 0.
  sched_getaffinity(0, sizeof usable, &usable);
  // Reads places[0] and places[1], so the list must hold both, the tmpfs one first.
  std::printf("rxbench: %ld cores, %d usable here; files on %s (%s) and %s (%s)\n",
              sysconf(_SC_NPROCESSORS_ONLN), CPU_COUNT(&usable), places[0].Dir.c_str(),
              FileSystemName(places[0].Dir).c_str(), places[1].Dir.c_str(),
              FileSystemName(places[1].Dir).c_str());
  // The value of the calling thread, which a child takes over when it is started. It is printed
  // only when no slack was asked for.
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
      // The counts are chosen per length so that both runs move a similar order of data: 25000 *
      // 41 = 1025000 bytes and 3000 * 513 = 1539000.
      const std::size_t lines = length == 40 ? 25000 : 3000;
      std::vector<double> ceilings;
      std::vector<double> loop_ceilings;
      std::vector<double> rates;
      for (int round = 0; round < Rounds; ++round) {
        ceilings.push_back(OneBytePerReadCeiling(1 << 20));
        loop_ceilings.push_back(OneBytePerReadCeiling(1 << 20, true));
        // Each round gets a fresh directory, so no data or lock file of an earlier round is in the
        // way.
        rates.push_back(DrainRate(Temporary(place.Dir), length, lines));
      }
      const double ceiling = Median(ceilings);
      const double loop_ceiling = Median(loop_ceilings);
      const double rate = Median(rates);
      // The ratio of two medians, not the median of the rounds' ratios: a single slow round on
      // either side does not reach it.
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
    // 1000 lines at 5 ms each make this about 5 s per place.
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
    // Works in the place's directory itself, with no temporary one, since it makes a single file
    // and removes it again.
    const Rewrite cost = RewriteCost(place.Dir);
    std::printf("  %-6s truncating open %7.1f us   in place, then cut %7.1f us\n", place.Name,
                cost.Truncating, cost.InPlace);
  }
}

void ReportProcessCosts(const Place& place) {
  const Idle idle = IdleCost(Temporary(place.Dir));
  std::printf("\nidle CPU: %.1f%% of one core over 3 s, %.0f wake-ups/s", idle.CpuPercent,
              idle.WakeUpsPerSecond);
  // The idle target is judged only under a slack given by option. With the inherited one the
  // figures stand alone.
  if (TimerSlackNs != 0) std::printf("   target < 3%%: %s", Verdict(idle.CpuPercent < 3));
  std::printf("\n");
  const long peak = PeakResidentKiB(Temporary(place.Dir));
  // A figure of zero or less is no measurement, so it counts as missed although it is below the
  // limit.
  std::printf("peak resident memory: %ld KiB   target < 2048 KiB: %s\n", peak,
              Verdict(peak > 0 && peak < 2048));
  const unsigned long few = AllocationsFor(Temporary(place.Dir), 100);
  const unsigned long many = AllocationsFor(Temporary(place.Dir), 2100);
  // Both runs start and stop the program once, so the difference of their counts belongs to the
  // 2000 extra lines.
  const double per_line = static_cast<double>(many - few) / 2000.0;
  // The verdict compares the exact counts, not the printed rate: a single extra allocation would
  // be 1 / 2000 = 0.0005 per line, too small for three decimals to show properly.
  std::printf("heap allocations: %lu for 100 lines, %lu for 2100 lines: %.3f per line   target 0: %s\n", few,
              many, per_line, Verdict(many == few));
}

void ReportSystemCalls(const Place& place) {
  constexpr std::size_t Few = 200;
  constexpr std::size_t Many = 2200;
  std::printf("\nsystem calls under strace -f -c, %zu-byte lines, consumer taking each;\n", TracedLineLength);
  std::printf("  counts only, no timing (strace slows the program); per line = (many - few) / %zu lines\n",
              Many - Few);
  // Asked after the heading is printed, so a skipped section still appears in the report with its
  // reason.
  if (!StraceUsable()) {
    std::printf("  skipped: %s is missing or may not trace here\n", Strace);
    return;
  }
  // The two runs differ only in the number of lines. Anything else that differed would show up as
  // growth per line.
  const auto few = TracedRun(Temporary(place.Dir), Few);
  const auto many = TracedRun(Temporary(place.Dir), Many);
  const auto growth = Growth(few, many);
  PrintCallTable(growth, Few, Many);
  PrintCallSummary(growth, Few, Many);
}

}  // namespace rxbench
