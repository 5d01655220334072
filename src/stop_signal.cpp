#include "stop_signal.hpp"

#include <array>
#include <ctime>

namespace {

// Signals that would end the program and that it can wait for: noted, then
// served in order. The real-time signals are added when installed.
constexpr std::array NotedSignals{SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                                  SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

// Signals raised by a fault in the program itself: there is no going on, so
// the console is put back at once and the signal takes its course.
constexpr std::array FaultSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

constexpr int KeyStop = -1;  // a stop with no signal behind it

volatile std::sig_atomic_t StopCause = 0;
volatile std::sig_atomic_t SuspendAsked = 0;
volatile std::sig_atomic_t Continued = 0;
void (*RestoreConsoleAtFault)() = nullptr;
sigset_t OpenMask;  // what the waits run under
sigset_t IgnoredAtStart;

void NoteStop(int signal_number) {
  if (StopCause == 0) {
    StopCause = signal_number;
  }
}
void NoteSuspend(int /*signal_number*/) { SuspendAsked = 1; }
void NoteContinue(int /*signal_number*/) { Continued = 1; }

void LeaveAtFault(int signal_number) {
  if (RestoreConsoleAtFault != nullptr) {
    RestoreConsoleAtFault();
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

void InstallSignalHandling(void (*restore_console)()) {
  RestoreConsoleAtFault = restore_console;
  sigemptyset(&IgnoredAtStart);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal_number : NotedSignals) {
    Catch(signal_number, NoteStop, 0, blocked);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    Catch(signal_number, NoteStop, 0, blocked);
  }
  Catch(SIGTSTP, NoteSuspend, 0, blocked);
  Catch(SIGCONT, NoteContinue, 0, blocked);
  for (const int signal_number : FaultSignals) {
    sigset_t unused;
    sigemptyset(&unused);
    Catch(signal_number, LeaveAtFault, static_cast<int>(SA_RESETHAND | SA_NODEFER), unused);
  }
  sigprocmask(SIG_BLOCK, &blocked, &OpenMask);
}

bool StopRequested() { return StopCause != 0; }

void RequestStop() { NoteStop(KeyStop); }

void StopAsBySignal(int signal_number) { NoteStop(signal_number); }

bool SignalIgnoredAtStart(int signal_number) { return sigismember(&IgnoredAtStart, signal_number) == 1; }

const sigset_t* WaitMask() { return &OpenMask; }

void ForgetBrokenPipeSignal() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec now{};
  static_cast<void>(sigtimedwait(&pipe_only, nullptr, &now));
}

bool TakeSuspendRequest() {
  const bool asked = SuspendAsked != 0;
  SuspendAsked = 0;
  return asked;
}

bool TakeContinueNotice() {
  const bool continued = Continued != 0;
  Continued = 0;
  return continued;
}

void SuspendSelf() {
  SetHandler(SIGTSTP, SIG_DFL);
  Mask(SIG_UNBLOCK, SIGTSTP);
  static_cast<void>(std::raise(SIGTSTP));  // stopped here until SIGCONT
  Mask(SIG_BLOCK, SIGTSTP);
  SetHandler(SIGTSTP, NoteSuspend);
}

void EndByStopSignal() {
  const int signal_number = StopCause;
  if (signal_number <= 0) {
    return;
  }
  SetHandler(signal_number, SIG_DFL);
  Mask(SIG_UNBLOCK, signal_number);
  static_cast<void>(std::raise(signal_number));  // ends the process here
}
