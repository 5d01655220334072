// SPDX-License-Identifier: MIT
#include "lock_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "tool_common.hpp"

namespace rxtake {
namespace {

using Clock = std::chrono::steady_clock;

// A poll timeout of at most `limit_ms`; -1 asks for no end.
int Capped(int timeout_ms, int limit_ms) {
  return timeout_ms < 0 ? limit_ms : std::min(timeout_ms, limit_ms);
}

}  // namespace

LockWatch::LockWatch(std::string directory, bool wait_for_it) : directory_(std::move(directory)) {
  struct stat status {};
  if (stat(directory_.c_str(), &status) != 0) {
    if (errno != ENOENT || !wait_for_it) {
      tool::Err(tool::ExitFailure, {"cannot watch ", directory_});
    }
    tool::Warnx({"waiting for ", directory_, " to appear"});
  } else if (!S_ISDIR(status.st_mode)) {
    tool::Errx(tool::ExitFailure, {"cannot watch ", directory_, ": ", tool::ErrorText(ENOTDIR)});
  }
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ >= 0) {
    Watch();
  }
}

LockWatch::~LockWatch() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

void LockWatch::Wait(int timeout_ms) {
  constexpr int PollingMs = 10;
  constexpr int GoneMs = 100;   // looks for a directory that is gone this often
  constexpr int CheckMs = 500;  // and, without the parent's events, for one replaced
  if (fd_ < 0) {
    poll(nullptr, 0, Capped(timeout_ms, PollingMs));
    return;
  }
  if (!watched_ && Watch()) {
    return;  // the caller looks for the lock again: it may have come before the watch
  }
  int limit_ms = watched_ ? CheckMs : GoneMs;
  if (watched_ && parent_wd_ >= 0) {
    limit_ms = -1;
  }
  pollfd ready{fd_, POLLIN, 0};
  const int woken = poll(&ready, 1, limit_ms < 0 ? timeout_ms : Capped(timeout_ms, limit_ms));
  const bool check = woken == 0 || (woken > 0 && ReadEvents());
  if (check && watched_ && DirectoryId(directory_) != watched_) {
    Forget();
  }
}

bool LockWatch::Watch() {
  const auto id = DirectoryId(directory_);
  if (!id) {
    return false;
  }
  constexpr std::uint32_t Events =
      IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  wd_ = inotify_add_watch(fd_, directory_.c_str(), Events);
  if (wd_ < 0) {
    return false;
  }
  watched_ = id;
  if (parent_wd_ < 0) {
    // Reached through the directory, so that a symlinked one has its real parent watched.
    constexpr std::uint32_t ParentEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
    parent_wd_ = inotify_add_watch(fd_, (directory_ + "/..").c_str(), ParentEvents);
  }
  return true;
}

void LockWatch::Forget() {
  if (wd_ >= 0) {
    inotify_rm_watch(fd_, wd_);  // fails harmlessly when the kernel has dropped it already
  }
  wd_ = -1;
  watched_.reset();
}

// Empties the queue. Forgets the watch when its directory went; true when
// an event says that the directory may have been replaced.
bool LockWatch::ReadEvents() {
  constexpr std::uint32_t Gone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
  alignas(inotify_event) std::array<char, 4096> events{};
  ssize_t got = 0;
  bool gone = false;
  bool maybe_replaced = false;
  while ((got = read(fd_, events.data(), events.size())) > 0) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, events.data() + at, sizeof event);
      gone = gone || (event.wd == wd_ && (event.mask & Gone) != 0);
      maybe_replaced = maybe_replaced || event.wd != wd_;  // the parent's, or an overflow
      if (event.wd == parent_wd_ && (event.mask & IN_IGNORED) != 0) {
        parent_wd_ = -1;  // the parent went too: watched again with the directory
      }
      at += sizeof event + event.len;
    }
  }
  if (gone) {
    Forget();
  }
  return maybe_replaced;
}

bool WaitForLock(LockWatch& watch, const std::string& lock_path, std::optional<double> timeout) {
  const auto deadline = timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(*timeout))
                                : Clock::time_point::max();
  while (!Present(lock_path)) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    const int left_ms =
        timeout ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()) : -1;
    watch.Wait(left_ms);
  }
  return true;
}

}  // namespace rxtake
