// SPDX-License-Identifier: MIT
#include "wait.hpp"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "job_control.hpp"
#include "signals.hpp"
#include "stop.hpp"

namespace {

constexpr timespec PauseLength{0, 5'000};  // 5 microseconds
constexpr timespec ForegroundLookLength{0, ForegroundLookMs * 1'000'000};

}  // namespace

void Pause() {
  ppoll(nullptr, 0, &PauseLength, WaitMask());
  FollowJobControl();
}

bool WaitUntilReady(int fd, short events) {
  pollfd ready{fd, events, 0};
  return WaitUntilReady({&ready, 1});
}

bool WaitUntilReady(std::span<pollfd> descriptors) {
  while (!StopRequested()) {
    const timespec* limit = AwaitingForeground() ? &ForegroundLookLength : nullptr;
    const int result = ppoll(descriptors.data(), descriptors.size(), limit, WaitMask());
    FollowJobControl();
    if (result > 0) {
      return true;
    }
    if (result < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

void LookForSignals() {
  constexpr timespec NoTime{0, 0};
  ppoll(nullptr, 0, &NoTime, WaitMask());
}

long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}
