// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rxtest {

bool Eventually(const std::function<bool()>& condition, Clock::duration patience) {
  const auto deadline = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string BinaryPath(std::string_view name) {
  return std::string(RXTEST_BINARY_DIR "/") + std::string(name);
}

Pty::Pty() {
  if (openpty(&Master, &Slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  SlaveName = ttyname(Slave);
  // Started programs get only the copies they are given.
  fcntl(Master, F_SETFD, FD_CLOEXEC);
  fcntl(Slave, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  close(Master);
  close(Slave);
}

termios Attributes(int fd) {
  termios attributes{};
  if (tcgetattr(fd, &attributes) != 0) {
    throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
  }
  return attributes;
}

bool SameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::size_t BytesWaiting(int fd) {
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) != 0) {
    throw std::runtime_error(std::string("FIONREAD: ") + std::strerror(errno));
  }
  return static_cast<std::size_t>(count);
}

long CurrentSyscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return in ? number : -1;
}

bool BlockedInPoll(pid_t pid) {
  // The line reads "NUMBER ARG1 ARG2 ...", the arguments in hex; poll's and
  // ppoll's second is the count of descriptors, 0 in the idle pause.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string descriptors;
  std::string count;
  in >> number >> descriptors >> count;
  if (!in || (number != SYS_poll && number != SYS_ppoll)) {
    return false;
  }
  return std::strtoul(count.c_str(), nullptr, 16) > 0;
}

Pipe::Pipe() {
  if (pipe2(&Read, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::CloseRead() {
  if (Read >= 0) {
    close(Read);
    Read = -1;
  }
}

void Pipe::CloseWrite() {
  if (Write >= 0) {
    close(Write);
    Write = -1;
  }
}

std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& enough,
                      Clock::duration patience) {
  std::string text;
  const auto deadline = Clock::now() + patience;
  while (!enough(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EAGAIN) {
      break;
    }
  }
  return text;
}

std::string ReadCount(int fd, std::size_t count, Clock::duration patience) {
  return ReadUntil(
      fd, [count](const std::string& text) { return text.size() >= count; }, patience);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string Cooked(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rxtest.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

Drain::Drain(int fd) : fd_(fd), terminal_(isatty(fd) == 1), thread_([this] { Run(); }) {}

Drain::~Drain() {
  stop_ = true;
  thread_.join();
}

void Drain::Run() {
  while (!stop_) {
    if (held_) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    const std::lock_guard lock(mutex_);
    if (got > 0) {
      text_.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended_ = true;  // every writer is gone and the kernel has passed on all they wrote
    }
    changed_.notify_all();
    if (ended_) {
      return;
    }
  }
}

std::string Drain::Text() const {
  const std::lock_guard lock(mutex_);
  return text_;
}

// A pty hands what its slave side writes to the master side later, on a
// kernel worker, so an empty master proves nothing. Bytes written to the
// slave now come out after everything written before: once this marker is
// read, so is all the program wrote.
std::string Drain::SendMarker() const {
  static std::atomic<unsigned> count{0};
  const std::string marker =
      "<rxtest-drain-end-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ">";
  std::array<char, 128> name{};
  if (ptsname_r(fd_, name.data(), name.size()) != 0) {
    return "";
  }
  const int slave = open(name.data(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    return "";  // no slave left: the end is seen as the pty's hang-up instead
  }
  const bool sent = write(slave, marker.data(), marker.size()) == static_cast<ssize_t>(marker.size());
  close(slave);
  return sent ? marker : "";
}

std::string Drain::Final() const {
  const std::string marker = terminal_ ? SendMarker() : "";
  std::unique_lock lock(mutex_);
  const bool complete = changed_.wait_for(
      lock, Patience, [&] { return ended_ || (!marker.empty() && text_.find(marker) != std::string::npos); });
  std::string text = text_;
  if (const auto at = marker.empty() ? std::string::npos : text.find(marker); at != std::string::npos) {
    text.erase(at, marker.size());
  }
  if (!complete) {
    ADD_FAILURE() << "the program's output did not all arrive within " << Patience.count()
                  << " s; so far: " << text;
  }
  return text;
}

bool Drain::WaitFor(std::string_view text, Clock::duration patience) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] { return text_.find(text) != std::string::npos; });
}

void Drain::Hold(bool held) { held_ = held; }

Process::Process(const std::vector<std::string>& argv, Io io,
                 const std::vector<std::string>& extra_environment) {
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

Job::Job(const std::vector<std::string>& argv, int terminal, bool input_from_null) {
  const std::string pid_file = (std::filesystem::temp_directory_path() /
                                ("rxtest-job-" + std::to_string(getpid()) + "-" + std::to_string(terminal)))
                                   .string();
  std::filesystem::remove(pid_file);
  std::vector<std::string> shell_argv{BinaryPath("job_shell"), pid_file, input_from_null ? "/dev/null" : "-"};
  shell_argv.insert(shell_argv.end(), argv.begin(), argv.end());
  shell_ = std::make_unique<Process>(shell_argv, Process::Io{terminal});
  if (Eventually([&] { return Exists(pid_file); })) {
    program_ = std::stoi(ReadFile(pid_file).value_or("-1"));
  }
  std::filesystem::remove(pid_file);
}

Job::~Job() {
  if (program_ > 0 && ProcessState(program_) != 0) {
    kill(program_, SIGKILL);
  }
  shell_.reset();
}

void Job::Foreground() { kill(shell_->Pid(), SIGUSR1); }

void Job::Background() { kill(shell_->Pid(), SIGUSR2); }

bool Job::WaitForForeground(int terminal, bool program) const {
  return Eventually([&] { return (tcgetpgrp(terminal) == program_) == program; });
}

ExitStatus Job::WaitForExit(Clock::duration patience) { return shell_->WaitForExit(patience); }

char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return 0;
  }
  const auto close_paren = line.rfind(')');
  const char state = close_paren + 2 < line.size() ? line[close_paren + 2] : 0;
  return state == 'Z' || state == 'X' ? 0 : state;
}

bool SessionHasProcesses(pid_t session_id) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name: state, parent, process group, session.
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(close_paren + 1));
    char state = 0;
    long parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    if (fields && session == session_id && state != 'Z') {
      return true;
    }
  }
  return false;
}

Session::Session(const std::string& data_path, const std::string& lock_path, std::string speed) {
  Start({device_.SlaveName, std::move(speed), data_path, lock_path}, "rxhandoff");
}

Session::Session(Options options) {
  for (auto& argument : options.Arguments) {
    if (argument == "DEVICE") {
      argument = device_.SlaveName;
    }
  }
  Start(options.Arguments, options.Program, options.Headless);
}

void Session::Start(const std::vector<std::string>& arguments, const std::string& program, bool headless) {
  console_before_ = Attributes(console_.Master);
  input_flags_before_ = fcntl(console_.Slave, F_GETFL);
  std::vector<std::string> argv{BinaryPath(program)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  headless_ = headless;
  if (!headless) {
    process_ = std::make_unique<Process>(argv, Process::Io{console_.Slave});
    output_ = std::make_unique<Drain>(console_.Master);
    return;
  }
  process_ =
      std::make_unique<Process>(argv, Process::Io{-1, -1, headless_output_.Write, headless_output_.Write});
  headless_output_.CloseWrite();
  output_ = std::make_unique<Drain>(headless_output_.Read);
}

bool Session::WaitUntilRunning() {
  return Eventually([this] {
    const termios device = Attributes(device_.Slave);
    const bool device_set = device.c_cc[VTIME] == 5 && (device.c_lflag & ICANON) == 0;
    // The console is taken after the device, so raw keys mean both are ready.
    return device_set && (headless_ || (Attributes(console_.Master).c_lflag & ICANON) == 0);
  });
}

Session::~Session() {
  process_.reset();
  output_.reset();
}

Consumer::Consumer(std::string data_path, std::string lock_path, std::function<void()> before_take)
    : data_path_(std::move(data_path)),
      lock_path_(std::move(lock_path)),
      before_take_(std::move(before_take)),
      thread_([this] { Run(); }) {}

Consumer::~Consumer() {
  stop_ = true;
  thread_.join();
}

void Consumer::Run() {
  while (!stop_) {
    if (!Exists(lock_path_)) {
      std::this_thread::sleep_for(50us);
      continue;
    }
    if (before_take_) {
      before_take_();
    }
    std::string line = ReadFile(data_path_).value_or("");
    if (line.empty() || line.back() != '\n') {
      ++torn_reads_;
    } else {
      line.pop_back();
    }
    unlink(lock_path_.c_str());
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
}

std::vector<std::string> Consumer::Lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

bool Consumer::WaitForLines(std::size_t count, Clock::duration patience) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] { return lines_.size() >= count; });
}

}  // namespace rxtest
