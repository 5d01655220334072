// SPDX-License-Identifier: MIT
// A started program, on a terminal or on descriptors of the caller's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "wait.hpp"

namespace rxtest {

struct ExitStatus {
  bool Exited = false;
  int Code = -1;
  int Signal = 0;
};

// Killed and reaped if its owner goes before it ends.
class Process {
 public:
  struct Io {
    int Terminal = -1;  // becomes standard input, output, error and the controlling terminal
    // Without a terminal: a new session without one; standard input from
    // /dev/null unless `In` is given.
    // With a terminal, `Out` and `Err` still replace its standard output
    // and error when given, as `| tee` does.
    int In = -1, Out = -1, Err = -1;
    std::vector<int> Ignored = {};   // signals started as ignored, as nohup does
    unsigned long TimerSlackNs = 0;  // kept across exec, as a service manager sets it; 0: inherited
  };
  Process(const std::vector<std::string>& argv, const Io& io,
          const std::vector<std::string>& extra_environment = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // An empty status when it has not ended within `patience`.
  ExitStatus WaitForExit(Clock::duration patience = Patience);

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
};

}  // namespace rxtest
