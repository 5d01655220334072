// SPDX-License-Identifier: MIT
// What /proc shows of a process: its state, its system call, its counters.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rxtest {

// The fields of /proc/PID/stat after the command name: [0] is field 3 of
// proc(5), the state. Empty once the process is gone.
std::vector<std::string> StatFields(pid_t pid);

// The process's state letter ('T' when stopped), or 0 once gone.
char ProcessState(pid_t pid);

// The number after `name` (as "VmHWM:") in /proc/PID/status, or -1.
long StatusValue(pid_t pid, std::string_view name);

// The counter after `name` (as "syscr:", the read calls made) in
// /proc/PID/io, or -1.
long IoValue(pid_t pid, std::string_view name);

std::size_t OpenDescriptors(pid_t pid);

// How many of the process's descriptors are open on the file at `path`.
std::size_t DescriptorsOn(pid_t pid, const std::string& path);

// True while `signal_number`, sent to the process, waits to be taken: it
// is blocked there, or the process has not run since. One that it ignores
// is dropped as it is sent.
bool SignalPending(pid_t pid, int signal_number);

// The system call the process is in, or -1.
long CurrentSyscall(pid_t pid);

// True while the process sits in poll() on some descriptor, as rxhandoff
// does when its terminal takes no more output; its idle pause, a poll on no
// descriptor, does not count.
bool BlockedInPoll(pid_t pid);

// True when any process still runs in the session `session_id`.
bool SessionHasProcesses(pid_t session_id);

}  // namespace rxtest
