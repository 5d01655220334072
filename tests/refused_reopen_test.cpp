// SPDX-License-Identifier: MIT
// A reopen refused because another process holds the node leaves the
// program holding nothing of it, try after try.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "harness.hpp"

namespace rxtest {
namespace {

TEST(RefusedReopen, LeavesNoDescriptorOnTheNodeAnotherProcessHolds) {
  TempDir dir;
  const std::string port = dir / "port";
  auto first = std::make_unique<Pty>();
  Repoint(port, first->SlaveName);
  Session session({{port, "115200", dir / "data", dir / "lock"}});
  ASSERT_TRUE(Eventually([&] { return IsSetUp(first->Slave); }));
  std::this_thread::sleep_for(QuietAfterOpen);

  Pty held;  // its slave stays open here: another process holds the node
  Unplug(*first, port);
  ASSERT_TRUE(session.Output().WaitFor("Device " + port + " lost (")) << session.Output().Text();
  OpenCounter tries(held.SlaveName);
  Repoint(port, held.SlaveName);

  // One try at a time holds the node for a moment; none may keep it.
  constexpr int Tries = 4;  // twice a second
  std::size_t kept = 0;
  ASSERT_TRUE(Eventually([&] {
    kept = DescriptorsOn(session.Pid(), held.SlaveName);
    return tries.Count() >= Tries && kept != 1;
  })) << "no reopen tried";
  EXPECT_EQ(kept, 0U) << "descriptors left on the node after " << tries.Count() << " tries";
  EXPECT_EQ(session.Output().Text().find("reopened"), std::string::npos) << "taken while held elsewhere";

  // Let go of, it is taken: the count above saw the node the program tries.
  ReleaseSlave(held);
  ASSERT_TRUE(session.Output().WaitFor("Device " + port + " reopened\n\r")) << session.Output().Text();
  EXPECT_EQ(DescriptorsOn(session.Pid(), held.SlaveName), 1U);
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
