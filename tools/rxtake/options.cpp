// SPDX-License-Identifier: MIT
#include "options.hpp"

#include <array>

#include "tool_common.hpp"

namespace rxtake {

// Turns the command line into an Options value, or throws BadCommandLine. The scanner reports
// options and paths through two callbacks, TakeRest sorts whatever follows the first "--", and
// CheckPaths judges the result last. One count of paths, owned by ParseOptions, is passed by
// reference through these steps, so paths before and after "--" fill the same two slots.
const std::string_view Usage =
    "usage: rxtake [-f|--follow] [--timeout SECONDS] [--] DATAFILE LOCKFILE\n"
    "              [-- COMMAND [ARG...]]\n"
    "       rxtake -h|--help\n"
    "       rxtake --version\n"
    "Waits for LOCKFILE, hands the line in DATAFILE on, and only then removes\n"
    "LOCKFILE. The line goes to standard output or, with COMMAND, to the standard\n"
    "input of COMMAND, run once per line; LOCKFILE goes once COMMAND exits 0.\n"
    "  -f, --follow       take line after line until stopped; a directory that is\n"
    "                     not there yet, or goes, is waited for\n"
    "  --timeout SECONDS  give up when no line comes within SECONDS, 0 to 86400\n"
    "                     (with --follow: within that time of the previous line)\n"
    "  --                 end of the options, for paths that start with '-'; after\n"
    "                     the two paths, the start of COMMAND\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n"
    "A line whose COMMAND fails, or that a stop or crash interrupts, stays and is\n"
    "run again at the next start: each line is run at least once.\n"
    "One consumer at a time: rxtake holds an exclusive flock on LOCKFILE.rxtake\n"
    "while it runs, and does not start while another process holds it.\n"
    "Exit status: 0 a line was taken; 1 a file cannot be read, watched or locked,\n"
    "is not the producer's, or can never work, another consumer holds the lock, or\n"
    "standard output failed or is closed (the lock of a line not written out\n"
    "stays); 2 a bad command line, an empty path included; 3 the timeout ran\n"
    "out; 4 COMMAND failed, was killed or cannot be run (its line stays).\n";

namespace {

using tool::BadCommandLine;

constexpr tool::Range<double> TimeoutRange{0, 86400, "0 to 86400"};

// '\0' stands for no short letter: --timeout has only its long form.
constexpr std::array<tool::OptionSpec, 2> Spellings{{
    {"follow", 'f', false},
    {"timeout", '\0', true},
}};

// The count picks the slot: 0 fills DataFile, 1 fills LockFile, and a third path throws.
void AddPath(Options& options, int& paths, std::string_view path) {
  if (paths == 2) {
    throw BadCommandLine("unexpected argument '" + std::string(path) + "'");
  }
  (paths++ == 0 ? options.DataFile : options.LockFile) = path;
}

// After the "--" that ended the options: the paths not given yet, then a
// "--" and COMMAND, if any. With both paths given before it, that first
// "--" starts COMMAND.
void TakeRest(Options& options, int& paths, std::span<const std::string_view> rest) {
  // Read before the loop, which raises the count itself. "a b -- cmd" arrives with 2, so rest is
  // already COMMAND; "a -- b -- cmd" arrives with 1, takes b, and must then find a second "--".
  const bool starts_command = paths == 2;
  while (paths < 2 && !rest.empty()) {
    AddPath(options, paths, rest.front());
    rest = rest.subspan(1);
  }
  if (!starts_command) {
    if (rest.empty()) {
      return;
    }
    if (rest.front() != "--") {
      throw BadCommandLine("unexpected argument '" + std::string(rest.front()) + "'");
    }
    rest = rest.subspan(1);
  }
  // Reached by "a b --" as well as "-- a b --": a separator with nothing behind it is refused, not
  // read as no COMMAND.
  if (rest.empty()) {
    throw BadCommandLine("missing COMMAND after '--'");
  }
  options.Command.assign(rest.begin(), rest.end());
}

void CheckPaths(const Options& options, int paths) {
  // The count tells a path that was not given from one given as "", which passes here and is named
  // below.
  if (paths != 2) {
    throw BadCommandLine("needs DATAFILE and LOCKFILE");
  }
  // An unset "$DATA" would otherwise name the current directory's ".rxtake".
  if (options.DataFile.empty() || options.LockFile.empty()) {
    throw BadCommandLine(std::string("empty path for ") +
                         (options.DataFile.empty() ? "DATAFILE" : "LOCKFILE"));
  }
}

}  // namespace

Options ParseOptions(std::span<const std::string_view> arguments) {
  Options options;
  int paths = 0;
  const tool::Scan scan = tool::ScanOptions(
      arguments, Spellings, tool::SynopsisOf(Usage),
      [&](const tool::OptionSpec& option, std::string_view value) {
        // Spellings has two rows, so whatever is not 'f' is --timeout; a third row needs its own
        // branch here.
        if (option.Letter == 'f') {
          options.Follow = true;
        } else {
          options.TimeoutSeconds = tool::OptionValue("--timeout", value, TimeoutRange);
        }
      },
      [&](std::string_view path) { AddPath(options, paths, path); });
  options.Asked = scan.Asked;
  // Any request other than Run returns before the paths are checked, so --help works without them.
  if (scan.Asked != tool::Request::Run) {
    return options;
  }
  if (scan.AfterEnd) {
    TakeRest(options, paths, *scan.AfterEnd);
  }
  CheckPaths(options, paths);
  return options;
}

}  // namespace rxtake
