// SPDX-License-Identifier: MIT
// The demo stopped at each of its stages, by q or by losing its terminal,
// leaves no process and no temporary folder behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace rxtest {
namespace {

enum class Stage { Configuring, Building, Running };
enum class Stop {
  TypeQ,
  CloseTerminal,  // the terminal goes away: the demo, its session leader, gets SIGHUP
  SighupToJob,    // as the shell of a closed terminal window signals its job
};

struct Case {
  const char* Name;  // cppcheck-suppress unusedStructMember ; read through TestParamInfo
  Stage At;
  Stop How;
};

constexpr auto Cases = std::to_array<Case>({
    {"q while configuring", Stage::Configuring, Stop::TypeQ},
    {"terminal closed while configuring", Stage::Configuring, Stop::CloseTerminal},
    {"job hung up while configuring", Stage::Configuring, Stop::SighupToJob},
    {"q while building", Stage::Building, Stop::TypeQ},
    {"terminal closed while building", Stage::Building, Stop::CloseTerminal},
    {"job hung up while building", Stage::Building, Stop::SighupToJob},
    {"q while running", Stage::Running, Stop::TypeQ},
    {"terminal closed while running", Stage::Running, Stop::CloseTerminal},
    {"job hung up while running", Stage::Running, Stop::SighupToJob},
});

// What the screen shows once the demo is in the stage.
const char* StageSign(Stage stage) {
  switch (stage) {
    case Stage::Configuring:
      return "Configuring the build";
    case Stage::Building:
      return "Building CXX object";  // the build's own progress lines
    case Stage::Running:
      return "consumer took: T=";
  }
  return "";
}

// Processes of the demo are found by a variable they all inherit, whatever
// session or parent they end up in; each is named by its command line.
std::vector<std::string> ProcessesMarked(const std::string& mark) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream environ_file(entry.path() / "environ");
    const std::string environment((std::istreambuf_iterator<char>(environ_file)),
                                  std::istreambuf_iterator<char>());
    if (environment.find(mark + '\0') == std::string::npos) {
      continue;
    }
    std::ifstream cmdline_file(entry.path() / "cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.emplace_back(name).append(": ").append(command);
  }
  return found;
}

std::string Listed(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    text += "\n  " + item;
  }
  return text;
}

void StopAndCheck(const Case& row) {
  TempDir tmp;  // the demo's TMPDIR
  TempDir fresh;
  // The running stage uses the tests' own build; the earlier stages need a
  // build directory of their own to be seen at all.
  const std::string build = row.At == Stage::Running ? std::string(RXTEST_BINARY_DIR) : fresh / "build";
  const std::string mark =
      "RXTEST_DEMO_MARK=" + std::to_string(getpid()) + "." + tmp.Path().filename().string();
  Pty console;
  const termios before = Attributes(console.Master);
  Process demo({"/usr/bin/env", "TMPDIR=" + tmp.Path().string(), "RXHANDOFF_BUILD=" + build, mark, "/bin/sh",
                std::string(RXTEST_SOURCE_DIR) + "/examples/demo.sh"},
               {console.Slave});
  std::optional<Drain> screen(console.Master);
  ASSERT_TRUE(screen->WaitFor(StageSign(row.At), 180s)) << screen->Text();
  if (row.At == Stage::Running) {
    EXPECT_TRUE(screen->WaitFor("Keys are not echoed")) << screen->Text();
  }

  switch (row.How) {
    case Stop::TypeQ:
      WriteAll(console.Master, "q");
      break;
    case Stop::CloseTerminal:
      screen.reset();
      close(console.Master);
      console.Master = -1;
      break;
    case Stop::SighupToJob:
      ASSERT_EQ(kill(-demo.Pid(), SIGHUP), 0);
      break;
  }
  const ExitStatus status = demo.WaitForExit(60s);
  ASSERT_TRUE(status.Exited || status.Signal != 0) << "the demo did not end";
  if (row.How == Stop::TypeQ) {
    EXPECT_TRUE(status.Exited && status.Code == 0) << "exit " << status.Code << " signal " << status.Signal;
    EXPECT_TRUE(SameAttributes(Attributes(console.Master), before)) << "the terminal was not restored";
  }
  EXPECT_TRUE(Eventually([&] { return ProcessesMarked(mark).empty(); }, 30s))
      << "processes of the demo left running:" << Listed(ProcessesMarked(mark));
  std::vector<std::string> left;
  std::ranges::transform(
      std::filesystem::recursive_directory_iterator(tmp.Path()), std::back_inserter(left),
      [&](const auto& entry) { return entry.path().lexically_relative(tmp.Path()).string(); });
  EXPECT_TRUE(left.empty()) << "the demo left in its TMPDIR:" << Listed(left);
}

class DemoStop : public testing::TestWithParam<Case> {};

TEST_P(DemoStop, LeavesNoProcessAndNoFolder) { StopAndCheck(GetParam()); }

// Test names from the rows: "q while configuring" becomes q_while_configuring.
std::string RowName(const testing::TestParamInfo<Case>& info) {
  std::string name = info.param.Name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(AtEveryStage, DemoStop, testing::ValuesIn(Cases), RowName);

}  // namespace
}  // namespace rxtest
