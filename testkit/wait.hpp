// SPDX-License-Identifier: MIT
// The one way the tests and the benchmark wait: for a condition, by a
// deadline. No GoogleTest here, so the benchmark links it too.
#pragma once

#include <chrono>
#include <functional>

namespace rxtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: the tests must hold on a busy two-core machine.
inline constexpr auto Patience = 20s;

// Polls `condition` until it holds or `patience` runs out.
bool Eventually(const std::function<bool()>& condition, Clock::duration patience = Patience);

}  // namespace rxtest
