// SPDX-License-Identifier: MIT
// The pieces of the tests that know GoogleTest: the program in a session
// of its own, as a shell job, its output drained, and the checks many tests
// make. What the benchmark shares with them is in testkit/.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "consumer.hpp"
#include "files.hpp"
#include "proc.hpp"
#include "process.hpp"
#include "terminal.hpp"
#include "wait.hpp"

namespace rxtest {

std::string BinaryPath(std::string_view name);

// How long a device is quiet after the program has opened it before it
// sends, so that its first line counts as whole.
inline constexpr auto QuietAfterOpen = std::chrono::milliseconds(60);

// rxhandoff as a job of a shell that holds still: the shell leads a session
// on `terminal` and runs the program in a process group of its own, in the
// background until brought forward.
class Job {
 public:
  Job(const std::vector<std::string>& argv, int terminal, bool input_from_null = false);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  [[nodiscard]] pid_t Pid() const { return program_; }
  void Foreground();  // as `fg`: the terminal's foreground, then SIGCONT
  void Background();  // the shell takes the terminal back
  // Whether the terminal's foreground has come to be what was asked.
  [[nodiscard]] bool WaitForForeground(int terminal, bool program) const;
  ExitStatus WaitForExit(Clock::duration patience = Patience);  // the program's, as the shell saw it
 private:
  std::unique_ptr<Process> shell_;
  pid_t program_ = -1;
};

// Drains a descriptor on a thread so the program never stalls on it, and
// lets a test wait for what has arrived.
class Drain {
 public:
  explicit Drain(int fd);
  ~Drain();
  std::string Text() const;
  // Everything the writer wrote, once it has stopped writing (it has exited);
  // fails the test when that does not all arrive in time.
  std::string Final() const;
  bool WaitFor(std::string_view text, Clock::duration patience = Patience) const;
  void Hold(bool held);  // a held drain stops reading, like a stalled terminal

 private:
  void Run();
  int fd_;
  bool terminal_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  bool ended_ = false;  // the reader met the end: every byte written has been read
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  std::thread thread_;
};

// The real rxhandoff, its standard input and output on one pseudo-terminal
// and a second pseudo-terminal standing in for the serial device.
class Session {
 public:
  struct Options {
    std::vector<std::string> Arguments;  // after the program name
    std::string Program = "rxhandoff";
    bool Headless = false;          // no terminal: standard input from /dev/null, output to a pipe
    std::vector<int> Ignored = {};  // signals it starts with ignored, as under nohup
  };

  // Starts rxhandoff DEVICE 115200 data lock.
  Session(const std::string& data_path, const std::string& lock_path, std::string speed = "115200");
  explicit Session(Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Pty& Console() { return console_; }
  Pty& Device() { return device_; }
  Drain& Output() { return *output_; }
  [[nodiscard]] pid_t Pid() const { return process_->Pid(); }

  // True once the device has its line settings and the console is raw.
  bool WaitUntilRunning();
  void Type(std::string_view keys) const { WriteAll(console_.Master, keys); }
  void Send(std::string_view bytes) const { WriteAll(device_.Master, bytes); }
  ExitStatus WaitForExit(Clock::duration patience = Patience) { return process_->WaitForExit(patience); }
  [[nodiscard]] const termios& ConsoleBefore() const { return console_before_; }
  [[nodiscard]] int InputFlagsBefore() const { return input_flags_before_; }

 private:
  void Start(const std::vector<std::string>& arguments, const std::string& program, bool headless = false,
             const std::vector<int>& ignored = {});

  Pty console_;
  Pty device_;
  termios console_before_{};
  int input_flags_before_ = 0;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Drain> output_;
  Pipe headless_output_;  // unused on a terminal
  bool headless_ = false;
};

// Everything written to the slave side of a pseudo-terminal that its master
// has not read yet, once the writer has stopped: what is still on its way
// included, which an empty master does not show. Fails the test when the end
// cannot be told in time.
std::string SentSoFar(const Pty& pty);
// As above, for a slave named other than as its master's number says (a
// devpts instance of the test's own).
std::string SentSoFar(int master, const std::string& slave_path);

// True once the program has given the device its line settings; on the
// master side too, which shows its slave's.
bool IsSetUp(int device_side);

// True once the program has taken the console's keys (no line editing).
bool KeysAreRaw(int console_side);

// The console as the program holds it: no echo, no line editing, no signal
// keys, keys passed on unchanged, control flags and speeds kept; its output
// processing off only when the program's own output goes there.
void ExpectRawConsole(const termios& raw, const termios& before, bool output_processing_off);

// The console's settings and standard input's flags as they were.
void ExpectConsoleRestored(const Pty& console, const termios& before, int input_flags_before);
void ExpectConsoleRestored(Session& session);

// Points `link` at `target` in one step, as udev does with its by-id links.
void Repoint(const std::string& link, const std::string& target);

// A reopen takes no node that another process holds, the test included.
void ReleaseSlave(Pty& device);

// As an adapter pulled out: its by-id link goes first, so the program can
// never find another test's pseudo-terminal under the old node's number.
void Unplug(Pty& device, const std::string& port);

// The two lines the program starts with, as the console shows them.
std::string PathLines(const std::string& data, const std::string& lock);

// The program on `Dir / "data"` and `Dir / "lock"`, running, for the tests
// that start and stop it alike.
class RunningProgram : public testing::Test {
 protected:
  void SetUp() override;
  Session& Program() { return *session_; }
  [[nodiscard]] std::string Data() const { return Dir / "data"; }
  [[nodiscard]] std::string Lock() const { return Dir / "lock"; }
  // The stop key: a clean end with the console put back.
  void StopWithQ();

  TempDir Dir;

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace rxtest
