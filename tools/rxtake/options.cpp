// SPDX-License-Identifier: MIT
#include "options.hpp"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "tool_common.hpp"

namespace rxtake {
namespace {

using tool::Errx;
using tool::ExitUsage;

constexpr tool::Range<double> TimeoutRange{0, 86400, "0 to 86400"};

constexpr std::string_view Usage =
    "usage: rxtake [-f|--follow] [--timeout SECONDS] [--] DATAFILE LOCKFILE\n"
    "       rxtake -h|--help\n"
    "       rxtake --version\n"
    "Waits for LOCKFILE, writes the line in DATAFILE to standard output, and only\n"
    "then removes LOCKFILE.\n"
    "  -f, --follow       take line after line until stopped; a directory that is\n"
    "                     not there yet, or goes, is waited for\n"
    "  --timeout SECONDS  give up when no line comes within SECONDS, 0 to 86400\n"
    "                     (with --follow: within that time of the previous line)\n"
    "  --                 end of the options, for paths that start with '-'\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n"
    "One consumer at a time: rxtake holds an exclusive flock on LOCKFILE.rxtake\n"
    "while it runs, and does not start while another process holds it.\n"
    "Exit status: 0 a line was taken; 1 a file cannot be read, watched or locked,\n"
    "another consumer holds the lock, or standard output failed or is closed (the\n"
    "lock of a line not written out stays); 2 a bad command line, an empty path\n"
    "included; 3 the timeout ran out.\n";

// getopt_long's values: a path between the options, and the options without
// a letter of their own.
constexpr int PathArgument = 1;
constexpr int TimeoutOption = 256;
constexpr int VersionOption = 257;

constexpr std::array<option, 5> LongOptions{{
    {"follow", no_argument, nullptr, 'f'},
    {"timeout", required_argument, nullptr, TimeoutOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VersionOption},
    {nullptr, 0, nullptr, 0},
}};

struct Paths {
  int Count = 0;

  void Add(Options& options, std::string_view path) {
    if (Count == 2) {
      Errx(ExitUsage, {"unexpected argument '", path, "'"});
    }
    (Count++ == 0 ? options.DataFile : options.LockFile) = path;
  }
};

// What getopt_long gave for the argument `given`, into `options`.
void Take(Options& options, Paths& paths, int which, std::string_view given) {
  if (which == PathArgument) {
    paths.Add(options, optarg);
    return;
  }
  if (which == '?' || !tool::SpelledOut(LongOptions, which == ':' ? optopt : which, given)) {
    Errx(ExitUsage, {"unknown option '", given, "'"});
  }
  switch (which) {
    case 'f':
      options.Follow = true;
      break;
    case TimeoutOption:
      options.TimeoutSeconds = tool::OptionValue("--timeout", optarg, TimeoutRange);
      break;
    case 'h':
      tool::PrintAndExit(Usage);
    case VersionOption:
      tool::PrintVersionAndExit();
    default:  // ':', the only option with a value had none
      Errx(ExitUsage, {"missing value for --timeout"});
  }
}

void CheckPaths(const Options& options, const Paths& paths) {
  if (paths.Count != 2) {
    Errx(ExitUsage, {"needs DATAFILE and LOCKFILE"});
  }
  // An unset "$DATA" would otherwise name the current directory's ".rxtake".
  if (options.DataFile.empty() || options.LockFile.empty()) {
    Errx(ExitUsage, {"empty path for ", options.DataFile.empty() ? "DATAFILE" : "LOCKFILE"});
  }
}

}  // namespace

Options ParseOptions(std::span<char* const> arguments) {
  Options options;
  Paths paths;
  const int count = static_cast<int>(arguments.size());
  opterr = 0;  // the errors are said in this tool's own words
  for (;;) {
    // The argument being read: getopt_long moves past it only once it is done.
    const std::string_view given = optind < count ? arguments[static_cast<std::size_t>(optind)] : "";
    // "-": paths come back in their place among the options, which may stand
    // before, between or after them; "--" still ends the options.
    const int which = getopt_long(count, arguments.data(), "-:fh", LongOptions.data(), nullptr);
    if (which == -1) {
      break;
    }
    Take(options, paths, which, given);
  }
  for (int rest = optind; rest < count; ++rest) {
    paths.Add(options, arguments[static_cast<std::size_t>(rest)]);
  }
  CheckPaths(options, paths);
  return options;
}

}  // namespace rxtake
