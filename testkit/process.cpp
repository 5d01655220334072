// SPDX-License-Identifier: MIT
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <stdexcept>

namespace rxtest {

Process::Process(const std::vector<std::string>& argv, Io io,
                 const std::vector<std::string>& extra_environment) {
  // Built before the fork: the child only sets up its descriptors and execs.
  std::vector<char*> args;
  for (const auto& argument : argv) {
    args.push_back(const_cast<char*>(argument.c_str()));
  }
  args.push_back(nullptr);
  std::vector<std::string> environment_text = extra_environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment_text.emplace_back(*entry);
  }
  std::vector<char*> environment;
  for (auto& entry : environment_text) {
    environment.push_back(entry.data());
  }
  environment.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ > 0) {
    return;
  }
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (io.TimerSlackNs != 0) {
    prctl(PR_SET_TIMERSLACK, io.TimerSlackNs, 0, 0, 0);
  }
  if (io.Terminal >= 0) {
    // A copy, so the parent's descriptor keeps sharing the program's open
    // file and shows the flags it leaves on it.
    if (login_tty(dup(io.Terminal)) != 0) {
      _exit(127);
    }
    if ((io.In >= 0 && dup2(io.In, 0) < 0) || (io.Out >= 0 && dup2(io.Out, 1) < 0) ||
        (io.Err >= 0 && dup2(io.Err, 2) < 0)) {
      _exit(127);
    }
  } else {
    setsid();
    const int in = io.In >= 0 ? io.In : open("/dev/null", O_RDONLY);
    if (dup2(in, 0) < 0 || dup2(io.Out, 1) < 0 || dup2(io.Err, 2) < 0) {
      _exit(127);
    }
  }
  for (const int signal_number : io.Ignored) {
    signal(signal_number, SIG_IGN);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(args[0], args.data(), environment.data());
  _exit(127);
}

ExitStatus Process::WaitForExit(Clock::duration patience) {
  if (exit_) {
    return *exit_;
  }
  int status = 0;
  if (!Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, patience)) {
    return {};
  }
  ExitStatus result;
  result.Exited = WIFEXITED(status);
  result.Code = result.Exited ? WEXITSTATUS(status) : -1;
  result.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  exit_ = result;
  return result;
}

Process::~Process() {
  if (!exit_ && pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

}  // namespace rxtest
