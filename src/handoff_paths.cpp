// SPDX-License-Identifier: MIT
#include "handoff_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "handoff_directory.hpp"
#include "messages.hpp"

namespace {

constexpr int MaxLinks = 40;  // as the kernel's own limit on a chain of symlinks

// Text of fixed capacity, always terminated.
struct Text {
  PathBuffer Bytes{};
  std::size_t Size = 0;

  bool Append(std::string_view piece) {
    if (Size + piece.size() >= Bytes.size()) {
      return false;
    }
    std::copy(piece.begin(), piece.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(Size));
    Size += piece.size();
    Bytes[Size] = '\0';
    return true;
  }
  void CutTo(std::size_t size) {
    Size = size;
    Bytes[Size] = '\0';
  }
  [[nodiscard]] std::string_view View() const { return {Bytes.data(), Size}; }
  void DropLastName() {
    const std::size_t slash = View().rfind('/');
    CutTo(slash == std::string_view::npos ? 0 : slash);
  }
  [[nodiscard]] const char* Terminated() const { return Bytes.data(); }
};

// The next name in `text` from `at` on, skipping slashes; `at` moves past it.
std::string_view NextName(std::string_view text, std::size_t& at) {
  while (at < text.size() && text[at] == '/') {
    ++at;
  }
  const std::size_t start = at;
  while (at < text.size() && text[at] != '/') {
    ++at;
  }
  // Built by hand: substr's range check would pull in the C++ runtime library.
  return {text.data() + start, at - start};
}

bool MoreNamesAfter(std::string_view text, std::size_t at) {
  return std::any_of(text.data() + at, text.data() + text.size(), [](char c) { return c != '/'; });
}

// Where the walk starts: the root for an absolute path, else the working
// directory, which the system gives with no link in it. The root is the
// empty text: every name is added with its slash.
int StartOfWalk(std::string_view path, Text& result) {
  if (!path.empty() && path.front() == '/') {
    return 0;
  }
  if (getcwd(result.Bytes.data(), result.Bytes.size()) == nullptr) {
    return errno;
  }
  result.Size = std::strlen(result.Bytes.data());
  if (result.View() == "/") {
    result.CutTo(0);
  }
  return 0;
}

// A walk over a path's names, the target of each symlink met put in its
// place, as the kernel resolves a path.
struct Walk {
  Text Result;   // what is resolved so far, with no link in it
  Text Pending;  // what is left to walk, from At on
  std::size_t At = 0;
  int Links = 0;
  bool Beyond = false;  // past what can be looked at: the rest as written
};

// Puts the target of the symlink the result ends in, whose name starts at
// `before`, in front of what is left to walk.
int FollowLink(Walk& walk, std::size_t before) {
  PathBuffer target{};
  const ssize_t length = readlink(walk.Result.Terminated(), target.data(), target.size() - 1);
  if (length < 0) {
    return errno;
  }
  const std::string_view target_text(target.data(), static_cast<std::size_t>(length));
  const std::string_view rest(walk.Pending.View().data() + walk.At, walk.Pending.Size - walk.At);
  Text next;
  if (!next.Append(target_text) || !next.Append("/") || !next.Append(rest)) {
    return ENAMETOOLONG;
  }
  walk.Result.CutTo(target_text.front() == '/' ? 0 : before);
  walk.Pending = next;
  walk.At = 0;
  return 0;
}

// Looks at the name just added, whose own part starts at `before`.
int LookAtName(Walk& walk, std::size_t before) {
  struct stat status {};
  if (lstat(walk.Result.Terminated(), &status) != 0) {
    const int error = errno;
    walk.Beyond = error == ENOENT || error == EACCES;
    return walk.Beyond ? 0 : error;
  }
  if (S_ISLNK(status.st_mode)) {
    return ++walk.Links > MaxLinks ? ELOOP : FollowLink(walk, before);
  }
  return !S_ISDIR(status.st_mode) && MoreNamesAfter(walk.Pending.View(), walk.At) ? ENOTDIR : 0;
}

int TakeName(Walk& walk, std::string_view name) {
  if (name == ".") {
    return 0;
  }
  if (name == "..") {
    walk.Result.DropLastName();
    return 0;
  }
  const std::size_t before = walk.Result.Size;
  if (name.size() > NAME_MAX || !walk.Result.Append("/") || !walk.Result.Append(name)) {
    return ENAMETOOLONG;
  }
  return walk.Beyond ? 0 : LookAtName(walk, before);
}

// Each name looked at with lstat while the directories exist, and from the
// first name that is not there (or cannot be looked at) on, the rest as
// written.
int WalkPath(std::string_view path, Text& result) {
  Walk walk;
  if (!walk.Pending.Append(path)) {
    return ENAMETOOLONG;
  }
  if (const int error = StartOfWalk(path, walk.Result); error != 0) {
    return error;
  }
  for (std::string_view name = NextName(walk.Pending.View(), walk.At); !name.empty();
       name = NextName(walk.Pending.View(), walk.At)) {
    if (const int error = TakeName(walk, name); error != 0) {
      return error;
    }
  }
  result = walk.Result;
  return result.Size == 0 ? EISDIR : 0;
}

bool Fill(PathBuffer& out, std::string_view text) {
  if (text.size() >= out.size()) {
    return false;
  }
  *std::copy(text.begin(), text.end(), out.begin()) = '\0';
  return true;
}

void SetName(RealName& out, std::string_view path) {
  Fill(out.Path, path);
  const std::size_t slash = path.rfind('/');
  out.NameAt = slash + 1;
  Fill(out.Directory, slash == 0 ? std::string_view("/") : std::string_view(path.data(), slash));
}

// One file by two names: the same file where both are there, else the same
// resolved text.
bool SameFile(const RealName& a, const RealName& b) {
  struct stat first {};
  struct stat second {};
  if (stat(a.Path.data(), &first) == 0 && stat(b.Path.data(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return a.Text() == b.Text();
}

// The error that makes `path` unusable whatever appears later, or 0: an empty
// path, a name longer than any file system takes, a path ending in a slash
// or a dot (a directory, never a file), a regular file used as a directory,
// a symlink loop on the way. A directory that is not there yet may still come.
int NeverUsable(const char* path) {
  const std::string_view text(path);
  if (text.empty()) {
    return ENOENT;
  }
  std::string_view last;
  for (std::size_t at = 0; at < text.size();) {
    last = NextName(text, at);
    if (last.size() > NAME_MAX) {
      return ENAMETOOLONG;  // lstat would say so only where the directories exist
    }
  }
  if (text.back() == '/' || last == "." || last == "..") {
    return EISDIR;
  }
  struct stat status {};
  if (lstat(path, &status) != 0 && (errno == ENAMETOOLONG || errno == ENOTDIR || errno == ELOOP)) {
    return errno;
  }
  return 0;
}

// Nothing there is fine: the file is made at the first hand-off. Something
// there must be a regular file once symlinks are followed.
bool RegularOrAbsent(const char* path) {
  struct stat status {};
  if (lstat(path, &status) != 0) {
    return true;
  }
  return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// The lock's name with `suffix`; false when it does not fit a path.
bool NameBeside(const RealName& lock, std::string_view suffix, RealName& out) {
  PathBuffer text{};
  if (lock.Text().size() + suffix.size() >= text.size()) {
    return false;
  }
  *std::copy(suffix.begin(), suffix.end(), std::copy(lock.Text().begin(), lock.Text().end(), text.begin())) =
      '\0';
  SetName(out, text.data());
  return true;
}

// rxtake keeps its guard beside the file the lock's path names.
bool IsConsumerGuard(const RealName& data, const RealName& lock) {
  RealName guard;
  return NameBeside(lock, ConsumerGuardSuffix, guard) && SameFile(data, guard);
}

PathRefusal CheckNames(const HandoffNames& names) {
  if (SameFile(names.Data, names.Guard)) {
    return {messages::DataPathUnusable, Reason::InWords(messages::IsLockGuard)};
  }
  if (const Reason why = DirectoryDistrust(names.Data.DirectoryText(), nullptr); !why.Empty()) {
    return {messages::DataPathUnusable, why};
  }
  if (const Reason why = DirectoryDistrust(names.Lock.DirectoryText(), nullptr); !why.Empty()) {
    return {messages::LockPathUnusable, why};
  }
  return {};
}

}  // namespace

int ResolveHandoffName(std::string_view path, RealName& out) {
  Text result;
  if (const int error = WalkPath(path, result); error != 0) {
    return error;
  }
  SetName(out, result.View());
  return 0;
}

PathRefusal CheckHandoffPaths(const Settings& settings, HandoffNames& names) {
  const char* data_path = settings.RxDataFile.data();
  const char* lock_path = settings.RxLockFile.data();
  if (const int error = NeverUsable(data_path); error != 0) {
    return {messages::DataPathUnusable, Reason::OfError(error)};
  }
  if (const int error = NeverUsable(lock_path); error != 0) {
    return {messages::LockPathUnusable, Reason::OfError(error)};
  }
  const int data_error = ResolveHandoffName(data_path, names.Data);
  const int lock_error = ResolveHandoffName(lock_path, names.Lock);
  const bool resolved = data_error == 0 && lock_error == 0;
  if (resolved ? SameFile(names.Data, names.Lock) : std::string_view(data_path) == lock_path) {
    return {messages::SamePaths, {}};
  }
  if (!RegularOrAbsent(data_path)) {
    return {messages::DataNotRegular, {}};
  }
  if (!RegularOrAbsent(lock_path)) {
    return {messages::LockNotRegular, {}};
  }
  if (data_error != 0) {
    return {messages::DataPathUnusable, Reason::OfError(data_error)};
  }
  if (lock_error != 0) {
    return {messages::LockPathUnusable, Reason::OfError(lock_error)};
  }
  if (!NameBeside(names.Lock, GuardSuffix, names.Guard)) {
    return {messages::LockPathUnusable, Reason::OfError(ENAMETOOLONG)};
  }
  if (std::string_view(names.Guard.Name()).size() > NAME_MAX) {
    return {messages::LockPathUnusable, Reason::OfError(ENAMETOOLONG, names.Guard.Text())};
  }
  if (IsConsumerGuard(names.Data, names.Lock)) {
    return {messages::DataPathUnusable, Reason::InWords(messages::IsConsumerGuard)};
  }
  return CheckNames(names);
}
