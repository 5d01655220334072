// SPDX-License-Identifier: MIT
#include "handoff_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>

#include "flock_holder.hpp"
#include "messages.hpp"

namespace {

constexpr mode_t GuardMode = 0666;  // narrowed by the umask
constexpr int GuardFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A holder that stops removes its file; a try that met the file as it went
// tries again on the new one.
constexpr int TakeTries = 3;

using Guard = HandoffGuard::File;

// What a crash handler must reach: the name of the guard held and the file
// it is, published before the mark that one is held.
const char* FaultPath = nullptr;
dev_t FaultDevice = 0;
ino_t FaultInode = 0;
volatile std::sig_atomic_t HeldAtFault = 0;

// True while `path` still names the very file held: the one rule for
// removing it, at every stop. Safe in a signal handler.
bool IsAtName(const char* path, dev_t device, ino_t inode) {
  struct stat named {};
  return fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == device &&
         named.st_ino == inode;
}

// A holder is verified when it runs as this user: a process of another user
// may hold the flock of a file it can read without being a producer.
bool OfThisUser(pid_t pid) {
  constexpr std::string_view Before = "/proc/";
  std::array<char, Before.size() + 24> path{};
  char* end = std::copy(Before.begin(), Before.end(), path.begin());
  *std::to_chars(end, path.end() - 1, pid).ptr = '\0';
  struct stat process {};
  return pid > 0 && stat(path.data(), &process) == 0 && process.st_uid == geteuid();
}

GuardAnswer BusyAnswer(const struct stat& file) {
  const pid_t holder = FlockHolder(file.st_dev, file.st_ino);
  return {GuardState::Busy, {}, holder, OfThisUser(holder)};
}

// The guard's file, opened: made anew, or the one there when it is a
// regular file of this user's. -1 with `answer` set, or with nothing set
// when the file changed under the try.
int OpenGuardFile(int directory, const RealName& name, GuardAnswer& answer) {
  const std::string_view subject = name.Text();
  struct stat named {};
  if (fstatat(directory, name.Name(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      answer = {GuardState::NotYet, Reason::OfError(errno)};
      return -1;
    }
    const int fd = openat(directory, name.Name(), GuardFlags | O_CREAT | O_EXCL, GuardMode);
    if (fd < 0 && errno != EEXIST) {
      answer = {GuardState::NotYet, Reason::OfError(errno)};  // as the lock would fare
    }
    return fd;
  }
  if (!S_ISREG(named.st_mode)) {
    answer = {GuardState::Unusable, Reason::InWords(messages::NotRegular, subject)};
    return -1;
  }
  if (named.st_uid != geteuid()) {
    answer = {GuardState::Unusable, Reason::InWords(messages::OwnedByOther, subject)};
    return -1;
  }
  const int fd = openat(directory, name.Name(), GuardFlags);
  if (fd < 0 && errno != ENOENT) {
    answer = {GuardState::Unusable, Reason::OfError(errno, subject)};
  }
  return fd;
}

// One try at the guard; false when its file changed under the try.
bool TakeOnce(int directory, const RealName& name, Guard& guard, GuardAnswer& answer) {
  answer = {};
  const int fd = OpenGuardFile(directory, name, answer);
  if (fd < 0) {
    return !answer.Why.Empty();
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != geteuid()) {
    close(fd);
    return false;  // swapped between the look and the open
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    answer = error == EWOULDBLOCK ? BusyAnswer(opened)
                                  : GuardAnswer{GuardState::Unusable, Reason::OfError(error, name.Text())};
    close(fd);
    return true;
  }
  if (!IsAtName(name.Path.data(), opened.st_dev, opened.st_ino)) {
    close(fd);
    return false;  // removed by a holder that stopped, after our open
  }
  guard = {fd, opened.st_dev, opened.st_ino};
  answer = {GuardState::Held};
  return true;
}

}  // namespace

HandoffGuard::HandoffGuard(const HandoffNames& names)
    : name_(names.Guard), directory_(names.Lock.Directory.data()), at_start_(Keep()) {}

GuardAnswer HandoffGuard::Keep() {
  if (held_.Fd >= 0) {
    if (IsAtName(name_.Path.data(), held_.Device, held_.Inode)) {
      return {GuardState::Held};
    }
    LetGo();  // removed or replaced: it guards nothing any more
  }
  Reason why;
  const int directory = directory_.Reach(why);
  if (directory < 0) {
    return {GuardState::NotYet, why};
  }
  GuardAnswer answer;
  for (int attempt = 0; attempt < TakeTries; ++attempt) {
    if (TakeOnce(directory, name_, held_, answer)) {
      break;
    }
  }
  if (answer.State == GuardState::Held) {
    FaultPath = name_.Path.data();
    FaultDevice = held_.Device;
    FaultInode = held_.Inode;
    std::atomic_signal_fence(std::memory_order_release);
    HeldAtFault = 1;
  } else if (answer.Why.Empty() && answer.State != GuardState::Busy) {
    answer = {GuardState::NotYet, Reason::OfError(EAGAIN)};  // it kept changing: the next look tries again
  }
  return answer;
}

void HandoffGuard::Release() {
  if (held_.Fd < 0) {
    return;
  }
  if (IsAtName(name_.Path.data(), held_.Device, held_.Inode)) {
    unlink(name_.Path.data());  // while still locked, so no one takes it in between
  }
  LetGo();
}

void HandoffGuard::LetGo() {
  HeldAtFault = 0;
  close(held_.Fd);
  held_.Fd = -1;
}

void DropHandoffGuardAtFault() {
  if (HeldAtFault == 0) {
    return;
  }
  std::atomic_signal_fence(std::memory_order_acquire);  // what was published before the mark
  if (IsAtName(FaultPath, FaultDevice, FaultInode)) {
    unlink(FaultPath);
  }
}

GuardBusyText::GuardBusyText(const GuardAnswer& busy) {
  char* end = std::copy(messages::LockInUse.begin(), messages::LockInUse.end(), bytes_.begin());
  if (busy.Holder > 0) {
    end = std::copy(messages::HolderBefore.begin(), messages::HolderBefore.end(), end);
    end = std::to_chars(end, bytes_.end() - 1, busy.Holder).ptr;
    const std::string_view after = busy.Verified ? messages::HolderAfter : messages::UnverifiedHolderAfter;
    end = std::copy(after.begin(), after.end(), end);
  } else {
    end = std::copy(messages::UnknownHolder.begin(), messages::UnknownHolder.end(), end);
  }
  size_ = static_cast<std::size_t>(end - bytes_.data());
}
