// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace rxtest {
namespace {

// A pty hands what its slave side writes to the master side later, on a
// kernel worker, so an empty master proves nothing. Bytes written to the
// slave now come out after everything written before: once this marker is
// read, so is all that was written before it.
std::string SendMarker(const std::string& slave_path) {
  // The process id keeps apart test processes that run at once, the counter the calls within one,
  // so a marker left in the text by an earlier call never matches: the third call in process 4711
  // writes <rxtest-end-4711-3>.
  static std::atomic<unsigned> count{0};
  const std::string marker = "<rxtest-end-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ">";
  // O_NONBLOCK makes a write to a full terminal fail at once rather than hang the test; O_NOCTTY
  // keeps the pty from becoming the test's controlling terminal.
  const int slave = open(slave_path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    return "";  // no slave left: the end is seen as the pty's hang-up instead
  }
  // A marker written only in part counts as not sent, since a reader would search for the whole of
  // it in vain.
  const bool sent = write(slave, marker.data(), marker.size()) == static_cast<ssize_t>(marker.size());
  close(slave);
  return sent ? marker : "";
}

std::string SlavePathOf(int master) {
  std::array<char, 128> name{};
  return ptsname_r(master, name.data(), name.size()) == 0 ? name.data() : "";
}

}  // namespace

std::string BinaryPath(std::string_view name) {
  return std::string(RXTEST_BINARY_DIR "/") + std::string(name);
}

// The thread starts inside the initialiser list, so thread_ has to stay the last member declared:
// Run uses the flags, the mutex and the text from its first moment.
Drain::Drain(int fd) : fd_(fd), terminal_(isatty(fd) == 1), thread_([this] { Run(); }) {}

Drain::~Drain() {
  // Run looks at stop_ between reads, so the join takes about one poll timeout, 20 ms. The
  // descriptor stays open; it has to outlive this object.
  stop_ = true;
  thread_.join();
}

void Drain::Run() {
  while (!stop_) {
    // While held, nothing is read, so the kernel's buffer fills up and the writer meets a full
    // terminal or pipe. The loop still turns, so a held drain can be stopped.
    if (held_) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    pollfd ready{fd_, POLLIN, 0};
    // A timeout and an error are both simply tried again. A hang-up makes poll return above zero
    // even without POLLIN, so the read below still runs and finds the end.
    if (poll(&ready, 1, 20) <= 0) {
      continue;
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = read(fd_, buffer.data(), buffer.size());
    const std::lock_guard lock(mutex_);
    if (got > 0) {
      // A pipe ends with a read of 0, a pty master with an error (EIO) once its last slave is
      // closed; both count as the end. EAGAIN and EINTR only mean another try.
      text_.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended_ = true;  // every writer is gone and the kernel has passed on all they wrote
    }
    // Waiters are woken before the return below, or a Final waiting for the end would sleep out
    // its whole patience.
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

std::string Drain::Final() const {
  const std::string marker = terminal_ ? SendMarker(SlavePathOf(fd_)) : "";
  std::unique_lock lock(mutex_);
  // A terminal is complete at its marker or its end, a pipe only at its end. The wait releases the
  // lock so that Run can append; a drain still held gets nothing more and runs into the timeout.
  const bool complete = changed_.wait_for(
      lock, Patience, [&] { return ended_ || (!marker.empty() && text_.find(marker) != std::string::npos); });
  std::string text = text_;
  if (const auto at = marker.empty() ? std::string::npos : text.find(marker); at != std::string::npos) {
    // Only the copy loses the marker: "bye\n" followed by the marker is returned as "bye\n", while
    // text_, and so a later Text(), still holds it.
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
  // The search covers everything since the start, so text that came before the call counts at
  // once, and a second wait for the same words does not wait for a second occurrence.
  return changed_.wait_for(lock, patience, [&] { return text_.find(text) != std::string::npos; });
}

void Drain::Hold(bool held) { held_ = held; }

Job::Job(const std::vector<std::string>& argv, int terminal, bool input_from_null) {
  const std::string pid_file = (std::filesystem::temp_directory_path() /
                                ("rxtest-job-" + std::to_string(getpid()) + "-" + std::to_string(terminal)))
                                   .string();
  // A file left by an earlier run under the same name would otherwise be taken for this shell's,
  // and its number for the program's pid.
  std::filesystem::remove(pid_file);
  std::vector<std::string> shell_argv{BinaryPath("job_shell"), pid_file, input_from_null ? "/dev/null" : "-"};
  shell_argv.insert(shell_argv.end(), argv.begin(), argv.end());
  shell_ = std::make_unique<Process>(shell_argv, Process::Io{terminal});
  // job_shell writes the file under another name and renames it, so once it exists the number in
  // it is whole. If it never appears, program_ stays -1, which callers can check through Pid().
  if (Eventually([&] { return Exists(pid_file); })) {
    program_ = std::stoi(ReadFile(pid_file).value_or("-1"));
  }
  std::filesystem::remove(pid_file);
}

Job::~Job() {
  // The test for a positive pid matters: kill with -1 would signal every process the user may
  // reach. The program goes first because job_shell ends only after its program has.
  if (program_ > 0 && ProcessState(program_) != 0) {
    kill(program_, SIGKILL);
  }
  shell_.reset();
}

// This returns before the terminal has changed hands; WaitForForeground tells when it has.
// job_shell blocks the signal before it forks, so one sent early stays pending until it is taken.
void Job::Foreground() { kill(shell_->Pid(), SIGUSR1); }

void Job::Background() { kill(shell_->Pid(), SIGUSR2); }

bool Job::WaitForForeground(int terminal, bool program) const {
  // job_shell makes the program leader of its own group, so the group's id equals program_. With
  // `program` false, any other foreground group will do, not just the shell's.
  return Eventually([&] { return (tcgetpgrp(terminal) == program_) == program; });
}

ExitStatus Job::WaitForExit(Clock::duration patience) { return shell_->WaitForExit(patience); }

Session::Session(const std::string& data_path, const std::string& lock_path, std::string speed) {
  Start({device_.SlaveName, std::move(speed), data_path, lock_path}, "rxhandoff");
}

Session::Session(Options options) {
  for (auto& argument : options.Arguments) {
    // A caller cannot know the slave's name before the session has made its pty, so it writes
    // DEVICE, matched as a whole argument.
    if (argument == "DEVICE") {
      argument = device_.SlaveName;
    }
  }
  Start(options.Arguments, options.Program, options.Headless, options.Ignored);
}

void Session::Start(const std::vector<std::string>& arguments, const std::string& program, bool headless,
                    const std::vector<int>& ignored) {
  // Both snapshots must come before the program starts, as it changes the console. The F_GETFL
  // flags belong to the open file, which a child shares, so a change the program leaves behind
  // shows here too.
  console_before_ = Attributes(console_.Master);
  input_flags_before_ = fcntl(console_.Slave, F_GETFL);
  std::vector<std::string> argv{BinaryPath(program)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  headless_ = headless;
  if (!headless) {
    process_ = std::make_unique<Process>(argv, Process::Io{console_.Slave, -1, -1, -1, ignored});
    output_ = std::make_unique<Drain>(console_.Master);
    return;
  }
  process_ = std::make_unique<Process>(
      argv, Process::Io{-1, -1, headless_output_.Write, headless_output_.Write, ignored});
  // With the test's own write end open, the pipe would never report its end and Final would time
  // out.
  headless_output_.CloseWrite();
  output_ = std::make_unique<Drain>(headless_output_.Read);
}

bool Session::WaitUntilRunning() {
  const bool running = Eventually([this] {
    const termios device = Attributes(device_.Slave);
    // VTIME counts tenths of a second, so 5 is half a second. A new pty starts with line editing
    // on, so the pair shows that the program has set the device.
    const bool device_set = device.c_cc[VTIME] == 5 && (device.c_lflag & ICANON) == 0;
    // The console is taken after the device, so raw keys mean both are ready.
    return device_set && (headless_ || (Attributes(console_.Master).c_lflag & ICANON) == 0);
  });
  // A device that sends within 50 ms of the open counts as joined mid-line,
  // and its first line would be dropped as torn.
  std::this_thread::sleep_until(Clock::now() + QuietAfterOpen);
  return running;
}

Session::~Session() {
  // The drain goes second, so output written while the process is taken down still has a reader.
  // It is reset by hand because headless_output_, declared after it, would otherwise be destroyed
  // while the thread reads from it.
  process_.reset();
  output_.reset();
}

std::string SentSoFar(const Pty& pty) { return SentSoFar(pty.Master, pty.SlaveName); }

std::string SentSoFar(int master, const std::string& slave_path) {
  const std::string marker = SendMarker(slave_path);
  if (marker.empty()) {
    ADD_FAILURE() << "no end marker could be written to " << slave_path;
    return "";
  }
  // This reads the master itself, so it must not run on one that a Drain is reading: the two would
  // share out the bytes between them.
  std::string text =
      ReadUntil(master, [&](const std::string& so_far) { return so_far.find(marker) != std::string::npos; });
  const auto at = text.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "the end marker did not come back from " << slave_path << "; so far: " << text;
    return text;
  }
  return text.erase(at, marker.size());
}

bool IsSetUp(int device_side) {
  const termios device = Attributes(device_side);
  return device.c_cc[VTIME] == 5 && (device.c_lflag & ICANON) == 0;
}

bool KeysAreRaw(int console_side) { return (Attributes(console_side).c_lflag & ICANON) == 0; }

void ExpectRawConsole(const termios& raw, const termios& before, bool output_processing_off) {
  EXPECT_EQ(raw.c_lflag & (ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE), 0U) << "keys echoed";
  EXPECT_EQ(raw.c_lflag & ICANON, 0U) << "line editing left on";
  EXPECT_EQ(raw.c_lflag & (ISIG | IEXTEN), 0U) << "signal keys or Ctrl-V left on";
  // Nothing on the way may change, add or hold back a key: no CR to LF, no
  // stripping, no flow control keys, no parity marks.
  EXPECT_EQ(raw.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IUCLC | PARMRK | INPCK | BRKINT),
            0U)
      << "keys changed on the way";
  // One byte is enough to end a read and no timer runs, so each key is handed over as soon as it
  // is typed.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_EQ(raw.c_cflag, before.c_cflag) << "control flags changed";
  EXPECT_EQ(cfgetispeed(&raw), cfgetispeed(&before)) << "input speed changed";
  EXPECT_EQ(cfgetospeed(&raw), cfgetospeed(&before)) << "output speed changed";
  if (output_processing_off) {
    EXPECT_EQ(raw.c_oflag & OPOST, 0U) << "output processing left on where the program prints";
  } else {
    EXPECT_EQ(raw.c_oflag, before.c_oflag) << "output processing changed for another program's output";
  }
}

void ExpectConsoleRestored(const Pty& console, const termios& before, int input_flags_before) {
  EXPECT_TRUE(SameAttributes(Attributes(console.Master), before)) << "the console was not put back";
  EXPECT_EQ(fcntl(console.Slave, F_GETFL), input_flags_before) << "standard input left with other flags";
}

void ExpectConsoleRestored(Session& session) {
  ExpectConsoleRestored(session.Console(), session.ConsoleBefore(), session.InputFlagsBefore());
}

void Repoint(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  // create_symlink fails on a name that exists, so a leftover from a broken run has to go first.
  std::filesystem::remove(fresh);
  std::filesystem::create_symlink(target, fresh);
  // The rename replaces the old link atomically: whoever opens `link` finds the old target or the
  // new one, never a gap.
  std::filesystem::rename(fresh, link);
}

void ReleaseSlave(Pty& device) {
  close(device.Slave);
  // The kernel may give the closed number to the next open, so the field must not go on naming it.
  device.Slave = -1;
}

void Unplug(Pty& device, const std::string& port) {
  std::filesystem::remove(port);
  close(device.Master);
  close(device.Slave);
  device.Master = device.Slave = -1;
}

std::string PathLines(const std::string& data, const std::string& lock) {
  return Cooked("RxDataFile=" + data + "\nRxLockFile=" + lock + "\n");
}

void RunningProgram::SetUp() {
  session_ = std::make_unique<Session>(Data(), Lock());
  // A fatal failure in SetUp keeps the test body from running against a program that never got
  // ready.
  ASSERT_TRUE(session_->WaitUntilRunning());
}

void RunningProgram::StopWithQ() {
  session_->Type("q");
  // The console is compared only after the exit, when the program can no longer change it. The
  // checks on the status are not fatal, so the console is looked at even after a bad end.
  const ExitStatus status = session_->WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  ExpectConsoleRestored(*session_);
}

}  // namespace rxtest
