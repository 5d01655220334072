// SPDX-License-Identifier: MIT
#include "output.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>

#include "console.hpp"
#include "job_control.hpp"
#include "messages.hpp"
#include "stop.hpp"
#include "wait.hpp"
#include "write_all.hpp"

namespace {

constexpr std::size_t MessageSpace = 1024;

// The line-end rule is stated beside the texts.
std::string_view LineEnd() { return messages::LineEndFor(OutputIsConsole()); }

// systemd names the stream it gives a service as JOURNAL_STREAM=DEVICE:INODE;
// a standard output redirected elsewhere by a child of the service is not it.
bool OutputIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) {
    return false;
  }
  const std::string_view text(stream);
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto first = std::from_chars(text.data(), text.data() + text.size(), device);
  if (first.ec != std::errc{} || first.ptr == text.data() + text.size() || *first.ptr != ':') {
    return false;
  }
  const auto second = std::from_chars(first.ptr + 1, text.data() + text.size(), inode);
  struct stat output {};
  return second.ec == std::errc{} && second.ptr == text.data() + text.size() && second.ptr != first.ptr + 1 &&
         fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == device && output.st_ino == inode;
}

// Asked once: standard output does not change under a running program.
enum class Journal { Unknown, Yes, No };
Journal OutputJournal = Journal::Unknown;

std::string_view PrefixFor(Severity severity) {
  if (OutputJournal == Journal::Unknown) {
    OutputJournal = OutputIsJournal() ? Journal::Yes : Journal::No;
  }
  if (OutputJournal == Journal::No) {
    return {};
  }
  switch (severity) {
    case Severity::Info:
      break;
    case Severity::Notice:
      return messages::NoticePrefix;
    case Severity::Warning:
      return messages::WarningPrefix;
    case Severity::Error:
      return messages::ErrorPrefix;
  }
  return {};
}

// Keys are still read while output waits for room: a q stops even a
// program whose reader takes nothing, and the other keys go on to the
// device in the order typed, as they would between two lines. Job control
// is served after every wait, as in the other loops that wait.
bool WaitForRoom(int fd) {
  while (!StopRequested()) {
    std::array<pollfd, 2> ready{{{fd, POLLOUT, 0}, {KeyDescriptor(), POLLIN, 0}}};
    const Readiness found = WaitUntilReady(ready, JobControlWaitLimitMs());
    FollowJobControl();
    if (found == Readiness::Failed) {
      return false;
    }
    if (found == Readiness::Ready) {
      if (ready[0].revents != 0) {
        return true;
      }
      PassOnKeys();
    }
  }
  return false;
}

// Standard output is written through a non-blocking description while the
// program runs, so a slow reader answers EAGAIN, and the wait for it can let
// a stop signal in.
bool WriteToStandardOutput(std::string_view data) {
  const int fd = OutputDescriptor();
  if (WriteAll(fd, data, [fd](std::size_t /*left*/) { return WaitForRoom(fd); })) {
    return true;
  }
  if (errno == EPIPE) {
    ReportStop(StopReason::BrokenPipe);
  }
  return false;
}

// Gathers the pieces so that a short message starts as one write. One of 1500 bytes goes out as
// 1024, once the buffer is full and more follows, then 476 at the last Flush.
class Message {
 public:
  void Add(std::string_view piece) {
    while (!piece.empty() && !failed_) {
      if (used_ == buffer_.size()) {
        Flush();
      }
      const std::size_t taken = piece.copy(buffer_.data() + used_, buffer_.size() - used_);
      used_ += taken;
      piece.remove_prefix(taken);
    }
  }
  void Flush() {
    // The first failure sticks: later flushes write nothing and Add takes no more.
    failed_ = failed_ || !WriteToStandardOutput({buffer_.data(), used_});
    used_ = 0;
  }
  [[nodiscard]] bool Failed() const { return failed_; }

 private:
  std::array<char, MessageSpace> buffer_{};
  std::size_t used_ = 0;
  bool failed_ = false;
};

bool Print(Severity severity, std::initializer_list<std::string_view> pieces, std::string_view end) {
  Message message;
  message.Add(PrefixFor(severity));
  for (const std::string_view piece : pieces) {
    message.Add(piece);
  }
  message.Add(end);
  message.Flush();
  return !message.Failed();
}

}  // namespace

bool Say(std::initializer_list<std::string_view> pieces, Severity severity) {
  return Print(severity, pieces, {});
}

bool SayLine(std::initializer_list<std::string_view> pieces, Severity severity) {
  return Print(severity, pieces, LineEnd());
}
