// SPDX-License-Identifier: MIT
// The tools' command lines in-process: the option loop they share, each
// tool's grammar on top of it, and the numbers their options take.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "rxsim_options.hpp"
#include "rxtake/options.hpp"
#include "tool_common.hpp"

namespace {

using Arguments = std::vector<std::string_view>;

// Feeds argument lists straight to the parsers of rxtake and rxsim, with no process started, and
// compares the result with tables of expected strings. Rxtake and Rxsim each hand a lambda to
// Outcome, which runs it and turns a tool::BadCommandLine into text, so accepted, refused and help
// rows fit one Case table. The usage lines from SynopsisOf and the limits of ParseNumber are
// checked directly. The tests share no state, so rows can be added or reordered freely, except in
// the usage table, whose first row is read again by index.
std::string Number(double value) {
  std::ostringstream text;
  // Default formatting keeps six significant digits and drops trailing zeros, so 1.0 gives 1 and
  // 4000000 gives 4e+06, as the expected strings spell them.
  text << value;
  return text.str();
}

// A refusal as "refused: REASON", with " +usage" when the usage follows it;
// --help and --version as "help" and "version".
template <typename Parse>
std::string Outcome(Parse parse) {
  try {
    // Just BadCommandLine is turned into text. Another exception passes through, and GoogleTest
    // reports it as a failure of the running test.
    return parse();
  } catch (const tool::BadCommandLine& refusal) {
    // Only the presence of a usage text is recorded here, to keep the rows short;
    // AnUnknownOptionGetsTheUsageLines compares its wording.
    return std::string("refused: ") + refusal.what() + (refusal.Usage().empty() ? "" : " +usage");
  }
}

// Whatever is not Help comes out as "version", so callers must have ruled out Run first.
std::string Asked(tool::Request asked) { return asked == tool::Request::Help ? "help" : "version"; }

// What rxtake makes of `arguments`: "data=D lock=L", then " follow",
// " timeout=S" and each word of COMMAND in brackets.
std::string Rxtake(const Arguments& arguments) {
  return Outcome([&] {
    const rxtake::Options options = rxtake::ParseOptions(arguments);
    // The other fields are not looked at when help or version is asked for: "a --version b c"
    // yields plain "version" although c would otherwise be refused.
    if (options.Asked != tool::Request::Run) {
      return Asked(options.Asked);
    }
    std::string text = "data=" + options.DataFile + " lock=" + options.LockFile;
    text += options.Follow ? " follow" : "";
    // This asks whether a timeout was given, not whether it is nonzero, so "--timeout 0" still
    // shows as " timeout=0".
    text += options.TimeoutSeconds ? " timeout=" + Number(*options.TimeoutSeconds) : "";
    // The brackets keep word boundaries visible: one word holding a space and two separate words
    // give different strings.
    for (const std::string& word : options.Command) {
      text += " [" + word + "]";
    }
    return text;
  });
}

std::string Rxsim(const Arguments& arguments) {
  return Outcome([&] {
    const rxsim::Options options = rxsim::ParseOptions(arguments);
    if (options.Asked != tool::Request::Run) {
      return Asked(options.Asked);
    }
    // A count of -1 means that --count was not given. It cannot come from the command line, where
    // "--count -1" is refused.
    return "interval=" + Number(options.IntervalSeconds) + " count=" + std::to_string(options.Count) +
           (options.ReplayFile ? " replay=" + *options.ReplayFile : "") + " baud=" + Number(options.Baud);
  });
}

// One row: the arguments without the program's name, and the string they must produce. Given holds
// views, so it has to be filled from literals or other text that outlives the table.
struct Case {
  Arguments Given;
  std::string Outcome;
};

// What a "--" means depends on the paths before it. In "a -- b -- cmd --" the first comes after
// one path and ends the options, the second comes after both paths and starts COMMAND, and the
// third is a plain word of COMMAND.
TEST(RxtakeOptions, TakeOptionsBeforeTheEndAndCommandAfterThePaths) {
  const std::vector<Case> cases = {
      {{"a", "b"}, "data=a lock=b"},
      // Options anywhere before "--", a value in the next argument or after '='.
      {{"-f", "a", "b"}, "data=a lock=b follow"},
      {{"a", "--follow", "b"}, "data=a lock=b follow"},
      {{"a", "b", "-f", "--timeout=2.5"}, "data=a lock=b follow timeout=2.5"},
      {{"--timeout", "0", "a", "b"}, "data=a lock=b timeout=0"},
      {{"-", "b"}, "data=- lock=b"},
      {{"--", "-a", "-b"}, "data=-a lock=-b"},
      {{"a", "--", "-b"}, "data=a lock=-b"},
      // COMMAND after the paths and a "--"; what it holds is never an option.
      {{"a", "b", "--", "cmd", "-f", "--timeout", "x"}, "data=a lock=b [cmd] [-f] [--timeout] [x]"},
      {{"-f", "--", "-a", "-b", "--", "-x"}, "data=-a lock=-b follow [-x]"},
      {{"a", "--", "b", "--", "cmd", "--"}, "data=a lock=b [cmd] [--]"},
      {{"a", "b", "--", "--help"}, "data=a lock=b [--help]"},
      {{"a", "b", "--"}, "refused: missing COMMAND after '--'"},
      {{"--", "a", "b", "--"}, "refused: missing COMMAND after '--'"},
      {{"--", "a", "b", "cmd"}, "refused: unexpected argument 'cmd'"},
      {{"a", "b", "cmd"}, "refused: unexpected argument 'cmd'"},
      {{"a", "b", "c", "--bogus"}, "refused: unexpected argument 'c'"},
      {{}, "refused: needs DATAFILE and LOCKFILE"},
      {{"a", "--"}, "refused: needs DATAFILE and LOCKFILE"},
      {{"", "b"}, "refused: empty path for DATAFILE"},
      {{"--", "a", ""}, "refused: empty path for LOCKFILE"},
      // Only the spellings the usage shows.
      {{"--fol", "a", "b"}, "refused: Unknown option '--fol' +usage"},
      {{"--Follow", "a", "b"}, "refused: Unknown option '--Follow' +usage"},
      {{"-ff", "a", "b"}, "refused: Unknown option '-ff' +usage"},
      {{"-fh"}, "refused: Unknown option '-fh' +usage"},
      {{"---follow", "a", "b"}, "refused: Unknown option '---follow' +usage"},
      {{"--follow=yes", "a", "b"}, "refused: Unknown option '--follow=yes' +usage"},
      {{"a", "b", "-x"}, "refused: Unknown option '-x' +usage"},
      {{"--timeout"}, "refused: missing value for --timeout"},
      {{"--timeout", "--follow", "a", "b"}, "refused: bad value '--follow' for --timeout (0 to 86400)"},
      {{"--timeout=", "a", "b"}, "refused: bad value '' for --timeout (0 to 86400)"},
      {{"--timeout", "86400.5", "a", "b"}, "refused: bad value '86400.5' for --timeout (0 to 86400)"},
      // --help and --version answer at once, whatever follows.
      {{"--help"}, "help"},
      {{"-h", "--bogus"}, "help"},
      {{"a", "--version", "b", "c"}, "version"},
      {{"--bogus", "-h"}, "refused: Unknown option '--bogus' +usage"},
  };
  for (const Case& c : cases) {
    // Each row fails on the same source line, so the trace is what tells which arguments were at
    // fault.
    SCOPED_TRACE(testing::PrintToString(c.Given));
    EXPECT_EQ(Rxtake(c.Given), c.Outcome);
  }
}

// An option that needs a value takes the next argument even if it starts with a dash: "--replay
// -capture" names a file, and "--count -1" gets as far as the range check instead of being an
// unknown option.
TEST(RxsimOptions, TakeOptionsOnlyInTheirSpellingsAndNoOperands) {
  const std::vector<Case> cases = {
      {{}, "interval=1 count=-1 baud=9600"},
      {{"--"}, "interval=1 count=-1 baud=9600"},
      {{"--interval", "0.05", "--count=3"}, "interval=0.05 count=3 baud=9600"},
      {{"--replay", "-capture", "--baud", "4000000"}, "interval=1 count=-1 replay=-capture baud=4e+06"},
      {{"--replay=--", "--baud=50"}, "interval=1 count=-1 replay=-- baud=50"},
      {{"9600"}, "refused: unexpected argument '9600'"},
      {{"--count", "1", "--", "x"}, "refused: unexpected argument 'x'"},
      {{"9600", "--bogus"}, "refused: unexpected argument '9600'"},
      {{"--int", "1"}, "refused: Unknown option '--int' +usage"},
      {{"--hel"}, "refused: Unknown option '--hel' +usage"},
      {{"-hx"}, "refused: Unknown option '-hx' +usage"},
      {{"--count", "1", "-x"}, "refused: Unknown option '-x' +usage"},
      {{"--baud"}, "refused: missing value for --baud"},
      {{"--count", "-1"}, "refused: bad value '-1' for --count (0 or more)"},
      {{"--interval", "0"}, "refused: bad value '0' for --interval (0.001 to 86400)"},
      {{"--replay", "f", "--count", "5"},
       "refused: --interval and --count do not go with --replay, which sends the file at --baud"},
      {{"--baud", "300"}, "refused: --baud goes with --replay only; readings are sent at --interval"},
      {{"--version", "--bogus"}, "version"},
      {{"-h"}, "help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Given));
    EXPECT_EQ(Rxsim(c.Given), c.Outcome);
  }
}

// What follows the reason of an unknown option: the lines that show how
// the tool is called, and not its help.
TEST(ToolOptions, AnUnknownOptionGetsTheUsageLines) {
  struct Usage {
    std::string_view Text, Lines;
  };
  // Keep rxtake first: the refusal check at the end of this test compares with element 0.
  const std::vector<Usage> usages = {
      {rxtake::Usage,
       "usage: rxtake [-f|--follow] [--timeout SECONDS] [--] DATAFILE LOCKFILE\n"
       "              [-- COMMAND [ARG...]]\n"
       "       rxtake -h|--help\n"
       "       rxtake --version\n"},
      {rxsim::Usage,
       "usage: rxsim [--interval SECONDS] [--count N]\n"
       "       rxsim --replay FILE [--baud RATE]\n"
       "       rxsim -h|--help\n"
       "       rxsim --version\n"},
  };
  for (const Usage& usage : usages) {
    EXPECT_EQ(tool::SynopsisOf(usage.Text), usage.Lines);
  }
  try {
    (void)rxtake::ParseOptions(Arguments{"--bogus"});
    // Reached only if the parser accepts --bogus; without it the test would pass with no refusal
    // at all.
    ADD_FAILURE() << "--bogus taken";
  } catch (const tool::BadCommandLine& refusal) {
    EXPECT_EQ(refusal.Usage(), usages[0].Lines);
  }
}

// Both ends of a range belong to it, as "0" and "10" show for 0 to 10. Several refused spellings,
// such as " 1", "+1", "0x1" and "inf", are ones strtod would accept, so a parser built on it alone
// would fail here.
TEST(ToolOptions, NumbersAreWholeFiniteAndInTheirRange) {
  struct Double {
    std::string_view Text;
    std::optional<double> Value;
  };
  const std::vector<Double> doubles = {
      {"0", 0},
      {"2.5", 2.5},
      {"1e-3", 0.001},
      {"10", 10},
      {"10.5", std::nullopt},
      {"-0.5", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1s", std::nullopt},
      {"0x1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"+1", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const Double& c : doubles) {
    SCOPED_TRACE(c.Text);
    // Comparing optionals checks acceptance and value together, and exactly: "1e-3" must give the
    // same double as the literal 0.001.
    EXPECT_EQ(tool::ParseNumber(c.Text, 0.0, 10.0), c.Value);
  }
  // With the type's own maximum as upper limit, 9223372036854775807 is the last value taken where
  // long has 64 bits. One more does not fit the type, so it must be refused and not wrap or be
  // clamped.
  const long most = std::numeric_limits<long>::max();
  struct Long {
    std::string_view Text;
    std::optional<long> Value;
  };
  const std::vector<Long> longs = {
      {"0", 0},
      {"9223372036854775807", most},
      {"9223372036854775808", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Long& c : longs) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(tool::ParseNumber(c.Text, 0L, most), c.Value);
  }
}

}  // namespace
