// SPDX-License-Identifier: MIT
// Takes lines from rxhandoff the way a consumer must: waits for the lock
// file, reads the data file, writes the line out, and only then removes the
// lock. A stop in between may repeat a line but never loses one. This file
// holds the order of those steps and the exit statuses; each step is in the
// file named for it.
#include <span>
#include <string>
#include <string_view>

#include "consumer_lock.hpp"
#include "files.hpp"
#include "lock_watch.hpp"
#include "options.hpp"
#include "take_line.hpp"
#include "tool_common.hpp"

namespace {

constexpr int ExitTaken = 0;
constexpr int ExitTimeout = 3;
constexpr std::string_view ConsumerLockSuffix = ".rxtake";

int Run(std::span<char* const> arguments) {
  tool::IgnoreBrokenPipe();
  const rxtake::Options options = rxtake::ParseOptions(arguments);
  rxtake::LockWatch watch(rxtake::DirectoryOf(options.LockFile), options.Follow);
  rxtake::ConsumerLock consumer(options.LockFile + std::string(ConsumerLockSuffix));
  bool taken = false;
  while (!taken || options.Follow) {
    if (!rxtake::WaitForLock(watch, options.LockFile, options.TimeoutSeconds)) {
      return ExitTimeout;
    }
    consumer.Keep();
    taken = rxtake::TakeLine(options.DataFile, options.LockFile);
  }
  return ExitTaken;
}

}  // namespace

// Standard output closed: a line written to /dev/null instead would be lost
// while its lock went.
int main(int argc, char* argv[]) { return tool::Main("rxtake", argc, argv, Run, tool::Output::Needed); }
