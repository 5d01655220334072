// SPDX-License-Identifier: MIT
// Temporary directories, whole files, pipes, and reads that end by a deadline.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wait.hpp"

namespace rxtest {

class TempDir {
 public:
  // In the system's temporary directory unless `parent` is given.
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path(),
                   std::string_view prefix = "rxtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Counts the opens of one file, whoever makes them (inotify's IN_OPEN): each
// reopen try of the program opens its port.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path);
  ~OpenCounter();
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  int Count();

 private:
  int fd_;
  int count_ = 0;
};

std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
bool Exists(const std::string& path);

// Both ends are closed when it goes, unless closed before.
struct Pipe {
  int Read = -1, Write = -1;
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void CloseRead();
  void CloseWrite();
};

// Reads whatever is available within `patience` until `enough` says so.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& enough,
                      Clock::duration patience = Patience);
std::string ReadCount(int fd, std::size_t count, Clock::duration patience = Patience);
void WriteAll(int fd, std::string_view data);

}  // namespace rxtest
