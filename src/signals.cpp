// SPDX-License-Identifier: MIT
#include "signals.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <ctime>

namespace {

// Signals that would end the program and that it can wait for: noted, then
// served in order. The real-time signals are added when installed.
// SIGALRM is noted too, but has a handler of its own.
constexpr std::array NotedSignals{SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2, SIGPIPE,
                                  SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

// The signal of the program's own timer, told from one sent by others by
// its origin.
constexpr int TimerSignal = SIGALRM;
constexpr long TimerRepeatNs = 10'000'000;
constexpr long NsPerMs = 1'000'000;

// Signals raised by a fault in the program itself: there is no going on, so
// the console is put back at once and the signal takes its course.
constexpr std::array FaultSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Read by the handlers: set before any of them is installed.
SignalHandlers Handlers{};
sigset_t OpenMask;  // what the waits run under
sigset_t IgnoredAtStart;
volatile std::sig_atomic_t TimerSignalIgnored = 0;  // by whoever started the program
timer_t CallTimer{};
bool CallTimerReady = false;

// The timer's own ticks only cut a call short; from anyone else the signal
// stops the program as the other noted signals do.
void NoteTimerSignal(int signal_number, siginfo_t* info, void* /*context*/) {
  std::atomic_signal_fence(std::memory_order_acquire);
  if (info->si_code != SI_TIMER && TimerSignalIgnored == 0) {
    Handlers.Stop(signal_number);
  }
}

void LeaveAtFault(int signal_number) {
  std::atomic_signal_fence(std::memory_order_acquire);
  if (Handlers.AtFault != nullptr) {
    Handlers.AtFault();
  }
  static_cast<void>(std::raise(signal_number));  // the default action, reset on entry
}

void Catch(int signal_number, void (*handler)(int), int flags, sigset_t& blocked) {
  struct sigaction current {};
  sigaction(signal_number, nullptr, &current);
  if (current.sa_handler == SIG_IGN) {  // nohup and the like: keep their choice
    sigaddset(&IgnoredAtStart, signal_number);
    return;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;  // never SA_RESTART: a call must come back to the stop test
  sigaction(signal_number, &action, nullptr);
  sigaddset(&blocked, signal_number);
}

// Installed even where the signal was ignored at start: the timer needs it.
void CatchTimerSignal(sigset_t& blocked) {
  struct sigaction current {};
  sigaction(TimerSignal, nullptr, &current);
  if (current.sa_handler == SIG_IGN) {
    sigaddset(&IgnoredAtStart, TimerSignal);
    TimerSignalIgnored = 1;
  }
  struct sigaction action {};
  action.sa_sigaction = NoteTimerSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  sigaction(TimerSignal, &action, nullptr);
  sigaddset(&blocked, TimerSignal);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = TimerSignal;
  CallTimerReady = timer_create(CLOCK_MONOTONIC, &event, &CallTimer) == 0;
}

void SetTimer(long first_ns, long repeat_ns) {
  const itimerspec times{{0, repeat_ns}, {first_ns / 1'000'000'000, first_ns % 1'000'000'000}};
  timer_settime(CallTimer, 0, &times, nullptr);
}

void SetHandler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// `how` as for sigprocmask: SIG_BLOCK or SIG_UNBLOCK.
void Mask(int how, int signal_number) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  sigprocmask(how, &one, nullptr);
}

}  // namespace

void InstallSignalHandling(const SignalHandlers& handlers) {
  Handlers = handlers;
  std::atomic_signal_fence(std::memory_order_release);  // before the first handler can run
  sigemptyset(&IgnoredAtStart);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal_number : NotedSignals) {
    Catch(signal_number, handlers.Stop, 0, blocked);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    Catch(signal_number, handlers.Stop, 0, blocked);
  }
  CatchTimerSignal(blocked);
  Catch(SIGTSTP, handlers.Suspend, 0, blocked);
  Catch(SIGCONT, handlers.Continue, 0, blocked);
  for (const int signal_number : FaultSignals) {
    sigset_t unused;
    sigemptyset(&unused);
    Catch(signal_number, LeaveAtFault, static_cast<int>(SA_RESETHAND | SA_NODEFER), unused);
  }
  sigprocmask(SIG_BLOCK, &blocked, &OpenMask);
}

bool SignalIgnoredAtStart(int signal_number) { return sigismember(&IgnoredAtStart, signal_number) == 1; }

const sigset_t* WaitMask() { return &OpenMask; }

void RaiseByDefaultAction(int signal_number, void (*handler_after)(int)) {
  SetHandler(signal_number, SIG_DFL);
  Mask(SIG_UNBLOCK, signal_number);
  static_cast<void>(std::raise(signal_number));
  Mask(SIG_BLOCK, signal_number);
  if (handler_after != nullptr) {
    SetHandler(signal_number, handler_after);
  }
}

CallTimeLimit::CallTimeLimit(long first_ms) : armed_(CallTimerReady) {
  if (!armed_) {
    return;  // no timer: the calls run as they would anyway
  }
  SetTimer(std::max(first_ms * NsPerMs, 1L), TimerRepeatNs);  // zero would disarm it
  sigset_t timer_only;
  sigemptyset(&timer_only);
  sigaddset(&timer_only, TimerSignal);
  sigprocmask(SIG_UNBLOCK, &timer_only, &previous_);
}

CallTimeLimit::~CallTimeLimit() {
  if (armed_) {
    SetTimer(0, 0);
    sigprocmask(SIG_SETMASK, &previous_, nullptr);  // a tick still pending only cuts the next wait short
  }
}
