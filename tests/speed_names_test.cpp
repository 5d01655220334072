// SPDX-License-Identifier: MIT
// The speed names, in-process: which texts are speeds, and which constant
// each one gets.
#include <gtest/gtest.h>
#include <termios.h>

#include <string_view>

#include "serial_port.hpp"

namespace {

// Calls SpeedFor directly on a table of texts, with no device and no running program, and checks
// each field of the result. A text is accepted only as plain digits from 1 to 4000000 without a
// leading zero; the other texts in the table get the fall-back speed.
struct NameCase {
  std::string_view Name;
  unsigned Baud;
  speed_t Constant;  // B0: set as a number
  bool Known;
};

TEST(SpeedNames, AreNumbersOfBaudWrittenPlainly) {
  constexpr unsigned Fallback = 115200;
  // The large numbers probe for overflow: 4294967295 is the largest 32-bit value, and 4294967296
  // would wrap to 0 in 32 bits. Both must be refused like 4000001, which is just one too many.
  for (const NameCase& c : {
           NameCase{"50", 50, B50, true},
           NameCase{"134", 134, B134, true},
           NameCase{"9600", 9600, B9600, true},
           NameCase{"115200", 115200, B115200, true},
           NameCase{"576000", 576000, B576000, true},
           NameCase{"4000000", 4000000, B4000000, true},
           NameCase{"1", 1, B0, true},
           NameCase{"135", 135, B0, true},
           NameCase{"250000", 250000, B0, true},
           NameCase{"3999999", 3999999, B0, true},
           NameCase{"0", Fallback, B115200, false},
           NameCase{"09600", Fallback, B115200, false},
           NameCase{"9600 ", Fallback, B115200, false},
           NameCase{" 9600", Fallback, B115200, false},
           NameCase{"+9600", Fallback, B115200, false},
           NameCase{"-9600", Fallback, B115200, false},
           NameCase{"9600baud", Fallback, B115200, false},
           NameCase{"9.6k", Fallback, B115200, false},
           NameCase{"0x2580", Fallback, B115200, false},
           NameCase{"", Fallback, B115200, false},
           NameCase{"4000001", Fallback, B115200, false},
           NameCase{"4294967295", Fallback, B115200, false},
           NameCase{"4294967296", Fallback, B115200, false},
           NameCase{"99999999999999999999", Fallback, B115200, false},
       }) {
    SCOPED_TRACE(testing::Message() << '"' << c.Name << '"');
    const PortSpeed speed = SpeedFor(c.Name);
    EXPECT_EQ(speed.Baud, c.Baud);
    EXPECT_EQ(speed.Constant, c.Constant);
    EXPECT_EQ(speed.Known, c.Known);
    // Custom follows the constant, not the text: "250000" gives B0 and is custom, while the
    // refused "0" gets B115200 and is not.
    EXPECT_EQ(speed.Custom(), c.Constant == B0);
  }
}

}  // namespace
