// The lock that keeps a second program off a home folder that one already runs on.

#include "base/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Whatever sits at the lock's name, a second start while the first runs must
// not run: a link is replaced by a lock file of our own (what it pointed at
// untouched), anything else keeps every start out.
TEST(InstanceLock, OnlyARegularFileAtTheNameIsTakenAsTheLock) {
  const auto describe = [](const Result<InstanceLock>& lock) -> std::string {
    if (lock) return "taken";
    switch (lock.error().kind) {
      case ErrorKind::refused:
        return "refused";
      case ErrorKind::parse:
        return "parse";
      case ErrorKind::io:
        return "io (runs unlocked): " + lock.error().message;
      default:
        return lock.error().message;
    }
  };
  struct Case {
    const char* name;
    void (*plant)(const fs::path& lock, const fs::path& outside);
    bool mended;  // the first start ends up holding a real lock
  };
  const Case cases[] = {
      {"a link to a file outside",
       [](const fs::path& lock, const fs::path& outside) {
         std::FILE* f = std::fopen(outside.c_str(), "w");
         std::fputs("not ours", f);
         std::fclose(f);
         fs::permissions(outside, fs::perms::owner_read | fs::perms::group_read);
         fs::create_symlink(outside, lock);
       },
       true},
      {"a dangling link",
       [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); },
       true},
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
       false},
      {"a fifo",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path lock_path = home / kInstanceLockName;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(home);
    c.plant(lock_path, outside);
    const bool outside_existed = fs::exists(outside);

    auto first = InstanceLock::acquire(home);
    auto second = InstanceLock::acquire(home);
    if (c.mended) {
      EXPECT_EQ(describe(first), "taken");
      EXPECT_EQ(describe(second), "refused") << "the first holds it";
      EXPECT_EQ(fs::symlink_status(lock_path).type(), fs::file_type::regular);
    } else {
      EXPECT_EQ(describe(first), "parse");
      EXPECT_EQ(describe(second), "parse");
      if (!first) {
        EXPECT_EQ(first.error().message,
                  lock_path.string() + " is not a regular file; remove it and start again");
      }
      EXPECT_NE(fs::symlink_status(lock_path).type(), fs::file_type::regular) << "left alone";
    }

    // What the link pointed at is as it was: not made, not written, not chmodded.
    EXPECT_EQ(fs::exists(outside), outside_existed);
    if (outside_existed) {
      std::FILE* f = std::fopen(outside.c_str(), "r");
      char text[16] = {};
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(std::fread(text, 1, sizeof text, f), 8u);
      std::fclose(f);
      EXPECT_STREQ(text, "not ours");
      EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::group_read);
    }
  }
}

// Starts that meet the same link at once: each mends the name or finds the
// file another made, and exactly one of them holds the lock.
TEST(InstanceLock, StartsRacingOverALinkLeaveOneHolder) {
  constexpr int kStarts = 8;
  for (int run = 0; run < 20; ++run) {
    TempDir dir;
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / kInstanceLockName);
    int gate[2];
    int report[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(report), 0);
    pid_t pids[kStarts];
    for (pid_t& pid : pids) {
      pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char go = 0;
        if (::read(gate[0], &go, 1) != 0) ::_exit(2);  // all start when the gate closes
        auto lock = InstanceLock::acquire(dir.path());
        const char got = lock ? 'y' : lock.error().kind == ErrorKind::refused ? 'n' : '?';
        if (::write(report[1], &got, 1) != 1) ::_exit(2);
        ::pause();  // holds until killed
        ::_exit(0);
      }
      ASSERT_GT(pid, 0);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    ::close(report[1]);
    std::string got;
    for (int i = 0; i < kStarts; ++i) got += read_byte(report[0]);
    ::close(report[0]);
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, std::string(kStarts - 1, 'n') + "y") << "run " << run;
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  }
}

// A home that cannot be written runs the program without the lock (io),
// rather than keep it from starting at all.
TEST(InstanceLock, AHomeThatCannotBeWrittenRunsWithoutTheLock) {
  struct Case {
    const char* name;
    const char* folder;  // the state folder, under a home the user cannot write
    bool link;           // a link in place of the lock file
  };
  const Case cases[] = {
      {"the state folder cannot be made", "missing", false},
      {"the lock file cannot be made", "", false},
      {"a link in its place cannot be removed", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    if (c.link) fs::create_symlink(dir.path() / "elsewhere", home / kInstanceLockName);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    // Root writes anywhere: the attempt is made as another user.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
      auto lock = InstanceLock::acquire(home / c.folder);
      ::_exit(!lock && lock.error().kind == ErrorKind::io ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fs::permissions(home, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace vorlen
