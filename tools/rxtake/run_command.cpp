// SPDX-License-Identifier: MIT
#include "run_command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tool_common.hpp"

namespace rxtake {
namespace {

bool Ignored(int signal_number) {
  struct sigaction action {};
  return sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// Holds the stop signals for its lifetime; one that came meanwhile ends the
// process as it is let go, with the default action.
class HeldStops {
 public:
  explicit HeldStops(const sigset_t& stops) { (void)sigprocmask(SIG_BLOCK, &stops, &before_); }
  ~HeldStops() { (void)sigprocmask(SIG_SETMASK, &before_, nullptr); }
  HeldStops(const HeldStops&) = delete;
  HeldStops& operator=(const HeldStops&) = delete;

 private:
  sigset_t before_{};
};

// A pipe already holding the line, its writing end closed: COMMAND reads the
// line and then the end of its input. A line fits in any pipe's buffer.
int LineAsInput(std::string_view line) {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    tool::Err(tool::ExitFailure, {"cannot make a pipe for COMMAND"});
  }
  const bool written = WriteAll(ends[1], line);
  const int error = errno;
  close(ends[1]);
  if (!written) {
    errno = error;
    tool::Err(tool::ExitFailure, {"cannot hand the line to COMMAND"});
  }
  return ends[0];
}

std::string Failure(int status) {
  if (WIFEXITED(status)) {
    return "ended with exit status " + std::to_string(WEXITSTATUS(status));
  }
  const int signal_number = WTERMSIG(status);
  return "was killed by signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) + ")";
}

}  // namespace

CommandRunner::CommandRunner(std::vector<std::string> command)
    : command_(std::move(command)), pipe_ignored_(Ignored(SIGPIPE)) {
  if (Ignored(SIGCHLD)) {
    (void)signal(SIGCHLD, SIG_DFL);  // else COMMAND's status is gone before it can be read
  }
  (void)sigprocmask(SIG_SETMASK, nullptr, &start_mask_);
  (void)sigemptyset(&stops_);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    if (!Ignored(signal_number)) {
      (void)sigaddset(&stops_, signal_number);
    }
  }
}

std::optional<std::string> CommandRunner::Run(std::string_view line,
                                              const std::function<void()>& commit) const {
  std::vector<char*> argv(command_.size() + 1, nullptr);
  std::ranges::transform(command_, argv.begin(), [](const std::string& word) {
    return const_cast<char*>(word.c_str());  // posix_spawnp changes none of them
  });
  const int input = LineAsInput(line);
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  (void)posix_spawn_file_actions_init(&actions);
  (void)posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  (void)posix_spawnattr_init(&attributes);
  sigset_t defaults{};
  (void)sigemptyset(&defaults);
  if (!pipe_ignored_) {
    (void)sigaddset(&defaults, SIGPIPE);  // rxtake ignores it for itself only
  }
  (void)posix_spawnattr_setsigdefault(&attributes, &defaults);
  (void)posix_spawnattr_setsigmask(&attributes, &start_mask_);
  (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const HeldStops held(stops_);
  pid_t child = -1;
  const int error = posix_spawnp(&child, argv.front(), &actions, &attributes, argv.data(), environ);
  (void)posix_spawn_file_actions_destroy(&actions);
  (void)posix_spawnattr_destroy(&attributes);
  close(input);
  if (error != 0) {
    return "cannot be run: " + std::string(tool::ErrorText(error));
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    return "cannot be waited for: " + std::string(tool::ErrorText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    commit();
    return std::nullopt;
  }
  return Failure(status);
}

}  // namespace rxtake
