// SPDX-License-Identifier: MIT
// A consumer as the tests run it, on a thread of the test's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait.hpp"

namespace rxtest {

// Takes lines the way a consumer must: on seeing the lock, reads the data
// file whole, then removes the lock.
class Consumer {
 public:
  Consumer(std::string data_path, std::string lock_path, std::function<void()> before_take = {});
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;
  std::vector<std::string> Lines() const;
  bool WaitForLines(std::size_t count, Clock::duration patience = Patience) const;
  std::size_t TornReads() const { return torn_reads_; }  // data file lacking its LF

 private:
  void Run();
  std::string data_path_;
  std::string lock_path_;
  std::function<void()> before_take_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> torn_reads_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace rxtest
