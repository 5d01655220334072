// SPDX-License-Identifier: MIT
#include "wait.hpp"

#include <thread>

namespace rxtest {

// The condition is tried before the clock is looked at, so even zero patience gives it one try.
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

}  // namespace rxtest
