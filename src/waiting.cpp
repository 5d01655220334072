/*
 * Both waits block in ppoll under WaitMask() and call FollowJobControl() as soon as it returns.
 */
#include "waiting.hpp"

#include <poll.h>

#include <cerrno>
#include <ctime>

#include "line_control.hpp"
#include "stop_signal.hpp"

namespace {

constexpr timespec PauseLength{0, 5'000};  // 5 microseconds

}  // namespace

void Pause() {
  ppoll(nullptr, 0, &PauseLength, WaitMask());
  FollowJobControl();
}

bool WaitUntilReady(int fd, short events) {
  pollfd ready{fd, events, 0};
  while (!StopRequested()) {
    const int result = ppoll(&ready, 1, nullptr, WaitMask());
    FollowJobControl();
    // poll reports POLLERR and POLLHUP unasked, so true can also mean a broken descriptor.
    if (result > 0) {
      return true;
    }
    if (result < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}
