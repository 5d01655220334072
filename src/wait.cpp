// SPDX-License-Identifier: MIT
#include "wait.hpp"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "signals.hpp"

namespace {

// Each wait is one ppoll that installs WaitMask() only while it sleeps, so a signal cannot slip in
// between the mask change and the sleep.
constexpr timespec PauseLength{0, 5'000};  // 5 microseconds
constexpr long NsPerMs = 1'000'000;

}  // namespace

void Pause() { ppoll(nullptr, 0, &PauseLength, WaitMask()); }

Readiness WaitUntilReady(std::span<pollfd> descriptors, long limit_ms) {
  // 1500 ms gives 1 s and 500'000'000 ns; for a negative limit this value goes unused.
  const timespec limit{limit_ms / 1000, (limit_ms % 1000) * NsPerMs};
  const int result =
      ppoll(descriptors.data(), descriptors.size(), limit_ms < 0 ? nullptr : &limit, WaitMask());
  if (result > 0) {
    return Readiness::Ready;
  }
  return result == 0 || errno == EINTR ? Readiness::TimeOrSignal : Readiness::Failed;
}

void LookForSignals() {
  constexpr timespec NoTime{0, 0};
  ppoll(nullptr, 0, &NoTime, WaitMask());
}
