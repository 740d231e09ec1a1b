/*
 * Reads and replaces whole files through POSIX calls and cleans up after interrupted or unreadable
 * ones. A replacement runs through an AtomicFile in a fixed order: create(), append(), flush(),
 * replace(), then sync_folder(), and write_file_atomically() is that sequence for content already
 * in memory. The object's temporary path records whether there is still a file to remove, so an
 * early return cleans up through fail() or the destructor. Temporary names carry the process id,
 * which remove_stale_temporaries() reads back to spare the files of running processes.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

namespace vorlen::files {
namespace {

// Takes the error number as a value, since later calls may overwrite errno. ENOENT gets its own
// kind so that read_saved_file() can tell a missing file from an unreadable one.
tl::unexpected<Error> io_error(const std::string& what, const std::filesystem::path& path,
                               int err) {
  return fail(err == ENOENT ? ErrorKind::not_found : ErrorKind::io,
              what + " " + path.string() + ": " + std::strerror(err));
}

constexpr std::string_view kTemporaryMark = ".tmp-";

// The writer's process id in a temporary name "<file>.tmp-<pid>-...", and
// the file's own name; nothing for a name of another form.
std::optional<std::pair<std::string_view, pid_t>> parse_temporary_name(std::string_view name) {
  // The last mark counts, so a file name that itself contains the mark still splits correctly. For
  // "state.json.tmp-4120-0-77" the mark is at 10, giving "state.json" and 4120.
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view rest = name.substr(mark + kTemporaryMark.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  // The digits must be followed by a dash; a name that ends right after the number is not one that
  // temporary_name() makes.
  if (ec != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-')
    return std::nullopt;
  return std::pair{name.substr(0, mark), pid};
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs to
// another user.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::filesystem::path temporary_name(const std::filesystem::path& path) {
  // The counter separates concurrent writes within this process, and the random part makes a clash
  // with leftovers of an earlier process with the same id unlikely.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random{std::random_device{}()};
  std::filesystem::path name = path;
  name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
          std::to_string(random() % 1000000);
  return name;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int err = errno;
    return io_error("cannot open", path, err);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error("cannot read", path, errno);
  // A device such as /dev/zero would never end.
  if (!S_ISREG(info.st_mode)) return fail(ErrorKind::io, "not a regular file: " + path.string());
  const auto too_large = [&] {
    return fail(ErrorKind::io,
                "larger than " + std::to_string(max_bytes) + " bytes: " + path.string());
  };
  // Refuses an oversized file before any memory is reserved for it.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot read", path, errno);
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return too_large();  // it grew while being read
  }
  return content;
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& path,
                                      std::filesystem::perms mode) {
  std::filesystem::path temp;
  UniqueFd made;
  // Only a name that is already taken is worth another try; any other error would meet the next
  // name too.
  for (int attempt = 0; attempt < 8 && !made; ++attempt) {
    temp = temporary_name(path);
    made = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           static_cast<mode_t>(mode & std::filesystem::perms::mask)));
    if (!made && errno != EEXIST) break;
  }
  if (!made) return io_error("cannot create", temp, errno);
  return AtomicFile(path, std::move(temp), std::move(made));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(std::move(other.fd_)) {
  // A moved-from path has no guaranteed content, so it is emptied here; otherwise the source's
  // destructor could delete the file that the new object now owns.
  other.temp_.clear();
}

AtomicFile::~AtomicFile() {
  (void)fd_.close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> AtomicFile::fail(const std::string& what, int err) {
  (void)fd_.close();
  ::unlink(temp_.c_str());
  // The message needs the temporary path, so that is cleared only afterwards.
  auto error = io_error(what, temp_, err);
  temp_.clear();
  return error;
}

Result<void> AtomicFile::append(std::string_view content) {
  if (!fd_) return fail("cannot write", EBADF);
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", errno);
    }
    // A write may take fewer bytes than asked: after 60 of 100, the next round starts at byte 60
    // with 40 left.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> AtomicFile::flush() {
  if (!fd_) return fail("cannot flush", EBADF);
  // The content must reach the disk before the rename, or a power cut could leave the final name
  // on an incomplete file.
  if (::fsync(fd_.get()) != 0) return fail("cannot flush", errno);
  // Some file systems report a delayed write error only on close, so its result counts as well.
  if (const int err = fd_.close(); err != 0) return fail("cannot close", err);
  return {};
}

Result<void> AtomicFile::replace() {
  // Refuses a file that has not been flushed and closed, or one already renamed or removed.
  if (fd_ || temp_.empty()) return fail("cannot replace", EBADF);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return io_error("cannot replace", path_, err);
  }
  temp_.clear();
  return {};
}

void AtomicFile::sync_folder() const {
  std::filesystem::path folder = path_.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder. Failures are
  // ignored because the new file is already in place.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   std::filesystem::perms mode) {
  auto file = AtomicFile::create(path, mode);
  if (!file) return tl::unexpected(file.error());
  if (auto r = file->append(content); !r) return r;
  if (auto r = file->flush(); !r) return r;
  if (auto r = file->replace(); !r) return r;
  file->sync_folder();
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view file_name) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const auto parsed = parse_temporary_name(name);
    if (!parsed) continue;
    if (!file_name.empty() && parsed->first != file_name) continue;
    // This process may have a write under way in another thread. An id reused by an unrelated
    // process also counts as alive, so that leftover stays until a later call.
    if (parsed->second == ::getpid() || process_alive(parsed->second)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

std::filesystem::path bad_file_path(const std::filesystem::path& path) {
  std::filesystem::path bad = path;
  bad += ".bad";
  return bad;
}

void move_to_bad_file(const std::filesystem::path& path) {
  const std::filesystem::path bad = bad_file_path(path);
  if (::rename(path.c_str(), bad.c_str()) != 0)
    log_failure("unreadable saved file left in place",
                io_error("cannot move " + path.string() + " to", bad, errno).value());
}

std::optional<std::string> read_saved_file(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (content) return std::move(*content);
  if (content.error().kind != ErrorKind::not_found) move_to_bad_file(path);
  return std::nullopt;
}

}  // namespace vorlen::files
