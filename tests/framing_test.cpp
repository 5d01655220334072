// SPDX-License-Identifier: MIT
#include "framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the input one byte at a time through a single RxLine, so state carries over between bytes
// as it would between reads. Each delivered view is copied into a string, since it need not stay
// valid after the callback. Text without a line end is not returned.
std::vector<std::string> Frame(const std::string& input) {
  RxLine line;
  std::vector<std::string> delivered;
  for (const char byte : input) {
    AcceptRxByte(line, byte, [&](std::string_view text) { delivered.emplace_back(text); });
  }
  return delivered;
}

// Braces would pick the constructor from a list of characters.
// NOLINTNEXTLINE(modernize-return-braced-init-list)
std::string Repeat(char byte, std::size_t count) { return std::string(count, byte); }

// The period of 26 does not divide 512, so the second piece of a split line starts with 's' (512 =
// 19 * 26 + 18). A lost or doubled byte at the split then shifts the letters and is noticed.
std::string Pattern(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(static_cast<char>('a' + i % 26));
  }
  return text;
}

struct FramingCase {
  const char* Name;
  std::string Input;
  std::vector<std::string> Lines;
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.Name; }

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, DeliversTheExpectedLines) {
  const FramingCase& c = GetParam();
  EXPECT_EQ(Frame(c.Input), c.Lines);
}

// Long enough for two full pieces of 512 bytes and a rest of 6.
const std::string P1030 = Pattern(1030);

// A full line is delivered without waiting for its line end, so a CR LF right after 512 bytes must
// not add an empty line. The zero-byte case gives its lengths because a string built from the bare
// literal would stop at the first zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        FramingCase{"CrLfThenLf", "AB\r\nXY\n", {"AB", "XY"}},
        FramingCase{"LfCrAndBlankLines", "A\n\r\n\n\rB\r\r", {"A", "B"}},
        FramingCase{"OnlyLineEnds", "\r\n\r\n", {}}, FramingCase{"UnfinishedLineIsHeld", "abc", {}},
        FramingCase{"Exactly512ThenCr", Repeat('x', 512) + "\r", {Repeat('x', 512)}},
        FramingCase{"Exactly512ThenCrLf", Repeat('x', 512) + "\r\nok\n", {Repeat('x', 512), "ok"}},
        FramingCase{"Exactly512ThenByteStartsNextLine", Repeat('x', 512) + "X\n", {Repeat('x', 512), "X"}},
        FramingCase{"LongRunSplitsWithoutLoss",
                    P1030 + "\n",
                    {P1030.substr(0, 512), P1030.substr(512, 512), P1030.substr(1024)}},
        FramingCase{"ZeroBytesAreData", std::string("\0a\0b\0\n", 6), {std::string("\0a\0b\0", 5)}},
        FramingCase{"PercentIsPlainText", "%s%n%%\r", {"%s%n%%"}},
        FramingCase{"HighAndControlBytes", "\x7f\xff\t\x1b\n", {"\x7f\xff\t\x1b"}}),
    [](const testing::TestParamInfo<FramingCase>& test_case) { return test_case.param.Name; });

}  // namespace
