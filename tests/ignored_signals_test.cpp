// SPDX-License-Identifier: MIT
// Signals that whoever started the program ignored (nohup, a shell's `&`)
// stay ignored: one sent from outside leaves the run going. SIGALRM too,
// though the program's own timer uses it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "harness.hpp"

namespace rxtest {
namespace {

class IgnoredAtStart : public testing::TestWithParam<int> {};

TEST_P(IgnoredAtStart, ASignalFromOutsideLeavesTheRunGoing) {
  const int signal_number = GetParam();
  TempDir dir;
  Session session({{"DEVICE", "115200", dir / "data", dir / "lock"}, "rxhandoff", false, {signal_number}});
  ASSERT_TRUE(session.WaitUntilRunning());
  ASSERT_EQ(kill(session.Pid(), signal_number), 0);
  ASSERT_TRUE(Eventually([&] { return !SignalPending(session.Pid(), signal_number); })) << "never taken";

  session.Send("after the signal\n");
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "lock") || ProcessState(session.Pid()) == 0; }));
  EXPECT_EQ(ReadFile(dir / "data"), "after the signal\n") << "the signal ended the run";
  session.Type("q");
  const ExitStatus status = session.WaitForExit();
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  ExpectConsoleRestored(session);
}

// Sent without being ignored, each ends the run by that signal
// (StopSignal.RestoresEverythingAndEndsByTheSameSignal).
INSTANTIATE_TEST_SUITE_P(Signals, IgnoredAtStart, testing::Values(SIGALRM, SIGHUP, SIGINT),
                         [](const testing::TestParamInfo<int>& test_case) {
                           return std::string(sigabbrev_np(test_case.param));
                         });

}  // namespace
}  // namespace rxtest
