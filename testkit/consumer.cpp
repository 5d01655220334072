// SPDX-License-Identifier: MIT
#include "consumer.hpp"

#include <unistd.h>

#include "files.hpp"

namespace rxtest {

// thread_ is declared last, so everything Run() uses is built before the thread starts.
Consumer::Consumer(std::string data_path, std::string lock_path, std::function<void()> before_take)
    : data_path_(std::move(data_path)),
      lock_path_(std::move(lock_path)),
      before_take_(std::move(before_take)),
      thread_([this] { Run(); }) {}

// Run() looks at the flag only between takes, so the join sits out a take in progress,
// before_take_ included.
Consumer::~Consumer() {
  stop_ = true;
  thread_.join();
}

void Consumer::Run() {
  while (!stop_) {
    if (!Exists(lock_path_)) {
      std::this_thread::sleep_for(50us);
      continue;
    }
    if (before_take_) {
      before_take_();
    }
    // A missing or empty data file counts as torn too, and still adds an empty line to the list.
    std::string line = ReadFile(data_path_).value_or("");
    if (line.empty() || line.back() != '\n') {
      ++torn_reads_;
    } else {
      line.pop_back();
    }
    unlink(lock_path_.c_str());
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
}

std::vector<std::string> Consumer::Lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

bool Consumer::WaitForLines(std::size_t count, Clock::duration patience) const {
  std::unique_lock lock(mutex_);
  // Lines already there satisfy the predicate at once, without a wait.
  return changed_.wait_for(lock, patience, [&] { return lines_.size() >= count; });
}

}  // namespace rxtest
