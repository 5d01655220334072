// SPDX-License-Identifier: MIT
// rxtake as its tests run it: its output and errors on pipes, and a line
// handed off by hand where no producer is needed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace rxtest {

// Everything written to `fd` until its writers have closed it.
inline std::string ToTheEnd(int fd) {
  return ReadUntil(fd, [](const std::string&) { return false; });
}

// rxtake with its output and errors on pipes, standard input from /dev/null;
// run in `directory` when one is given.
struct Take {
  Pipe Out, Err;
  std::unique_ptr<Process> Program;

  explicit Take(const std::vector<std::string>& arguments, const std::string& directory = {}) {
    std::vector<std::string> argv{BinaryPath("rxtake")};
    if (!directory.empty()) {
      argv = {"/bin/sh", "-c", R"(cd -- "$0" && exec "$@")", directory, BinaryPath("rxtake")};
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Program = std::make_unique<Process>(argv, Process::Io{-1, -1, Out.Write, Err.Write});
    Out.CloseWrite();
    Err.CloseWrite();
  }

  [[nodiscard]] std::string Errors() const { return ToTheEnd(Err.Read); }
};

// A line as the producer leaves it, in `data` with the lock beside it.
inline void HandOff(const std::string& data, const std::string& lock, std::string_view line) {
  WriteFile(data, line);
  WriteFile(lock, "DataAvailable\n");
}

inline void HandOff(const TempDir& dir, std::string_view line) { HandOff(dir / "data", dir / "lock", line); }

}  // namespace rxtest
