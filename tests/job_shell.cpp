// SPDX-License-Identifier: MIT
// A shell that holds still, for job-control tests: it leads the session on
// its terminal, runs PROGRAM in a process group of its own (in the
// background), never touches the terminal's attributes, and ends as the
// program ended.
//
//   job_shell PIDFILE STDIN|- PROGRAM [ARG...]
//
// SIGUSR1 brings the program to the foreground and continues it (`fg`);
// SIGUSR2 takes the foreground back for the shell.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

void WritePidFile(const char* path, pid_t pid) {
  const std::string temporary = std::string(path) + ".new";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) {
    _exit(126);
  }
  const bool written = std::fprintf(file, "%d\n", static_cast<int>(pid)) > 0;
  if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path) != 0) {
    _exit(126);
  }
}

[[noreturn]] void EndAs(int status) {
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    (void)signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(signal_number);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

// The program, in a process group of its own, reading `input` unless it is
// "-", with the signals as the shell found them.
[[noreturn]] void RunProgram(const char* input, char* const* command, const sigset_t& original) {
  setpgid(0, 0);
  if (std::string(input) != "-") {
    const int in = open(input, O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0) {
      _exit(127);
    }
  }
  (void)signal(SIGTTOU, SIG_DFL);
  sigprocmask(SIG_SETMASK, &original, nullptr);
  execv(command[0], command);
  _exit(127);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    (void)std::fputs("usage: job_shell PIDFILE STDIN|- PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  (void)signal(SIGTTOU, SIG_IGN);  // a shell sets the foreground from anywhere
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGUSR1);
  sigaddset(&watched, SIGUSR2);
  sigaddset(&watched, SIGCHLD);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &watched, &original);

  const pid_t program = fork();
  if (program < 0) {
    return 126;
  }
  if (program == 0) {
    RunProgram(argv[2], argv + 3, original);
  }
  setpgid(program, program);
  WritePidFile(argv[1], program);

  for (;;) {
    const int signal_number = sigwaitinfo(&watched, nullptr);
    if (signal_number == SIGUSR1) {
      tcsetpgrp(STDIN_FILENO, program);
      kill(-program, SIGCONT);
    } else if (signal_number == SIGUSR2) {
      tcsetpgrp(STDIN_FILENO, getpgrp());
    } else if (signal_number == SIGCHLD) {
      int status = 0;
      if (waitpid(program, &status, WNOHANG) == program) {
        EndAs(status);
      }
    }
  }
}
