// SPDX-License-Identifier: MIT
// Every speed: the names termios has, any other number of baud within
// reach, and what the device's driver reads back of each.
#include <gtest/gtest.h>
#include <termios.h>

#include <ostream>
#include <string>

#include "harness.hpp"
#include "line_baud.hpp"

namespace rxtest {
namespace {

// Starts the program once for each speed and reads the device's settings back while it runs, then
// stops it and compares its whole output. One test body serves both tables: speeds that termios
// names, and other numbers together with two refused texts. The Constant field steers the checks,
// since B0 means that there is no name to compare with.
struct SpeedCase {
  const char* Name;  // cppcheck-suppress unusedStructMember ; read through TestParamInfo
  std::string SpeedName;
  unsigned Baud;     // what the driver reads back, in and out
  speed_t Constant;  // termios's name for it; B0 when it is set as a number
  bool Known;        // false: the fall-back to 115200, said
};

// GoogleTest finds this by the type of its argument when it prints a parameter. The quotes make
// blanks and an empty text visible.
void PrintTo(const SpeedCase& c, std::ostream* out) { *out << '"' << c.SpeedName << '"'; }

class Speed : public testing::TestWithParam<SpeedCase> {};

TEST_P(Speed, IsWhatTheDriverReadsBack) {
  const SpeedCase& c = GetParam();
  TempDir dir;
  Session session(dir / "d", dir / "l", c.SpeedName);
  ASSERT_TRUE(session.WaitUntilRunning());
  const LineBaud line = ReadLineBaud(session.Device().Master);
  EXPECT_EQ(line.Out, c.Baud);
  EXPECT_EQ(line.In, c.Baud);
  EXPECT_EQ(line.AsNumber, c.Constant == B0) << "a named speed is set by its name, any other as a number";
  const termios device = Attributes(session.Device().Slave);
  if (c.Constant != B0) {
    EXPECT_EQ(cfgetospeed(&device), c.Constant);
    EXPECT_EQ(cfgetispeed(&device), c.Constant);
  }
  // The speed bits differ from case to case and are masked out. What remains must match exactly,
  // so parity, a second stop bit or hardware flow control would fail here.
  EXPECT_EQ(device.c_cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL))
      << "the other line settings changed with the speed";
  // The OR is zero only if all three flag words are.
  EXPECT_EQ(device.c_iflag | device.c_oflag | device.c_lflag, 0U);
  // With VMIN at 1 a read waits for a first byte without limit; VTIME then counts tenths of a
  // second between bytes, here half a second.
  EXPECT_EQ(device.c_cc[VMIN], 1);
  EXPECT_EQ(device.c_cc[VTIME], 5);

  session.Type("q");
  ASSERT_EQ(session.WaitForExit().Code, 0);
  const std::string paths = PathLines(dir / "d", dir / "l");
  const std::string fallback = Cooked("Unknown speed '" + c.SpeedName + "', using 115200\n");
  EXPECT_EQ(session.Output().Final(), c.Known ? paths : paths + fallback)
      << "a pseudo-terminal takes every speed, so none is said to differ";
}

INSTANTIATE_TEST_SUITE_P(Names, Speed,
                         testing::Values(SpeedCase{"Slowest", "50", 50, B50, true},
                                         SpeedCase{"S134", "134", 134, B134, true},
                                         SpeedCase{"S1800", "1800", 1800, B1800, true},
                                         SpeedCase{"S230400", "230400", 230400, B230400, true},
                                         SpeedCase{"S460800", "460800", 460800, B460800, true},
                                         SpeedCase{"S921600", "921600", 921600, B921600, true},
                                         SpeedCase{"S1000000", "1000000", 1000000, B1000000, true},
                                         SpeedCase{"Fastest", "4000000", 4000000, B4000000, true}),
                         [](const testing::TestParamInfo<SpeedCase>& test_case) {
                           // GoogleTest allows no signs or blanks in a test name, so "+9600" needs
                           // a separate name such as "Signed".
                           return std::string(test_case.param.Name);
                         });

// The last two are refused and fall back to 115200, so they expect a named constant and a speed
// that was not set as a number.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Speed,
    testing::Values(SpeedCase{"One", "1", 1, B0, true}, SpeedCase{"Printer", "250000", 250000, B0, true},
                    SpeedCase{"Midi", "31250", 31250, B0, true}, SpeedCase{"Boot", "74880", 74880, B0, true},
                    SpeedCase{"JustBelowTheFastest", "3999999", 3999999, B0, true},
                    SpeedCase{"Zero", "0", 115200, B115200, false},
                    SpeedCase{"Signed", "+9600", 115200, B115200, false}),
    [](const testing::TestParamInfo<SpeedCase>& test_case) { return std::string(test_case.param.Name); });

}  // namespace
}  // namespace rxtest
