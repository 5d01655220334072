// SPDX-License-Identifier: MIT
// The program run as a service: where standard output is the journal, each
// line says its priority; anywhere else no line carries one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace rxtest {
namespace {

std::string FileId(int fd) {
  struct stat status {};
  EXPECT_EQ(fstat(fd, &status), 0);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

struct JournalCase {
  const char* Name;
  enum class Stream { Output, AnotherFile, Garbled } Names;
  bool Prefixed;
};

void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.Name; }

class JournalStream : public testing::TestWithParam<JournalCase> {};

// A run that says one thing of each kind: the path lines, a speed replaced
// by the default, an echo, an error, a lost device and a reopened one.
TEST_P(JournalStream, GivesEachLineItsPriorityOnlyWhereOutputIsTheJournal) {
  const JournalCase& c = GetParam();
  TempDir dir;
  const std::string port = dir / "port";
  auto first = std::make_unique<Pty>();
  Repoint(port, first->SlaveName);
  Pipe out;
  Pipe elsewhere;
  std::string stream;
  switch (c.Names) {
    case JournalCase::Stream::Output:
      stream = FileId(out.Write);
      break;
    case JournalCase::Stream::AnotherFile:
      stream = FileId(elsewhere.Write);  // as for a child of a service whose output goes elsewhere
      break;
    case JournalCase::Stream::Garbled:
      stream = FileId(out.Write) + "x";
      break;
  }
  const std::string data = dir / "missing/data";  // its directory never comes: an error per line
  Process program({BinaryPath("rxhandoff"), "--no-device-q", port, "fast", data, dir / "lock"},
                  Process::Io{-1, -1, out.Write, out.Write}, {"JOURNAL_STREAM=" + stream});
  out.CloseWrite();
  Drain output(out.Read);
  ASSERT_TRUE(Eventually([&] { return IsSetUp(first->Slave); }));
  std::this_thread::sleep_for(QuietAfterOpen);
  WriteAll(first->Master, "T=23.5\n");
  ASSERT_TRUE(output.WaitFor("Error opening file!\n")) << output.Text();

  Pty second;
  std::filesystem::remove(port);
  first.reset();
  ASSERT_TRUE(output.WaitFor("), reopening\n")) << output.Text();
  close(second.Slave);
  second.Slave = -1;
  Repoint(port, second.SlaveName);
  ASSERT_TRUE(output.WaitFor(" reopened\n")) << output.Text();
  kill(program.Pid(), SIGTERM);
  ASSERT_EQ(program.WaitForExit().Signal, SIGTERM);

  const std::string error = c.Prefixed ? "<3>" : "";
  const std::string warning = c.Prefixed ? "<4>" : "";
  const std::string notice = c.Prefixed ? "<5>" : "";
  const std::string text = output.Final();
  std::vector<std::string> lines;
  for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  const auto has = [&lines](const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
  };
  const std::vector<std::string> expected{
      "RxDataFile=" + data, "RxLockFile=" + (dir / "lock"), warning + "Unknown speed 'fast', using 115200",
      "Rx: 'T=23.5'",       error + "Error opening file!",  notice + "Device " + port + " reopened"};
  for (const std::string& line : expected) {
    EXPECT_TRUE(has(line)) << "no line " << testing::PrintToString(line) << " in\n" << text;
  }
  // A pseudo-terminal's loss reads as a hang-up or as an I/O error, by timing.
  EXPECT_TRUE(has(warning + "Device " + port + " lost (hang-up), reopening") ||
              has(warning + "Device " + port + " lost (Input/output error), reopening"))
      << text;
  if (!c.Prefixed) {
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Service, JournalStream,
                         testing::Values(JournalCase{"output_is_the_journal", JournalCase::Stream::Output,
                                                     true},
                                         JournalCase{"another_file", JournalCase::Stream::AnotherFile, false},
                                         JournalCase{"garbled", JournalCase::Stream::Garbled, false}));

}  // namespace
}  // namespace rxtest
