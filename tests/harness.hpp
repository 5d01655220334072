// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rxtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: the tests must hold on a busy two-core machine.
inline constexpr auto Patience = 20s;

// Polls `condition` until it holds or `patience` runs out.
bool Eventually(const std::function<bool()>& condition, Clock::duration patience = Patience);

std::string BinaryPath(std::string_view name);

struct Pty {
  int Master = -1;
  int Slave = -1;
  std::string SlaveName;

  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

// Text as a terminal in its normal mode shows it: each LF turned into CR LF,
// as for the lines printed before the console is made raw.
std::string Cooked(std::string_view text);

termios Attributes(int fd);
bool SameAttributes(const termios& a, const termios& b);
std::size_t BytesWaiting(int fd);  // unread input on a terminal

// The system call the process is in, as /proc shows it, or -1.
long CurrentSyscall(pid_t pid);

// True while the process sits in poll() on some descriptor, as rxhandoff
// does when its terminal takes no more output; its idle pause, a poll on no
// descriptor, does not count.
bool BlockedInPoll(pid_t pid);

// Both ends are closed when it goes, unless closed before.
struct Pipe {
  int Read = -1, Write = -1;
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void CloseRead();
  void CloseWrite();
};

// Reads whatever is available within `patience` until `enough` says so.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& enough,
                      Clock::duration patience = Patience);
std::string ReadCount(int fd, std::size_t count, Clock::duration patience = Patience);
void WriteAll(int fd, std::string_view data);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
bool Exists(const std::string& path);

struct ExitStatus {
  bool Exited = false;
  int Code = -1;
  int Signal = 0;
};

// A started program, killed and reaped if a test ends before it does.
class Process {
 public:
  struct Io {
    int Terminal = -1;  // becomes standard input, output, error and the controlling terminal
    // Without a terminal: a new session without one; standard input from
    // /dev/null unless `In` is given.
    // With a terminal, `Out` and `Err` still replace its standard output
    // and error when given, as `| tee` does.
    int In = -1, Out = -1, Err = -1;
    std::vector<int> Ignored = {};  // signals started as ignored, as nohup does
  };
  Process(const std::vector<std::string>& argv, Io io,
          const std::vector<std::string>& extra_environment = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  ExitStatus WaitForExit(Clock::duration patience = Patience);

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
};

// rxhandoff as a job of a shell that holds still: the shell leads a session
// on `terminal` and runs the program in a process group of its own, in the
// background until brought forward.
class Job {
 public:
  Job(const std::vector<std::string>& argv, int terminal, bool input_from_null = false);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  pid_t Pid() const { return program_; }
  void Foreground();  // as `fg`: the terminal's foreground, then SIGCONT
  void Background();  // the shell takes the terminal back
  // Whether the terminal's foreground has come to be what was asked.
  bool WaitForForeground(int terminal, bool program) const;
  ExitStatus WaitForExit(Clock::duration patience = Patience);  // the program's, as the shell saw it
 private:
  std::unique_ptr<Process> shell_;
  pid_t program_ = -1;
};

// The process's state letter in /proc ('T' when stopped), or 0 once gone.
char ProcessState(pid_t pid);

// True when any process still runs in the session `session_id`.
bool SessionHasProcesses(pid_t session_id);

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
  std::string SendMarker() const;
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
    bool Headless = false;  // no terminal: standard input from /dev/null, output to a pipe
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
  pid_t Pid() const { return process_->Pid(); }

  // True once the device has its line settings and the console is raw.
  bool WaitUntilRunning();
  void Type(std::string_view keys) { WriteAll(console_.Master, keys); }
  void Send(std::string_view bytes) { WriteAll(device_.Master, bytes); }
  ExitStatus WaitForExit(Clock::duration patience = Patience) { return process_->WaitForExit(patience); }
  const termios& ConsoleBefore() const { return console_before_; }
  int InputFlagsBefore() const { return input_flags_before_; }

 private:
  void Start(const std::vector<std::string>& arguments, const std::string& program, bool headless = false);

  Pty console_;
  Pty device_;
  termios console_before_{};
  int input_flags_before_ = 0;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Drain> output_;
  Pipe headless_output_;  // unused on a terminal
  bool headless_ = false;
};

// Takes lines the way a consumer must: on seeing the lock, reads the data
// file whole, then removes the lock.
class Consumer {
 public:
  Consumer(std::string data_path, std::string lock_path, std::function<void()> before_take = {});
  ~Consumer();
  std::vector<std::string> Lines() const;
  bool WaitForLines(std::size_t count, Clock::duration patience = Patience) const;
  std::size_t TornReads() const { return torn_reads_; }  // data file lacking its LF

 private:
  void Run();
  std::string data_path_;
  std::string lock_path_;
  std::function<void()> before_take_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> torn_reads_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace rxtest
