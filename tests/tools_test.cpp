// SPDX-License-Identifier: MIT
// What rxtake and rxsim have in common: --help and --version, usage texts
// that agree with the man pages, and numbers in options held to their range.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "harness.hpp"

namespace rxtest {
namespace {

// Runs the built rxtake and rxsim as child processes and checks what they print and how they exit.
// RunTool does this for the tests and gathers the result in an Outcome. Section and Matches pull
// option names and statuses out of the man page sources, to be compared with the --help text. The
// range test then tries values inside and outside each documented range. An option or range that
// changes must therefore change in the tool, its usage text and its man page together.
struct Outcome {
  ExitStatus Status;
  std::string Out, Err;
};

// Runs a tool to its end; `until_out` stops it early once its output holds
// that text (for a tool that runs until stopped).
Outcome RunTool(const std::string& tool, const std::vector<std::string>& arguments,
                const std::string& until_out = {}) {
  std::vector<std::string> argv{BinaryPath(tool)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Pipe out;
  Pipe err;
  Process program(argv, {-1, -1, out.Write, err.Write});
  // A pipe reports end of file only after all its write ends are closed, so the test gives up its
  // own copies before it reads.
  out.CloseWrite();
  err.CloseWrite();
  Outcome run;
  // Err and Status keep their initial values on this path, so a caller that passes `until_out` can
  // judge Out alone.
  if (!until_out.empty()) {
    run.Out = ReadUntil(out.Read,
                        [&](const std::string& text) { return text.find(until_out) != std::string::npos; });
    return run;  // killed as it goes
  }
  run.Out = ReadUntil(out.Read, [](const std::string&) { return false; });
  run.Err = ReadUntil(err.Read, [](const std::string&) { return false; });
  // Waiting comes after reading, since a child blocked on a full pipe would never exit.
  run.Status = program.WaitForExit();
  return run;
}

std::string ManPage(const std::string& tool) {
  std::ifstream in(std::string(RXTEST_SOURCE_DIR "/man/") + tool + ".1.in");
  std::ostringstream text;
  // A page that cannot be opened gives an empty string, which callers have to check for.
  text << in.rdbuf();
  return text.str();
}

// The text of one ".SH NAME" section of a man page.
std::string Section(const std::string& page, const std::string& name) {
  // The newline makes the whole heading match, so a longer heading that merely starts with `name`
  // is not taken. An absent section gives an empty string.
  const auto start = page.find(".SH " + name + "\n");
  if (start == std::string::npos) {
    return {};
  }
  // The last section has no heading after it and runs to the end of the page.
  const auto end = page.find("\n.SH ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> Matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    // Collects the first capture group, so `pattern` must have one. The set drops repeats and
    // order, which lets texts that list options differently compare equal.
    found.insert((*it)[1].str());
  }
  return found;
}

TEST(Tools, HelpAndVersionGoToStandardOutputWithStatusZero) {
  for (const std::string tool : {"rxtake", "rxsim"}) {
    for (const std::string option : {"--help", "-h", "--version"}) {
      SCOPED_TRACE(testing::Message() << tool << " " << option);
      const Outcome run = RunTool(tool, {option});
      EXPECT_TRUE(run.Status.Exited);
      EXPECT_EQ(run.Status.Code, 0);
      EXPECT_EQ(run.Err, "");
      if (option == "--version") {
        // The literals around RXHANDOFF_VERSION are joined before the + applies, so the macro must
        // be a string literal.
        EXPECT_EQ(run.Out, tool + " " RXHANDOFF_VERSION "\n");
      } else {
        EXPECT_TRUE(run.Out.starts_with("usage: " + tool + " ")) << run.Out;
        EXPECT_NE(run.Out.find("Exit status:"), std::string::npos) << run.Out;
      }
    }
  }
}

// Every option in the usage text is in the man page's OPTIONS, and back;
// every exit status of the man page is in the usage text.
TEST(Tools, UsageTextAndManPageListTheSameOptionsAndStatuses) {
  // A letter must follow the dashes, so the bare "--" of the synopsis is no option. From
  // "[-f|--follow]" this finds -f after the bracket and --follow after the bar.
  const std::regex usage_option("(?:^|[\\s\\[|])(--?[a-z][a-z-]*)");
  // The man page writes leading dashes as "\-". A hyphen inside a name has to be plain, as the
  // match stops at a backslash.
  const std::regex man_option(R"((?:^|[\s\[|])((?:\\-){1,2}[a-z][a-z-]*))");
  // A status counts when it stands alone on a .B line. The match uses up the newline after the
  // digit, so some text must come between two entries.
  const std::regex man_status(R"(\n\.B ([0-9])\n)");
  for (const std::string tool : {"rxtake", "rxsim"}) {
    SCOPED_TRACE(tool);
    const std::string usage = RunTool(tool, {"--help"}).Out;
    const std::string page = ManPage(tool);
    ASSERT_FALSE(page.empty());
    const auto man_options = [&](const std::string& section) {
      std::set<std::string> found;
      for (const std::string& option : Matches(Section(page, section), man_option)) {
        found.insert(std::regex_replace(option, std::regex("\\\\-"), "-"));
      }
      return found;
    };
    const std::set<std::string> in_page = man_options("OPTIONS");
    // Two empty sets would compare equal below; this shows that options were really found.
    EXPECT_TRUE(in_page.contains("-h") && in_page.contains("--help") && in_page.contains("--version"));
    EXPECT_EQ(Matches(usage, usage_option), in_page);
    EXPECT_EQ(man_options("SYNOPSIS"), in_page) << "synopsis";
    const std::set<std::string> statuses = Matches(Section(page, "EXIT STATUS"), man_status);
    EXPECT_GE(statuses.size(), 3U);
    // Cut to the status part, so that a digit elsewhere in the usage cannot stand in for a status.
    const std::string exit_line = usage.substr(usage.find("Exit status:"));
    for (const std::string& status : statuses) {
      EXPECT_TRUE(std::regex_search(exit_line, std::regex("[:;] " + status + " "))) << "status " << status;
    }
  }
}

// A value in range: rxtake takes a line with it, rxsim offers its device.
void ExpectAccepted(const std::string& tool, const std::string& option, const std::string& value,
                    const TempDir& dir) {
  if (tool == "rxtake") {
    // Data and lock are in place before the start, so even a timeout of 0 finds a line to take.
    WriteFile(dir / "data", "taken\n");
    WriteFile(dir / "lock", "DataAvailable\n");
    const Outcome run = RunTool(tool, {option, value, dir / "data", dir / "lock"});
    EXPECT_EQ(run.Status.Code, 0) << run.Err;
    EXPECT_EQ(run.Out, "taken\n");
  } else {
    // rxsim refuses --baud without --replay, so it gets /dev/null, a file with nothing to send.
    const std::vector<std::string> arguments =
        option == "--baud" ? std::vector<std::string>{"--replay", "/dev/null", option, value}
                           : std::vector<std::string>{option, value};
    EXPECT_TRUE(RunTool(tool, arguments, "\n").Out.starts_with("/dev/pts/")) << "offers a device";
  }
}

TEST(Tools, NumbersInOptionsAreHeldToTheirRange) {
  TempDir dir;
  struct Case {
    std::string Tool, Option, Range;
    std::vector<std::string> Refused, Accepted;
  };
  // Refused whatever the option: 1e300 is a finite number, but lies above all three upper limits.
  const std::vector<std::string> never = {"inf", "-inf", "nan", "infinity", "1e300", "", "1s", "0x10", " 1"};
  const std::vector<Case> cases = {
      {"rxtake",
       "--timeout",
       "0 to 86400",
       {"1e10", "-1", "86400.5", "-0.001"},
       {"0", "0.25", "86400", "1e-3"}},
      {"rxsim",
       "--interval",
       "0.001 to 86400",
       {"1e10", "0", "0.0009", "-1", "86401"},
       {"0.001", "86400", "2.5"}},
      {"rxsim",
       "--baud",
       "50 to 4000000",
       {"1e10", "49", "4000001", "0", "-9600"},
       {"50", "9600", "4000000"}},
  };
  for (const Case& c : cases) {
    const std::string help = RunTool(c.Tool, {"--help"}).Out;
    EXPECT_NE(help.find(c.Option), std::string::npos);
    EXPECT_NE(help.find(c.Range), std::string::npos) << c.Tool << " --help does not state " << c.Range;
    EXPECT_NE(ManPage(c.Tool).find(c.Range), std::string::npos) << c.Tool << "'s man page does not state it";
    std::vector<std::string> refused = never;
    refused.insert(refused.end(), c.Refused.begin(), c.Refused.end());
    for (const std::string& value : refused) {
      SCOPED_TRACE(c.Tool + " " + c.Option + " '" + value + "'");
      std::vector<std::string> arguments{c.Option, value};
      // With both paths given, missing operands cannot be the cause of the refusal.
      if (c.Tool == "rxtake") {
        arguments.insert(arguments.end(), {dir / "data", dir / "lock"});
      }
      const Outcome run = RunTool(c.Tool, arguments);
      EXPECT_EQ(run.Status.Code, 2);
      // For --baud there is no --replay here, so this also shows that the value is checked before
      // the combination of options.
      EXPECT_EQ(run.Err, c.Tool + ": bad value '" + value + "' for " + c.Option + " (" + c.Range + ")\n");
    }
    for (const std::string& value : c.Accepted) {
      SCOPED_TRACE(c.Tool + " " + c.Option + " '" + value + "'");
      ExpectAccepted(c.Tool, c.Option, value, dir);
    }
  }
}

}  // namespace
}  // namespace rxtest
