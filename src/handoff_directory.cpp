// SPDX-License-Identifier: MIT
#include "handoff_directory.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "messages.hpp"

namespace {

constexpr int DirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Set once the kernel has said it has no openat2 (before 5.6).
bool Openat2Missing = false;

int OpenByOpenat2(const char* path) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = DirectoryFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
#else
  static_cast<void>(path);
  errno = ENOSYS;
  return -1;
#endif
}

// The next directory down from `parent`, taken only if it is one: a symlink
// met on the way is ELOOP, as openat2 says it.
int OpenOneDown(int parent, std::string_view name) {
  std::array<char, NAME_MAX + 1> terminated{};
  if (name.size() >= terminated.size()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::copy(name.begin(), name.end(), terminated.begin());
  const int fd = openat(parent, terminated.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat status {};
  int error = 0;
  if (fstat(fd, &status) != 0) {
    error = errno;
  } else if (S_ISLNK(status.st_mode)) {
    error = ELOOP;
  } else if (!S_ISDIR(status.st_mode)) {
    error = ENOTDIR;
  }
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int OpenByWalk(const char* path) {
  int fd = open("/", DirectoryFlags);
  const std::string_view text(path);
  std::size_t at = 0;
  while (fd >= 0) {
    while (at < text.size() && text[at] == '/') {
      ++at;
    }
    const std::size_t start = at;
    while (at < text.size() && text[at] != '/') {
      ++at;
    }
    if (start == at) {
      break;
    }
    const int next = OpenOneDown(fd, {text.data() + start, at - start});
    const int error = errno;
    close(fd);
    fd = next;
    errno = error;
  }
  return fd;
}

// What a directory's owner and mode let others do; empty when nothing.
std::string_view Distrust(const struct stat& status, uid_t user) {
  if (status.st_uid != user && status.st_uid != 0) {
    return messages::DirectoryOwnedByOther;
  }
  if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return messages::DirectoryWritableByOthers;
  }
  return {};
}

// Where the directory above the one that ends at `size` ends.
std::size_t ParentEnd(std::string_view directory, std::size_t size) {
  const std::size_t slash = std::string_view(directory.data(), size).rfind('/');
  return slash == 0 || slash == std::string_view::npos ? 1 : slash;
}

// One directory of the path, by its status when given; one that is not there
// yet is judged when it comes. A symlink on the way is no concern here: the
// path was resolved, and the open follows none.
Reason JudgeOne(std::string_view directory, const struct stat* given) {
  struct stat looked {};
  if (given == nullptr) {
    std::array<char, PATH_MAX> terminated{};
    *std::copy(directory.begin(), directory.end(), terminated.begin()) = '\0';
    if (lstat(terminated.data(), &looked) != 0) {
      return {};
    }
    given = &looked;
  }
  const std::string_view words = Distrust(*given, geteuid());
  return words.empty() ? Reason{} : Reason::InWords(words, directory);
}

}  // namespace

int OpenDirectoryWithoutLinks(const char* path, DirectoryOpen how) {
  if (how == DirectoryOpen::Best && !Openat2Missing) {
    const int fd = OpenByOpenat2(path);
    // EPERM: a seccomp filter that does not know the call.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      return fd;
    }
    Openat2Missing = errno == ENOSYS;
  }
  return OpenByWalk(path);
}

Reason DirectoryDistrust(std::string_view directory, const struct stat* itself) {
  if (directory.empty() || directory.size() >= PATH_MAX) {
    return Reason::OfError(ENAMETOOLONG);
  }
  for (std::size_t size = directory.size();; size = ParentEnd(directory, size)) {
    const std::string_view subject(directory.data(), size);
    if (Reason why = JudgeOne(subject, size == directory.size() ? itself : nullptr); !why.Empty()) {
      return why;
    }
    if (size == 1) {
      return {};
    }
  }
}

int HandoffDirectory::Reach(Reason& why) {
  if (fd_ >= 0 && StillAtPath()) {
    return fd_;
  }
  Drop();
  const int fd = OpenDirectoryWithoutLinks(path_);
  if (fd < 0) {
    why = Reason::OfError(errno);
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    why = Reason::OfError(errno);
  } else {
    why = DirectoryDistrust(path_, &status);
  }
  if (!why.Empty()) {
    close(fd);
    return -1;
  }
  fd_ = fd;
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return fd_;
}

bool HandoffDirectory::StillAtPath() const {
  struct stat status {};
  return fstatat(AT_FDCWD, path_, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == device_ &&
         status.st_ino == inode_;
}

void HandoffDirectory::Drop() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}
