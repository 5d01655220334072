// SPDX-License-Identifier: MIT
// The first line after the device is opened or reopened: handed off whole, or
// dropped when the device was caught in the middle of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace rxtest {
namespace {

// When the device sends, counted from the program's open of it.
enum class Moment {
  WaitingAtStart,    // already in the port when the program opens it
  RightAfterStart,   // as soon as the port is set up: within 50 ms
  QuietAfterStart,   // after QuietAfterOpen
  WaitingAtReopen,   // in the port when the program opens it again after a loss
  RightAfterReopen,  // as soon as the port is set up again
};

struct FirstLineCase {
  const char* Name;
  Moment When;
  std::string Sent;
  std::vector<std::string> HandedOff;
  bool Stops = false;  // the device's 'q' ends the run
};

void PrintTo(const FirstLineCase& c, std::ostream* out) { *out << c.Name; }

std::string Pattern(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(static_cast<char>('a' + i % 16));  // 'a' to 'p': no stop key
  }
  return text;
}

// Bytes written now are in the port once its reader finds them there.
void Queue(Pty& device, std::string_view bytes) {
  WriteAll(device.Master, bytes);
  ASSERT_TRUE(Eventually([&] { return BytesWaiting(device.Slave) == bytes.size(); }));
}

class FirstLine : public testing::TestWithParam<FirstLineCase> {};

TEST_P(FirstLine, IsHandedOffWholeOrNotAtAll) {
  const FirstLineCase& c = GetParam();
  TempDir dir;
  const std::string port = dir / "port";
  auto first = std::make_unique<Pty>();
  Repoint(port, first->SlaveName);
  if (c.When == Moment::WaitingAtStart) {
    Queue(*first, c.Sent);
  }
  Session session({{port, "115200", dir / "data", dir / "lock"}});
  Consumer consumer(dir / "data", dir / "lock");
  ASSERT_TRUE(Eventually([&] { return IsSetUp(first->Slave); }));
  Pty* device = first.get();
  Pty second;  // made first, so it cannot reuse the old node's number
  if (c.When == Moment::WaitingAtReopen || c.When == Moment::RightAfterReopen) {
    std::this_thread::sleep_for(QuietAfterOpen);
    Unplug(*first, port);
    ASSERT_TRUE(session.Output().WaitFor("Device " + port + " lost (")) << session.Output().Text();
    if (c.When == Moment::WaitingAtReopen) {
      Queue(second, c.Sent);
    }
    ReleaseSlave(second);
    Repoint(port, second.SlaveName);
    ASSERT_TRUE(Eventually([&] { return IsSetUp(second.Master); }));
    device = &second;
  }
  if (c.When == Moment::QuietAfterStart) {
    std::this_thread::sleep_for(QuietAfterOpen);
  }
  if (c.When == Moment::RightAfterStart || c.When == Moment::QuietAfterStart ||
      c.When == Moment::RightAfterReopen) {
    WriteAll(device->Master, c.Sent);
  }

  if (c.Stops) {
    const ExitStatus status = session.WaitForExit();
    EXPECT_TRUE(status.Exited) << "the device's 'q' did not end the run";
    EXPECT_EQ(status.Code, 0);
    EXPECT_EQ(session.Output().Final().find("Rx: "), std::string::npos) << "the torn part was echoed";
    EXPECT_TRUE(consumer.Lines().empty());
    return;
  }
  // A line after them all: once it is taken, nothing of the torn part can
  // still come.
  WriteAll(device->Master, "end\r\n");
  std::vector<std::string> expected = c.HandedOff;
  expected.emplace_back("end");
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> lines = consumer.Lines();
    return !lines.empty() && lines.back() == "end";
  })) << session.Output().Text();
  EXPECT_EQ(consumer.Lines(), expected);
  std::string echoes;
  for (const std::string& line : expected) {
    echoes += "Rx: '" + line + "'\n\r";
  }
  session.Type("q");
  ASSERT_EQ(session.WaitForExit().Code, 0);
  const std::string text = session.Output().Final();
  EXPECT_EQ(text.substr(text.find("Rx: ")), echoes) << "the torn part was echoed";
}

INSTANTIATE_TEST_SUITE_P(
    AfterAnOpen, FirstLine,
    testing::Values(
        FirstLineCase{"waiting_in_the_port", Moment::WaitingAtStart, "tail\r\nwhole\r\n", {"whole"}},
        FirstLineCase{"within_50_ms", Moment::RightAfterStart, "tail\r\nwhole\r\n", {"whole"}},
        FirstLineCase{
            "after_a_quiet_port", Moment::QuietAfterStart, "first\r\nsecond\r\n", {"first", "second"}},
        // Opened between the CR and the LF of a line: nothing of the next is lost.
        FirstLineCase{"torn_part_only_a_line_end", Moment::RightAfterStart, "\nwhole\r\n", {"whole"}},
        // A device that sends no line ends loses only a line's length.
        FirstLineCase{"torn_part_a_line_long",
                      Moment::RightAfterStart,
                      Pattern(1100) + "\r\n",
                      {Pattern(1100).substr(512, 512), Pattern(1100).substr(1024)}},
        FirstLineCase{"q_in_the_torn_part", Moment::RightAfterStart, "tail q\r\nwhole\r\n", {}, true},
        FirstLineCase{"waiting_at_a_reopen", Moment::WaitingAtReopen, "tail\r\nwhole\r\n", {"whole"}},
        FirstLineCase{"within_50_ms_of_a_reopen", Moment::RightAfterReopen, "tail\r\nwhole\r\n", {"whole"}}),
    [](const testing::TestParamInfo<FirstLineCase>& test_case) { return test_case.param.Name; });

}  // namespace
}  // namespace rxtest
