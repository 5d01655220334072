// SPDX-License-Identifier: MIT
// Thousands of lines of random bytes through the real program to a consumer
// that dawdles: every line arrives once, in order, byte for byte.
#include <gtest/gtest.h>

#include <random>

#include "harness.hpp"

namespace rxtest {
namespace {

// Builds 2500 random lines together with the list of pieces they must arrive as, then sends them
// through the program and compares. The sending runs in its own thread while the test waits for a
// consumer that pauses at random. Both generators have fixed seeds, so the data repeats from run
// to run with the same library and only the timing varies.
TEST(Soak, EveryLineArrivesOnceInOrderByteForByte) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> length(1, 1600);
  std::uniform_int_distribution<int> value(0, 255);
  std::uniform_int_distribution<int> ending(0, 3);
  std::uniform_int_distribution<int> dawdle(0, 300);
  constexpr std::array<const char*, 4> Endings{"\r", "\n", "\r\n", "\n\r\n"};

  std::string sent;
  std::vector<std::string> expected;
  for (int i = 0; i < 2500; ++i) {
    std::string line;
    // About a third of the lines may reach 1600 bytes; the others stay within 1 to 80. No line is
    // empty.
    const int size = length(random) % 3 == 0 ? length(random) : length(random) % 80 + 1;
    while (line.size() < static_cast<std::size_t>(size)) {
      const char byte = static_cast<char>(value(random));
      if (byte != '\r' && byte != '\n' && byte != 'q') {  // 'q' would stop the program
        line.push_back(byte);
      }
    }
    sent += line + Endings[static_cast<std::size_t>(ending(random))];
    // Lines are expected in pieces of at most 512 bytes: 1300 bytes give 512, 512 and 276, and
    // exactly 512 give one. The empty line inside "\n\r\n" adds nothing.
    for (std::size_t at = 0; at < line.size(); at += 512) {
      expected.push_back(line.substr(at, 512));
    }
  }

  TempDir dir;
  Session session(dir / "data", dir / "lock");
  std::mt19937 consumer_random(7);
  Consumer consumer(dir / "data", dir / "lock",
                    [&] { std::this_thread::sleep_for(std::chrono::microseconds(dawdle(consumer_random))); });
  ASSERT_TRUE(session.WaitUntilRunning());
  std::thread sender([&] { session.Send(sent); });
  const bool all_arrived = consumer.WaitForLines(expected.size(), 240s);
  // Joined before the assertion, which returns on failure: destroying a joinable thread would
  // terminate the whole test program.
  sender.join();
  ASSERT_TRUE(all_arrived) << consumer.Lines().size() << " of " << expected.size();
  const auto lines = consumer.Lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], expected[i]) << "line " << i;
  }
  EXPECT_EQ(consumer.TornReads(), 0U);
  session.Type("q");
  EXPECT_EQ(session.WaitForExit().Code, 0);
}

}  // namespace
}  // namespace rxtest
