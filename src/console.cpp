// SPDX-License-Identifier: MIT
#include "console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "stop.hpp"

namespace {

// A descriptor's file status flags as found, so they can be put back.
struct SavedFlags {
  int Flags = 0;
  bool Changed = false;
};

// Where keys are read from, or standard output is written to. Descriptors 0
// and 1 share their open file descriptions with the shell and every other
// program on the terminal or pipe, so the program works on a description of
// its own, whose flags are nobody else's business.
struct Channel {
  enum class Kind {
    Plain,   // a regular file and the like: never answers EAGAIN, used as it is
    Own,     // a description of the program's own, non-blocking
    Shared,  // none could be had: the shared one is made non-blocking while taken
  };
  int Standard = -1;
  const char* Reopen = nullptr;  // a new description of the same file, through /proc
  int Access = 0;
  int Fd = -1;
  Kind How = Kind::Plain;
  SavedFlags Found;  // Shared only
};

constexpr Channel StandardChannel(int standard, const char* reopen, int access) {
  Channel channel;
  channel.Standard = standard;
  channel.Reopen = reopen;
  channel.Access = access;
  channel.Fd = standard;
  return channel;
}

// What the console looked like before the program touched it, and what the
// program holds of it now. Plain values only: the fault handler reads them
// (EndConsole), so what a mark (Raw, Found.Changed) vouches for is published
// before the mark is set.
struct Console {
  bool Known = false;
  bool InputIsTerminal = false;
  bool OutputIsTerminal = false;
  bool OutputIsConsole = false;  // standard output is that same terminal
  bool HasAttributes = false;
  termios Saved{};
  bool Raw = false;        // the attributes are the program's: restore them
  bool Flushed = false;    // keys typed before the first take are dropped once
  bool KeysOpen = false;   // keys may be read now
  bool KeysEnded = false;  // input that is not a terminal has ended
  Channel Keys = StandardChannel(STDIN_FILENO, "/proc/self/fd/0", O_RDONLY);
  Channel Output = StandardChannel(STDOUT_FILENO, "/proc/self/fd/1", O_WRONLY);
};

Console TheConsole;
KeyTaker* TakerOfKeys = nullptr;

// Keeps the terminal's control flags and speeds: a zero speed would hang up a
// serial console. Output processing stays as it was unless the program's own
// output goes there, as another program's may (`| tee`).
termios RawConsoleAttributes(const termios& saved, bool output_too) {
  termios raw{};
  raw.c_cflag = saved.c_cflag;
  raw.c_oflag = output_too ? 0 : saved.c_oflag;
  cfsetispeed(&raw, cfgetispeed(&saved));
  cfsetospeed(&raw, cfgetospeed(&saved));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

// A terminal that is not the controlling one has no foreground to lose.
bool InForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group < 0 || group == getpgrp();
}

bool SameTerminal(int a, int b) {
  struct stat first {};
  struct stat second {};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && S_ISCHR(first.st_mode) &&
         first.st_rdev == second.st_rdev && first.st_dev == second.st_dev;
}

void SetNonBlocking(int fd, SavedFlags& saved) {
  if (saved.Changed) {
    return;
  }
  saved.Flags = fcntl(fd, F_GETFL);
  const bool changed = saved.Flags >= 0 && fcntl(fd, F_SETFL, saved.Flags | O_NONBLOCK) == 0;
  std::atomic_signal_fence(std::memory_order_release);
  saved.Changed = changed;
}

void PutFlagsBack(int fd, SavedFlags& saved) {
  if (saved.Changed) {
    fcntl(fd, F_SETFL, saved.Flags);
    saved.Changed = false;
  }
}

// Opening /proc/self/fd/N gives a new open file description of the terminal
// or pipe behind N. A socket cannot be opened so, nor a pipe without a reader
// or a terminal that refuses a second open; those fall back to the shared one.
void OpenChannel(Channel& channel) {
  struct stat found {};
  if (fstat(channel.Standard, &found) != 0 ||
      !(S_ISCHR(found.st_mode) || S_ISFIFO(found.st_mode) || S_ISSOCK(found.st_mode))) {
    return;
  }
  channel.How = Channel::Kind::Shared;
  const int own = open(channel.Reopen, channel.Access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) {
    return;
  }
  struct stat opened {};
  if (fstat(own, &opened) != 0 || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
    close(own);  // not the same file after all
    return;
  }
  channel.Fd = own;
  channel.How = Channel::Kind::Own;
}

void LearnConsole() {
  Console& console = TheConsole;
  console.Known = true;
  console.InputIsTerminal = isatty(STDIN_FILENO) == 1;
  console.OutputIsTerminal = isatty(STDOUT_FILENO) == 1;
  console.OutputIsConsole = console.InputIsTerminal && SameTerminal(STDIN_FILENO, STDOUT_FILENO);
  OpenChannel(console.Keys);
  OpenChannel(console.Output);
}

// A terminal is shared with the shell, which must not find its flags changed
// while the program runs in the background.
void TakeOutput() {
  Channel& output = TheConsole.Output;
  if (output.How != Channel::Kind::Shared) {
    return;
  }
  if (!TheConsole.OutputIsTerminal || InForeground(STDOUT_FILENO)) {
    SetNonBlocking(STDOUT_FILENO, output.Found);
  } else {
    PutFlagsBack(STDOUT_FILENO, output.Found);
  }
}

// The attributes are saved at the first take in the foreground, not at the
// start: started with `&`, the program would find the shell's line editor
// in charge of the terminal.
void MakeRaw() {
  Console& console = TheConsole;
  if (!console.InputIsTerminal) {
    return;
  }
  if (!console.HasAttributes) {
    console.HasAttributes = tcgetattr(STDIN_FILENO, &console.Saved) == 0;
    if (!console.HasAttributes) {
      return;
    }
  }
  const termios raw = RawConsoleAttributes(console.Saved, console.OutputIsConsole);
  // The first take also drops what was typed before the start, in the same
  // call: a key typed once the console is seen raw is the program's to keep.
  // TCSAFLUSH drops only what the line discipline holds, not what the
  // terminal has yet to pass on to it (a pty does so later, on a kernel
  // worker): TCIFLUSH, just before, drops that too.
  if (!console.Flushed) {
    tcflush(STDIN_FILENO, TCIFLUSH);
  }
  tcsetattr(STDIN_FILENO, console.Flushed ? TCSANOW : TCSAFLUSH, &raw);
  console.Flushed = true;
  std::atomic_signal_fence(std::memory_order_release);  // Saved, before the mark
  console.Raw = true;
}

}  // namespace

bool TakeConsole() {
  Console& console = TheConsole;
  if (!console.Known) {
    LearnConsole();
  }
  TakeOutput();
  if (console.InputIsTerminal && !InForeground(STDIN_FILENO)) {
    // Reading or setting it now would stop the program with SIGTTIN or
    // SIGTTOU; it is taken once the program is in the foreground.
    PutFlagsBack(STDIN_FILENO, console.Keys.Found);
    console.Raw = false;
    console.KeysOpen = false;
    return false;
  }
  MakeRaw();
  if (console.Keys.How == Channel::Kind::Shared) {
    SetNonBlocking(STDIN_FILENO, console.Keys.Found);
  }
  console.KeysOpen = !console.KeysEnded;
  return true;
}

void ReleaseConsole() {
  Console& console = TheConsole;
  console.KeysOpen = false;
  if (console.Raw) {
    // A program put in the background keeps the right to put its terminal back.
    sigset_t tty_output;
    sigset_t previous;
    sigemptyset(&tty_output);
    sigaddset(&tty_output, SIGTTOU);
    sigprocmask(SIG_BLOCK, &tty_output, &previous);
    tcsetattr(STDIN_FILENO, TCSANOW, &console.Saved);  // fails on a hung-up terminal: nothing to do then
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    console.Raw = false;
  }
  PutFlagsBack(STDIN_FILENO, console.Keys.Found);
  PutFlagsBack(STDOUT_FILENO, console.Output.Found);
}

bool ConsoleInForeground() { return InForeground(STDIN_FILENO); }

void EndConsole() {
  std::atomic_signal_fence(std::memory_order_acquire);  // as published, when called at a fault
  // Read before the release: a console put in the background is the
  // shell's, and so are the keys typed at it since.
  const bool drop_keys = TheConsole.Raw && InForeground(STDIN_FILENO);
  ReleaseConsole();
  if (drop_keys) {
    // Dropped once the line editing is back, so a key that comes between
    // the two is dropped too. TCIFLUSH leaves output alone, and does not wait
    // for a terminal that takes none.
    tcflush(STDIN_FILENO, TCIFLUSH);
  }
}

KeysDuringWaits::KeysDuringWaits(KeyTaker& taker) : before_(TakerOfKeys) { TakerOfKeys = &taker; }

KeysDuringWaits::~KeysDuringWaits() { TakerOfKeys = before_; }

int KeyDescriptor() { return TheConsole.KeysOpen && TakerOfKeys != nullptr ? TheConsole.Keys.Fd : -1; }

void PassOnKeys() {
  char key = 0;
  while (TakerOfKeys != nullptr && !StopRequested() && ReadKey(key)) {
    TakerOfKeys->Take(key);
  }
}

bool ReadKey(char& key) {
  Console& console = TheConsole;
  if (!console.KeysOpen) {
    return false;
  }
  const ssize_t count = read(console.Keys.Fd, &key, 1);
  if (count > 0) {
    return true;
  }
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
    return false;
  }
  const bool hung_up = count == 0 || errno == EIO;
  if (console.InputIsTerminal && hung_up) {
    ReportStop(StopReason::ConsoleHangUp);
  }
  console.KeysOpen = false;
  console.KeysEnded = true;
  return false;
}

bool OutputIsConsole() {
  if (!TheConsole.Known) {
    LearnConsole();
  }
  return TheConsole.OutputIsConsole;
}

int OutputDescriptor() { return TheConsole.Known ? TheConsole.Output.Fd : STDOUT_FILENO; }
