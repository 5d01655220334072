// SPDX-License-Identifier: MIT
// Runs a program as another user, for the tests that need one when they run
// as root:
//
//   run_as UID PROGRAM [ARG...]
//
// The group is the number of the user, with no supplementary groups.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
  if (argc < 3) {
    (void)std::fputs("usage: run_as UID PROGRAM [ARG...]\n", stderr);
    return 127;
  }
  const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
    std::perror("run_as");
    return 126;
  }
  execv(argv[2], argv + 2);
  std::perror("run_as");
  return 127;
}
