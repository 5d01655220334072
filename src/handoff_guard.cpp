// SPDX-License-Identifier: MIT
#include "handoff_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>

#include "handoff_paths.hpp"
#include "messages.hpp"

namespace {

constexpr mode_t GuardMode = 0666;  // narrowed by the umask
constexpr int GuardFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A holder that stops removes its file; a try that locked the removed file
// tries again on the new one.
constexpr int TakeTries = 3;

using Guard = HandoffGuard::File;

// What a crash handler must reach: the path of the guard held, if one is.
const char* FaultPath = nullptr;
volatile std::sig_atomic_t HeldAtFault = 0;  // FaultPath names our own file

using PidText = std::array<char, 24>;

bool NameGuard(const char* lock_path, Guard& guard) {
  PathBuffer lock{};
  if (!ResolveHandoffName(lock_path, lock)) {
    return false;
  }
  const std::string_view name(lock.data());
  if (name.size() + GuardSuffix.size() >= guard.Path.size()) {
    return false;
  }
  char* end = std::copy(name.begin(), name.end(), guard.Path.begin());
  *std::copy(GuardSuffix.begin(), GuardSuffix.end(), end) = '\0';
  return true;
}

// True while the guard's name still leads to the file that is locked.
bool StillInPlace(const Guard& guard) {
  struct stat named {};
  return stat(guard.Path.data(), &named) == 0 && named.st_dev == guard.Device && named.st_ino == guard.Inode;
}

// The holder writes its pid into the file, for the message of the refused.
void WriteHolder(int fd) {
  PidText text{};
  const auto result = std::to_chars(text.begin(), text.end() - 1, getpid());
  *result.ptr = '\n';
  const auto length = static_cast<std::size_t>(result.ptr + 1 - text.data());
  if (ftruncate(fd, 0) == 0) {
    static_cast<void>(pwrite(fd, text.data(), length, 0));
  }
}

pid_t HolderOf(int fd) {
  PidText text{};
  const ssize_t length = pread(fd, text.data(), text.size(), 0);
  pid_t holder = 0;
  if (length > 0 && std::from_chars(text.data(), text.data() + length, holder).ec == std::errc{}) {
    return holder;
  }
  return 0;
}

enum class Outcome { Locked, Busy, Failed, Replaced };

Outcome TakeOnce(Guard& guard, pid_t& holder) {
  int fd = open(guard.Path.data(), O_RDWR | GuardFlags, GuardMode);
  if (fd < 0 && errno == EACCES) {
    // Another user's file left by a crash: a lock needs no write access.
    fd = open(guard.Path.data(), O_RDONLY | GuardFlags, GuardMode);
  }
  if (fd < 0) {
    return Outcome::Failed;
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    return Outcome::Failed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    holder = busy ? HolderOf(fd) : 0;
    close(fd);
    return busy ? Outcome::Busy : Outcome::Failed;
  }
  guard.Fd = fd;
  guard.Device = opened.st_dev;
  guard.Inode = opened.st_ino;
  if (!StillInPlace(guard)) {
    close(fd);
    guard.Fd = -1;
    return Outcome::Replaced;
  }
  WriteHolder(fd);
  return Outcome::Locked;
}

}  // namespace

GuardAnswer HandoffGuard::Keep(const char* lock_path) {
  if (held_.Fd >= 0) {
    if (StillInPlace(held_)) {
      return {GuardState::Held};
    }
    LetGo();  // removed or replaced: it guards nothing any more
  }
  Guard guard;
  if (!NameGuard(lock_path, guard)) {
    return {GuardState::NotYet};
  }
  pid_t holder = 0;
  for (int attempt = 0; attempt < TakeTries; ++attempt) {
    switch (TakeOnce(guard, holder)) {
      case Outcome::Locked:
        held_ = guard;
        FaultPath = held_.Path.data();
        HeldAtFault = 1;
        return {GuardState::Held};
      case Outcome::Busy:
        return {GuardState::Busy, holder};
      case Outcome::Failed:
        return {GuardState::NotYet};
      case Outcome::Replaced:
        break;
    }
  }
  return {GuardState::NotYet};
}

void HandoffGuard::Release() {
  if (held_.Fd < 0) {
    return;
  }
  if (StillInPlace(held_)) {
    unlink(held_.Path.data());  // while still locked, so no one takes it in between
  }
  LetGo();
}

void HandoffGuard::LetGo() {
  HeldAtFault = 0;
  close(held_.Fd);
  held_.Fd = -1;
}

void DropHandoffGuardAtFault() {
  if (HeldAtFault != 0) {
    unlink(FaultPath);
  }
}

GuardBusyText::GuardBusyText(pid_t holder) {
  char* end = std::copy(messages::LockInUse.begin(), messages::LockInUse.end(), bytes_.begin());
  if (holder > 0) {
    end = std::copy(messages::HolderBefore.begin(), messages::HolderBefore.end(), end);
    end = std::to_chars(end, bytes_.end() - 1, holder).ptr;
    end = std::copy(messages::HolderAfter.begin(), messages::HolderAfter.end(), end);
  }
  size_ = static_cast<std::size_t>(end - bytes_.data());
}
