// SPDX-License-Identifier: MIT
#include "proc.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace rxtest {
namespace {

std::string ProcPath(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

std::vector<std::string> FieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  // The command name may itself hold spaces and parentheses, so the last ')' ends it: "12 (a) b) S
  // 1 12 12" gives S, 1, 12, 12.
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) {
    return fields;
  }
  std::istringstream rest(line.substr(close_paren + 1));
  for (std::string field; rest >> field;) {
    fields.push_back(field);
  }
  return fields;
}

std::vector<std::string> StatFieldsAt(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  // If the process is gone the line stays empty, has no ')' and so yields no fields.
  std::getline(in, line);
  return FieldsOf(line);
}

// What follows `name` on its line of a /proc file; empty when not there.
std::string TextIn(const std::string& path, std::string_view name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) {
      return line.substr(name.size());
    }
  }
  return "";
}

long ValueIn(const std::string& path, std::string_view name) {
  const std::string text = TextIn(path, name);
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

std::vector<std::string> StatFields(pid_t pid) { return StatFieldsAt(ProcPath(pid, "stat")); }

char ProcessState(pid_t pid) {
  const auto fields = StatFields(pid);
  const char state = fields.empty() || fields[0].empty() ? '\0' : fields[0][0];
  // A zombie keeps its /proc entry until it is reaped, but counts as gone here.
  return state == 'Z' || state == 'X' ? '\0' : state;
}

long StatusValue(pid_t pid, std::string_view name) { return ValueIn(ProcPath(pid, "status"), name); }

long IoValue(pid_t pid, std::string_view name) { return ValueIn(ProcPath(pid, "io"), name); }

// Throws filesystem_error when the directory cannot be opened, as for a process that is gone.
std::size_t OpenDescriptors(pid_t pid) {
  const auto fds = std::filesystem::directory_iterator(ProcPath(pid, "fd"));
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

std::size_t DescriptorsOn(pid_t pid, const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) {
    return 0;
  }
  std::size_t count = 0;
  std::error_code gone;  // the process may end meanwhile
  for (const auto& entry : std::filesystem::directory_iterator(ProcPath(pid, "fd"), gone)) {
    struct stat held {};
    // A link in /proc/PID/fd leads to the open file itself, wherever it is.
    if (stat(entry.path().c_str(), &held) == 0 && held.st_dev == file.st_dev && held.st_ino == file.st_ino) {
      ++count;
    }
  }
  return count;
}

bool SignalPending(pid_t pid, int signal_number) {
  // Hex masks, bit N-1 for signal N: those sent to the process, then those
  // sent to its one thread.
  const unsigned long long bit = 1ULL << (signal_number - 1);
  return ((std::strtoull(TextIn(ProcPath(pid, "status"), "ShdPnd:").c_str(), nullptr, 16) |
           std::strtoull(TextIn(ProcPath(pid, "status"), "SigPnd:").c_str(), nullptr, 16)) &
          bit) != 0;
}

long CurrentSyscall(pid_t pid) {
  std::ifstream in(ProcPath(pid, "syscall"));
  long number = -1;
  in >> number;
  // A process that is not blocked shows the word "running", which fails to parse as a number and
  // gives -1.
  return in ? number : -1;
}

bool BlockedInPoll(pid_t pid) {
  // The line reads "NUMBER ARG1 ARG2 ...", the arguments in hex; poll's and
  // ppoll's second is the count of descriptors, 0 in the idle pause.
  std::ifstream in(ProcPath(pid, "syscall"));
  long number = -1;
  std::string descriptors;
  std::string count;
  in >> number >> descriptors >> count;
  if (!in || (number != SYS_poll && number != SYS_ppoll)) {
    return false;
  }
  // strtoul in base 16 accepts the 0x prefix: "0x1" gives true, "0x0" false.
  return std::strtoul(count.c_str(), nullptr, 16) > 0;
}

bool SessionHasProcesses(pid_t session_id) {
  const auto in_session = [session_id](const std::filesystem::directory_entry& entry) {
    const std::string name = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    // After the command name: state, parent, process group, session.
    const auto fields = StatFieldsAt(entry.path() / "stat");
    // A process that ends between the listing and the read has no fields, and the size check drops
    // it. Zombies do not count.
    return fields.size() > 3 && fields[0] != "Z" && std::strtol(fields[3].c_str(), nullptr, 10) == session_id;
  };
  const std::filesystem::directory_iterator processes("/proc");
  return std::any_of(begin(processes), end(processes), in_session);
}

}  // namespace rxtest
