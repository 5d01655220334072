// SPDX-License-Identifier: MIT
// COMMAND run on one line: the line on its standard input, its end told
// apart (exit 0, another status, a signal, no start at all), and rxtake's
// own stops held meanwhile, so that a lock goes only after its COMMAND
// exited 0. It knows nothing of the files or of waiting for lines.
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rxtake {

class CommandRunner {
 public:
  // Made at the start, before rxtake changes its signals: COMMAND starts
  // with them as rxtake got them, SIGPIPE and the mask included.
  explicit CommandRunner(std::vector<std::string> command);

  // Runs COMMAND with `line` on its standard input, its output and errors
  // rxtake's, and calls `commit` once it has exited 0. A SIGTERM, SIGINT or
  // SIGHUP meanwhile (under a service manager COMMAND gets it as well, at a
  // terminal Ctrl-C reaches both) waits for COMMAND's end and then ends
  // rxtake by that signal, after `commit` only if COMMAND exited 0. Returns
  // what became of a COMMAND that failed ("ended with exit status 3", "was
  // killed by signal 9 (Killed)", "cannot be run: REASON"), none when it
  // exited 0.
  [[nodiscard]] std::optional<std::string> Run(std::string_view line,
                                               const std::function<void()>& commit) const;

  [[nodiscard]] const std::string& Name() const { return command_.front(); }

 private:
  std::vector<std::string> command_;
  sigset_t start_mask_{};
  sigset_t stops_{};           // SIGTERM, SIGINT and SIGHUP, less those ignored at the start
  bool pipe_ignored_ = false;  // SIGPIPE as it was at the start
};

}  // namespace rxtake
