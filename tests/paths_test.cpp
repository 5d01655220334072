// SPDX-License-Identifier: MIT
// The names the hand-off paths stand for, the directories reached without a
// link, and which directories another user could swap files in: in-process,
// on a real directory tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "files.hpp"
#include "handoff_directory.hpp"
#include "handoff_paths.hpp"

namespace rxtest {
namespace {

// Checks three steps on real files: splitting a written path into a resolved directory and a name,
// opening a directory without passing a link, and judging whether another user could swap files in
// it. Each test builds a tree under its own TempDir and works from that tree's canonical path,
// because a link above it would change the expected names or make the link-free open fail. The
// cases are tables run in a loop, with the path at hand in the trace. The name test also depends
// on the process's current directory, which is changed for its duration; the last test needs root
// to hand directories to this user id.
constexpr uid_t Nobody = 65534;

// Runs in `dir` for as long as it lives, for the relative paths.
class InDirectory {
 public:
  // The old directory is stored in the initializer, before the body changes it. If the change
  // throws, the destructor does not run and the process is still where it was.
  explicit InDirectory(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(before_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  // An absolute path, so the way back does not depend on where the process is by then.
  std::filesystem::path before_;
};

TEST(HandoffName, IsResolvedAsFarAsTheDirectoriesGoAndTakenAsWrittenBeyond) {
  TempDir temp;
  // The temporary directory itself may be reached through a link (/tmp on
  // some systems): every expected name starts from its real path.
  const std::string dir = std::filesystem::canonical(temp.Path()).string();
  std::filesystem::create_directory(dir + "/d");
  WriteFile(dir + "/file", "");
  std::filesystem::create_directory_symlink("d", dir + "/to-d");
  // A relative link target is followed from the link's own directory, so this one goes into d,
  // back up and into d again.
  std::filesystem::create_directory_symlink("d/../d", dir + "/winding");
  std::filesystem::create_directory_symlink(dir + "/nowhere", dir + "/dangling");
  std::filesystem::create_symlink("file", dir + "/to-file");
  std::filesystem::create_symlink("later", dir + "/to-later");
  // Points at itself, so following it never reaches an end and has to be reported as ELOOP.
  std::filesystem::create_symlink("loop", dir + "/loop");
  // Declared after temp, so it is destroyed first: the process has left the tree by the time temp
  // goes.
  const InDirectory here(dir);
  struct Case {
    std::string Path;
    std::string Name;  // expected, or empty with Error
    int Error;
  };
  // One character more than a single path component may have. It is used below a missing
  // directory, where no lookup on disk would come across it.
  const std::string long_name(NAME_MAX + 1, 'n');
  // Beyond the last existing directory the rest is worked out as text: "missing/../x" becomes
  // dir/x, though the kernel itself would fail on "missing". A link in last place is followed too,
  // even to a target not there yet, so "to-later" gives dir/later. "/" leaves no file name and
  // counts as a directory.
  for (const Case& c : {Case{"d/x", dir + "/d/x", 0},
                        Case{"d//x", dir + "/d/x", 0},
                        Case{"./d/./x", dir + "/d/x", 0},
                        Case{"d/../d/x", dir + "/d/x", 0},
                        Case{dir + "/d/x", dir + "/d/x", 0},
                        Case{"x", dir + "/x", 0},
                        Case{"missing/x", dir + "/missing/x", 0},
                        Case{"missing//x", dir + "/missing/x", 0},
                        Case{"missing/../x", dir + "/x", 0},
                        Case{"to-d/x", dir + "/d/x", 0},
                        Case{"winding/x", dir + "/d/x", 0},
                        Case{"./dangling/x", dir + "/nowhere/x", 0},
                        Case{"dangling//x", dir + "/nowhere/x", 0},
                        Case{"to-file", dir + "/file", 0},
                        Case{"to-later", dir + "/later", 0},
                        Case{"loop/x", "", ELOOP},
                        Case{"loop", "", ELOOP},
                        Case{"file/x", "", ENOTDIR},
                        Case{"file/.", "", ENOTDIR},
                        Case{"missing/" + long_name + "/x", "", ENAMETOOLONG},
                        Case{"/", "", EISDIR}}) {
    SCOPED_TRACE(c.Path);
    RealName name;
    // The error number is the return value, with 0 for success; name is looked at only in that
    // case.
    const int error = ResolveHandoffName(c.Path, name);
    EXPECT_EQ(error, c.Error) << std::strerror(error);
    if (c.Error == 0) {
      EXPECT_EQ(name.Text(), c.Name);
      // The expected parts come from splitting at the last slash: dir/d/x gives the directory
      // dir/d and the name x.
      const std::size_t slash = c.Name.rfind('/');
      EXPECT_EQ(name.DirectoryText(), c.Name.substr(0, slash));
      EXPECT_EQ(std::string(name.Name()), c.Name.substr(slash + 1));
    }
  }
}

TEST(HandoffDirectory, IsOpenedFollowingNoLinkAnywhereOnTheWay) {
  TempDir temp;
  const std::string dir = std::filesystem::canonical(temp.Path()).string();
  std::filesystem::create_directories(dir + "/a/b");
  WriteFile(dir + "/file", "");
  std::filesystem::create_directory_symlink("a", dir + "/to-a");
  struct Case {
    std::string Path;
    int Error;
  };
  // Both ways of opening must give the same result and the same errno for each path. The link is
  // tried in the middle of a path (to-a/b) and at its end (to-a).
  for (const DirectoryOpen how : {DirectoryOpen::Best, DirectoryOpen::ComponentWalk}) {
    for (const Case& c : {Case{dir + "/a/b", 0}, Case{dir + "/to-a/b", ELOOP}, Case{dir + "/to-a", ELOOP},
                          Case{dir + "/file", ENOTDIR}, Case{dir + "/missing/b", ENOENT}}) {
      SCOPED_TRACE(c.Path + (how == DirectoryOpen::Best ? " (best)" : " (walk)"));
      // Cleared so that a value left by an earlier call cannot pass for the expected error.
      errno = 0;
      const int fd = OpenDirectoryWithoutLinks(c.Path.c_str(), how);
      if (c.Error != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.Error) << std::strerror(errno);
        continue;
      }
      ASSERT_GE(fd, 0) << std::strerror(errno);
      struct stat opened {};
      struct stat named {};
      EXPECT_EQ(fstat(fd, &opened), 0);
      EXPECT_EQ(stat(c.Path.c_str(), &named), 0);
      // An inode number is unique only within one file system, so the device number has to match
      // as well before both count as the same directory.
      EXPECT_EQ(opened.st_ino, named.st_ino);
      EXPECT_EQ(opened.st_dev, named.st_dev);
      close(fd);
    }
  }
}

TEST(HandoffDirectory, IsTrustedOnlyWhereNoOtherUserCanSwapItsFiles) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give directories to another user";
  }
  TempDir temp;
  const std::string dir = std::filesystem::canonical(temp.Path()).string();
  struct Case {
    std::string Name;  // made under dir, then each step given the owner and mode
    uid_t Owner;
    mode_t Mode;
    std::string Checked;  // under dir
    std::string Subject;  // under dir, empty when trusted
    std::string Words;
  };
  // Group write and a sticky 01777 directory are accepted, plain 0777 is not. A path that does not
  // exist yet is judged by the directories above it: theirs-open/missing is refused because of
  // theirs-open, where the foreign owner is named rather than the open mode. In above/own/missing
  // the private "own" does not help, since "above" lets others replace it.
  for (const Case& c : {Case{"own", 0, 0700, "own", "", ""}, Case{"group", 0, 0770, "group", "", ""},
                        Case{"sticky", 0, 01777, "sticky", "", ""},
                        Case{"open", 0, 0777, "open", "open", "directory writable by others"},
                        Case{"theirs", Nobody, 0755, "theirs", "theirs", "directory owned by another user"},
                        Case{"theirs-open", Nobody, 0777, "theirs-open/missing", "theirs-open",
                             "directory owned by another user"},
                        Case{"above", 0, 0777, "above/own/missing", "above", "directory writable by others"},
                        Case{"not-yet", 0, 0700, "not-yet/a/b", "", ""}}) {
    SCOPED_TRACE(c.Checked);
    const std::string made = dir + "/" + c.Name;
    ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
    ASSERT_EQ(chown(made.c_str(), c.Owner, 0), 0);
    // The mode given to mkdir is cut by the umask, so the exact bits, such as 0777 or the sticky
    // one, are set by chmod.
    ASSERT_EQ(chmod(made.c_str(), c.Mode), 0);
    if (c.Name == "above") {
      ASSERT_EQ(mkdir((made + "/own").c_str(), 0700), 0);
    }
    const std::string checked = dir + "/" + c.Checked;
    const Reason why = DirectoryDistrust(checked, nullptr);
    EXPECT_EQ(std::string(why.Words()), c.Words);
    // The subject is the directory at fault, not the path asked about: for above/own/missing it is
    // dir/above.
    EXPECT_EQ(std::string(why.Subject), c.Subject.empty() ? "" : dir + "/" + c.Subject);
  }
}

}  // namespace
}  // namespace rxtest
