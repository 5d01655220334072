// SPDX-License-Identifier: MIT
#include "process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace rxtest {

namespace {

// The extra last element stays null, the end mark execve needs. The pointers lead into `words`,
// which must outlive them unchanged.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers(words.size() + 1, nullptr);
  std::transform(words.begin(), words.end(), pointers.begin(), [](std::string& word) { return word.data(); });
  return pointers;
}

// The standard descriptors, in the child.
bool SetUpDescriptors(const Process::Io& io) {
  if (io.Terminal >= 0) {
    // A copy, so the parent's descriptor keeps sharing the program's open
    // file and shows the flags it leaves on it.
    return login_tty(dup(io.Terminal)) == 0 && (io.In < 0 || dup2(io.In, 0) >= 0) &&
           (io.Out < 0 || dup2(io.Out, 1) >= 0) && (io.Err < 0 || dup2(io.Err, 2) >= 0);
  }
  // The new session has no controlling terminal, so the program is cut off from the one the tests
  // run on.
  setsid();
  const int in = io.In >= 0 ? io.In : open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive the exec. `Out` and `Err`
  // must both be given here: dup2 fails on -1 and the child exits with 127.
  return dup2(in, 0) >= 0 && dup2(io.Out, 1) >= 0 && dup2(io.Err, 2) >= 0;
}

[[noreturn]] void Exec(const Process::Io& io, char* const* args, char* const* environment) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (io.TimerSlackNs != 0) {
    prctl(PR_SET_TIMERSLACK, io.TimerSlackNs, 0, 0, 0);
  }
  if (!SetUpDescriptors(io)) {
    _exit(127);
  }
  for (const int signal_number : io.Ignored) {
    // Ignored signals stay ignored across execve, while handlers would be reset to the default.
    static_cast<void>(std::signal(signal_number, SIG_IGN));
  }
  // The signal mask is inherited through fork and execve, so a signal blocked in the caller would
  // stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(args[0], args, environment);
  // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers copied
  // from the parent.
  _exit(127);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const Io& io,
                 const std::vector<std::string>& extra_environment) {
  // Built before the fork: the child only sets up its descriptors and execs.
  std::vector<std::string> words = argv;
  // The extra entries go first, so a lookup that takes the first match, as glibc's getenv does,
  // prefers them to inherited ones.
  std::vector<std::string> environment_text = extra_environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment_text.emplace_back(*entry);
  }
  const std::vector<char*> args = Pointers(words);
  const std::vector<char*> environment = Pointers(environment_text);
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    Exec(io, args.data(), environment.data());
  }
}

// A child can be reaped only once, so its status is kept for later calls. A timeout stores
// nothing, and the caller may wait again.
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
    // Zero means still running; otherwise this call has already reaped it. SIGKILL cannot be
    // caught, so the blocking wait that follows can come to an end.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
}

}  // namespace rxtest
