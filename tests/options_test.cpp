// SPDX-License-Identifier: MIT
// Options where people put them: before, between or after the four
// arguments, up to "--"; only the spellings the usage shows.
#include <gtest/gtest.h>
#include <termios.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace rxtest {
namespace {

// The four arguments with `option` put at `position` among them (0: first,
// 4: last).
std::vector<std::string> WithOptionAt(const TempDir& dir, const std::string& option, std::size_t position) {
  // The insert shifts the later arguments right: "-h" at 1 gives DEVICE, -h, 9600, data, lock.
  // Position 4 is the end iterator and appends; anything above 4 would be out of range.
  std::vector<std::string> arguments{"DEVICE", "9600", dir / "data", dir / "lock"};
  arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(position), option);
  return arguments;
}

std::string Usage() {
  return "Please start with " + BinaryPath("rxhandoff") +
         " /dev/ttyS1 19200 rxdata.txt lock.txt (for example)\n";
}

TEST(Options, NotSpelledAsTheUsageShowsAreRefusedByNameWhereverTheyStand) {
  for (const std::string option : {"--bogus", "-V", "-b", "--vers", "--no", "--no-device", "-hx", "-xh",
                                   "---no-device-q", "--help=yes", "--version=1"}) {
    // Before the device, between device and speed, and after the lock path.
    for (const std::size_t position : {0U, 1U, 4U}) {
      SCOPED_TRACE(option + " at " + std::to_string(position));
      TempDir dir;
      Session session({WithOptionAt(dir, option, position)});
      ASSERT_EQ(session.WaitForExit().Code, 1);
      // The whole output is compared, not a part of it, so one extra message or a second complaint
      // fails the test.
      const std::string expected = Cooked("Unknown option '" + option + "'\n" + Usage());
      EXPECT_EQ(session.Output().Final(), expected);
      // A new pseudo-terminal starts in canonical mode, so ICANON still being set shows that the
      // refusal came before any change to the line settings.
      EXPECT_NE(Attributes(session.Device().Slave).c_lflag & ICANON, 0U) << "the device was set up";
      EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    }
  }
}

TEST(Options, HelpAndVersionAnswerWhereverTheyStand) {
  for (const std::string option : {"--help", "-h", "--version"}) {
    for (const std::size_t position : {1U, 4U}) {
      SCOPED_TRACE(option + " at " + std::to_string(position));
      TempDir dir;
      Session session({WithOptionAt(dir, option, position)});
      ASSERT_EQ(session.WaitForExit().Code, 0);
      // The version macro must expand to a string literal, as it is joined to its neighbours at
      // compile time.
      const std::string start = option == "--version" ? "rxhandoff " RXHANDOFF_VERSION "\n" : Usage();
      // rfind with position 0 can match only at the start, so this is a prefix test: text after
      // the first usage or version lines is allowed.
      EXPECT_EQ(session.Output().Final().rfind(Cooked(start), 0), 0U);
      EXPECT_NE(Attributes(session.Device().Slave).c_lflag & ICANON, 0U) << "the device was set up";
      EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    }
  }
}

// DeviceQIsData is true where --no-device-q counts as an option, and false where a "--" before it
// turns it into a plain argument.
struct PlaceCase {
  const char* Name;
  std::vector<std::string> Arguments;  // DEVICE, DATA and LOCK stand for their paths
  bool DeviceQIsData;
};

// A q from the device ends the run unless --no-device-q was taken as an option.
TEST(Options, CountAnywhereBeforeTheEndOfOptions) {
  for (const PlaceCase& c : {
           PlaceCase{"between the arguments", {"DEVICE", "115200", "--no-device-q", "DATA", "LOCK"}, true},
           PlaceCase{"after an ignored fifth argument",
                     {"DEVICE", "115200", "DATA", "LOCK", "extra", "--no-device-q"},
                     true},
           PlaceCase{"twice", {"--no-device-q", "DEVICE", "115200", "DATA", "LOCK", "--no-device-q"}, true},
           PlaceCase{"after --, as a fifth argument",
                     {"--", "DEVICE", "115200", "DATA", "LOCK", "--no-device-q"},
                     false},
           PlaceCase{"after -- among the arguments",
                     {"DEVICE", "115200", "--", "DATA", "LOCK", "--no-device-q"},
                     false},
       }) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    // The cases are const, so the placeholders are replaced in a copy.
    std::vector<std::string> arguments = c.Arguments;
    for (std::string& argument : arguments) {
      // Only an argument that is exactly DATA or LOCK changes; DEVICE, "--" and the options go to
      // Session as they stand.
      argument = argument == "DATA" ? dir / "data" : argument == "LOCK" ? dir / "lock" : argument;
    }
    Session session({arguments});
    Consumer consumer(dir / "data", dir / "lock");
    ASSERT_TRUE(session.WaitUntilRunning());
    // The q sits inside a line, so one input tells both outcomes apart: either "aqb" is delivered
    // without its line ending, or the q ends the run before the line is complete.
    session.Send("aqb\r\n");
    if (c.DeviceQIsData) {
      ASSERT_TRUE(consumer.WaitForLines(1)) << session.Output().Text();
      EXPECT_EQ(consumer.Lines()[0], "aqb");
      // Here the device's q did not stop the program, so a q from the keyboard has to, or the wait
      // below would run out.
      session.Type("q");
    }
    const ExitStatus status = session.WaitForExit();
    EXPECT_TRUE(status.Exited);
    EXPECT_EQ(status.Code, 0);
    // No line may have been delivered when the q ended the run: the "a" before it must not turn up
    // as a line of its own.
    EXPECT_EQ(consumer.Lines().empty(), !c.DeviceQIsData);
  }
}

}  // namespace
}  // namespace rxtest
