// SPDX-License-Identifier: MIT
#include "output.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include "console.hpp"
#include "messages.hpp"
#include "signals.hpp"
#include "stop.hpp"
#include "wait.hpp"

namespace {

constexpr std::size_t MessageSpace = 1024;

// The line-end rule is stated beside the texts.
std::string_view LineEnd() { return messages::LineEndFor(OutputIsConsole()); }

// Standard output is written through a non-blocking description while the
// program runs, so a slow reader answers EAGAIN, and the wait for it can let
// a stop signal in.
bool WriteToStandardOutput(std::string_view data) {
  if (WriteFully(OutputDescriptor(), data)) {
    return true;
  }
  // A reader gone from standard output is reported as a stop; other errors only return false.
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

bool Print(std::initializer_list<std::string_view> pieces, std::string_view end) {
  Message message;
  for (const std::string_view piece : pieces) {
    message.Add(piece);
  }
  message.Add(end);
  message.Flush();
  return !message.Failed();
}

}  // namespace

// If 4 of 10 bytes are taken, the loop goes on with the other 6. EINTR retries at once, EAGAIN
// waits for room. After false, part of the data may already be out.
bool WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EAGAIN) {
      if (!WaitUntilReady(fd, POLLOUT)) {
        return false;
      }
    } else if (written < 0 && errno != EINTR) {
      // Off standard output a broken pipe is just the caller's error; errno is set again because
      // the call before it may change it.
      if (errno == EPIPE && fd != OutputDescriptor()) {
        ForgetBrokenPipeSignal();
        errno = EPIPE;
      }
      return false;
    }
  }
  return true;
}

// The pieces must bring their own line end.
bool Say(std::initializer_list<std::string_view> pieces) { return Print(pieces, {}); }

bool SayLine(std::initializer_list<std::string_view> pieces) { return Print(pieces, LineEnd()); }
