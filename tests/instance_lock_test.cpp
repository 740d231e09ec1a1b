// The lock that keeps a second program off a home folder that one already runs on.

#include "base/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

extern char** environ;

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A process of its own that takes the lock on `folder`, reports through a
// pipe and then runs `after` (which must not return while it should hold).
template <class After>
pid_t holder(const fs::path& folder, int& report_fd, After after) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto lock = InstanceLock::acquire(folder);
    const char taken = lock ? 'y' : 'n';
    if (::write(pipe_fds[1], &taken, 1) != 1) ::_exit(2);
    after(pipe_fds[1]);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  report_fd = pipe_fds[0];
  return pid;
}

char read_byte(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '?';
}

TEST(InstanceLock, OneHolderPerFolderAndOtherFoldersAreFree) {
  TempDir dir;
  const fs::path home_a = dir.path() / "a" / ".vorlen-downloader";  // made when missing
  const fs::path home_b = dir.path() / "b" / ".vorlen-downloader";
  {
    auto first = InstanceLock::acquire(home_a);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(fs::is_regular_file(home_a / kInstanceLockName));

    auto second = InstanceLock::acquire(home_a);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::refused);

    auto other = InstanceLock::acquire(home_b);
    EXPECT_TRUE(other) << other.error().message;

    // Moving the lock keeps it held.
    InstanceLock moved = std::move(*first);
    EXPECT_FALSE(InstanceLock::acquire(home_a));
  }
  // Its holder gone, the lock is free again; the file stays and is reused.
  EXPECT_TRUE(InstanceLock::acquire(home_a));
}

TEST(InstanceLock, HeldByAnotherProcessUntilItDies) {
  TempDir dir;
  int report = -1;
  const pid_t pid = holder(dir.path(), report, [](int) {
    for (;;) ::pause();
  });
  ASSERT_GT(pid, 0);
  ASSERT_EQ(read_byte(report), 'y');

  auto refused = InstanceLock::acquire(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::refused);

  // Killed, as a crash would end it: no stale lock remains.
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(report);
  EXPECT_TRUE(InstanceLock::acquire(dir.path()));
}

TEST(InstanceLock, AProgramStartedByTheHolderDoesNotKeepIt) {
  // The window's web engine runs in helper processes that may outlive the
  // program for a moment; the lock must end with the program itself.
  TempDir dir;
  int report = -1;
  const pid_t pid = holder(dir.path(), report, [](int out) {
    pid_t helper = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "120";
    char* argv[] = {sleep_path, seconds, nullptr};
    if (::posix_spawn(&helper, sleep_path, nullptr, nullptr, argv, environ) != 0) ::_exit(3);
    if (::write(out, &helper, sizeof helper) != sizeof helper) ::_exit(4);
  });
  ASSERT_GT(pid, 0);
  ASSERT_EQ(read_byte(report), 'y');
  pid_t helper = 0;
  ASSERT_EQ(::read(report, &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(report);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(::kill(helper, 0), 0) << "the helper still runs";
  auto lock = InstanceLock::acquire(dir.path());
  ::kill(helper, SIGKILL);
  EXPECT_TRUE(lock) << lock.error().message;
}

TEST(InstanceLock, IdentityNamesTheFileNotItsSpelling) {
  TempDir dir;
  const fs::path home = dir.path() / "home" / ".vorlen-downloader";
  EXPECT_EQ(instance_lock_identity(home).error().kind, ErrorKind::not_found);
  ASSERT_TRUE(InstanceLock::acquire(home));
  fs::create_directory_symlink(dir.path() / "home", dir.path() / "link");
  ASSERT_TRUE(InstanceLock::acquire(dir.path() / "other"));

  const std::string id = instance_lock_identity(home).value();
  EXPECT_EQ(instance_lock_identity(dir.path() / "link" / ".vorlen-downloader").value(), id);
  EXPECT_EQ(instance_lock_identity(home / ".." / ".vorlen-downloader").value(), id);
  EXPECT_NE(instance_lock_identity(dir.path() / "other").value(), id);
}

TEST(InstanceLock, APlantedLinkIsNotFollowed) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  fs::create_symlink(dir.path() / "elsewhere", home / kInstanceLockName);
  auto lock = InstanceLock::acquire(home);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, ErrorKind::io);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace vorlen
