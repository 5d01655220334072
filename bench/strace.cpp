// SPDX-License-Identifier: MIT
#include "strace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "process.hpp"
#include "program.hpp"

namespace rxbench {
namespace {

std::vector<CallCount> ReadCallSummary(const std::string& path) {
  std::ifstream in(path);
  std::vector<CallCount> counts;
  for (std::string line; std::getline(in, line);) {
    // % time, seconds, usecs/call, calls, errors (left blank when none), name
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
      words.push_back(word);
    }
    // Five words are a row with no errors and six one with them. The leading digit keeps out the
    // heading and the dashed rules.
    const bool row = (words.size() == 5 || words.size() == 6) &&
                     std::isdigit(static_cast<unsigned char>(words[0][0])) != 0;
    // The sum at the end also starts with a digit and has a row's shape, so it has to be told
    // apart by its name.
    if (!row || words.back() == "total") {
      continue;
    }
    // "12.50 0.001 5 200 20 read" gives 200 calls, 20 of them failed. Without the 20 the name
    // moves up to fifth place and the failures are 0.
    counts.push_back({words.back(), std::strtol(words[3].c_str(), nullptr, 10),
                      words.size() == 6 ? std::strtol(words[4].c_str(), nullptr, 10) : 0});
  }
  return counts;
}

}  // namespace

bool StraceUsable() {
  // Being executable is not enough, as tracing may be forbidden, in a container for example. That
  // is why a short trial run follows.
  if (access(Strace, X_OK) != 0) {
    return false;
  }
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    Die("/dev/null");
  }
  rxtest::Process probe({Strace, "-f", "-c", "-o", "/dev/null", "/bin/true"}, {-1, -1, null, null});
  // The started process has its own copy by now, so this one can go before the wait.
  close(null);
  const rxtest::ExitStatus status = probe.WaitForExit(30s);
  return status.Exited && status.Code == 0;
}

std::vector<CallCount> TracedRun(const std::string& dir, std::size_t lines) {
  const std::string summary = dir + "/strace";
  std::string stream;
  for (std::size_t i = 0; i < lines; ++i) {
    stream += LineText(TracedLineLength, i) + "\n";
  }
  {
    // strace writes its summary when the traced program has ended. Leaving this block ends the
    // program and waits for it, so the file is complete when it is read below.
    Program program(dir, {}, {Strace, "-f", "-c", "-o", summary});
    TimedConsumer consumer(dir);
    WriteWithin(program.Device(), stream);
    // A run that lost or shortened lines would give too few calls per line, so it ends the
    // benchmark instead of being counted.
    if (!consumer.WaitForLines(lines, 120s) || consumer.Bytes() != stream.size()) {
      Die("traced run lost lines");
    }
  }
  auto counts = ReadCallSummary(summary);
  // A missing or unreadable file also arrives here, because reading it gives an empty list.
  if (counts.empty()) {
    Die("no call summary from strace in " + summary);
  }
  unlink(summary.c_str());
  return counts;
}

std::vector<CallGrowth> Growth(const std::vector<CallCount>& few, const std::vector<CallCount>& many) {
  std::vector<CallGrowth> growth;
  // Finds the entry for a name or appends one. The reference holds only until the next append may
  // move the vector, so each loop below finishes with it before asking for another.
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
  // A call seen only in the longer run gets its entry here, and one seen only in the shorter run
  // keeps the one from above, so neither is dropped.
  for (const CallCount& c : many) {
    CallGrowth& g = entry(c.Name);
    g.Many = c.Calls;
    g.FailedMany = c.Failed;
  }
  // The fastest growing calls come first, which is the order of the printed rows.
  std::sort(growth.begin(), growth.end(),
            [](const CallGrowth& a, const CallGrowth& b) { return a.Added() > b.Added(); });
  return growth;
}

CallGrowth Find(const std::vector<CallGrowth>& growth, std::string_view name) {
  const auto found =
      std::find_if(growth.begin(), growth.end(), [name](const CallGrowth& g) { return g.Name == name; });
  // An unknown name gives an entry made from the name alone. The result is a copy, independent of
  // the list.
  return found == growth.end() ? CallGrowth{std::string(name)} : *found;
}

}  // namespace rxbench
