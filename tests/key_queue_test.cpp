// SPDX-License-Identifier: MIT
// The key queue, in-process: keys come out in the order they went in, also
// once the ring has wrapped around.
#include "key_queue.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t Size = KeyQueue::Size;

// One step: `Count` keys pushed (Push), or the oldest `Count` dropped.
struct Step {
  bool Push;
  std::size_t Count;
};

struct QueueCase {
  const char* Name;
  std::vector<Step> Steps;
  std::size_t Left;  // keys in it afterwards
};

// Keys numbered as they are pushed, so any that come out of turn show.
char KeyNumber(std::size_t n) { return static_cast<char>(n % 251); }

// `count` keys pushed, numbered on from `pushed`.
void Push(KeyQueue& queue, std::size_t count, std::size_t& pushed) {
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_FALSE(queue.Full());
    queue.Push(KeyNumber(pushed++));
  }
}

// The oldest `count` keys dropped as the device takes keys: from the pieces
// Oldest gives.
void Drop(KeyQueue& queue, std::size_t count) {
  for (std::size_t left = count; left > 0;) {
    const std::size_t piece = std::min(left, queue.Oldest().size());
    ASSERT_GT(piece, 0U);
    queue.Drop(piece);
    left -= piece;
  }
}

TEST(KeyQueue, GivesKeysBackInTheirOrderAcrossTheWrap) {
  for (const QueueCase& c : {
           QueueCase{"filled", {{true, Size}}, Size},
           QueueCase{"emptied and filled again", {{true, 10}, {false, 10}, {true, Size}}, Size},
           QueueCase{"wrapped while full", {{true, Size}, {false, 100}, {true, 100}}, Size},
           QueueCase{"wrapped, half taken", {{true, Size - 5}, {false, Size - 10}, {true, 20}}, 25},
           QueueCase{"wrapped twice",
                     {{true, Size}, {false, Size - 1}, {true, Size - 1}, {false, Size - 1}, {true, 7}},
                     8},
       }) {
    SCOPED_TRACE(c.Name);
    const auto queue = std::make_unique<KeyQueue>();
    std::size_t pushed = 0;
    std::size_t dropped = 0;
    for (const Step& step : c.Steps) {
      if (step.Push) {
        ASSERT_NO_FATAL_FAILURE(Push(*queue, step.Count, pushed));
      } else {
        ASSERT_NO_FATAL_FAILURE(Drop(*queue, step.Count));
        dropped += step.Count;
      }
    }
    EXPECT_EQ(queue->Full(), c.Left == Size);
    std::string out;
    while (!queue->Empty()) {
      const std::string_view oldest = queue->Oldest();
      ASSERT_FALSE(oldest.empty());
      out += oldest;
      queue->Drop(oldest.size());
    }
    ASSERT_EQ(out.size(), c.Left);
    std::string expected;
    for (std::size_t n = dropped; n < pushed; ++n) {
      expected += KeyNumber(n);
    }
    EXPECT_TRUE(out == expected) << "keys out of their order";
  }
}

}  // namespace
