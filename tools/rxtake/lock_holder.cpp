// SPDX-License-Identifier: MIT
// /proc/locks is read because fcntl cannot say it: F_GETLK and F_OFD_GETLK
// see only record locks, never a flock, and F_OFD_GETLK names no process
// (l_pid is -1) even for those.
#include "lock_holder.hpp"

#include <sys/sysmacros.h>

#include <array>
#include <cstdio>

namespace rxtake {

std::string HolderIn(std::string_view line, const std::string& id) {
  const auto at = line.find(" " + id + " ");
  if (at == std::string_view::npos || line.find(" FLOCK ") == std::string_view::npos ||
      line.find("->") != std::string_view::npos) {
    return {};
  }
  const std::string_view before = line.substr(0, at);
  const std::string_view pid = before.substr(before.find_last_of(' ') + 1);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) {
    return {};
  }
  return " (pid " + std::string(pid) + ")";
}

std::string HolderOf(const struct stat& status) {
  std::array<char, 64> id{};
  const int length = std::snprintf(id.data(), id.size(), "%02x:%02x:%llu", major(status.st_dev),
                                   minor(status.st_dev), static_cast<unsigned long long>(status.st_ino));
  std::FILE* locks = length > 0 ? std::fopen("/proc/locks", "re") : nullptr;
  if (locks == nullptr) {
    return {};
  }
  std::string holder;
  std::array<char, 512> line{};
  while (holder.empty() && std::fgets(line.data(), static_cast<int>(line.size()), locks) != nullptr) {
    holder = HolderIn(line.data(), id.data());
  }
  (void)std::fclose(locks);
  return holder;
}

}  // namespace rxtake
