// SPDX-License-Identifier: MIT
// Takes lines from rxhandoff the way a consumer must: waits for the lock
// file, reads the data file, hands the line on (to standard output, or to a
// COMMAND run on it), and only then removes the lock. A stop in between may
// repeat a line but never loses one. This file holds the order of those
// steps and the exit statuses; each step is in the file named for it.
#include <unistd.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "consumer_lock.hpp"
#include "files.hpp"
#include "handoff_files.hpp"
#include "lock_watch.hpp"
#include "options.hpp"
#include "run_command.hpp"
#include "take_line.hpp"
#include "tool_common.hpp"

namespace {

constexpr int ExitTaken = 0;
constexpr int ExitTimeout = 3;
constexpr int ExitCommandFailed = 4;

void WriteOut(const std::string& line) {
  if (!WriteAll(STDOUT_FILENO, line)) {
    tool::Err(tool::ExitFailure, {"cannot write the line"});
  }
}

int Run(std::span<const std::string_view> arguments) {
  const rxtake::Options options = rxtake::ParseOptions(arguments);
  tool::Answer(options.Asked, rxtake::Usage);
  const std::optional<rxtake::CommandRunner> command =
      options.Command.empty() ? std::nullopt : std::make_optional<rxtake::CommandRunner>(options.Command);
  tool::IgnoreBrokenPipe();
  const rxtake::HandoffFiles files = rxtake::SettleHandoffFiles(options.DataFile, options.LockFile);
  rxtake::LockWatch watch(rxtake::DirectoryOf(files.Lock), options.Follow);
  rxtake::ConsumerLock consumer(files.Guard);
  bool taken = false;
  while (!taken || options.Follow) {
    if (!rxtake::WaitForLock(watch, files.Lock, options.TimeoutSeconds)) {
      return ExitTimeout;
    }
    consumer.Keep();
    const std::optional<std::string> line = rxtake::ReadLine(files);
    if (!line) {
      continue;  // gone with its directory before it could be read
    }
    if (!command) {
      WriteOut(*line);
      rxtake::Commit(files);
    } else if (const auto failure = command->Run(*line, [&] { rxtake::Commit(files); })) {
      tool::Warnx({"COMMAND '", command->Name(), "' ", *failure, "; its line is kept"});
      return ExitCommandFailed;
    }
    taken = true;
  }
  return ExitTaken;
}

}  // namespace

// Standard output closed: a line written to /dev/null instead would be lost
// while its lock went.
int main(int argc, char* argv[]) { return tool::Main("rxtake", argc, argv, Run, tool::Output::Needed); }
