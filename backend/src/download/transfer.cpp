#include "download/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "download/beneath.h"
#include "download/paths.h"
#include "download/reply_head.h"
#include "net/http_client.h"
#include "records/part_file.h"

namespace vorlen::download {

namespace {

// Pieces are gathered up to this size before they go to disk: a few large
// writes in place of one small write per received piece.
constexpr std::size_t kWriteBuffer = 1 << 20;
// On a slow line the buffer is written out at least this often, so that a
// crash or a killed program costs seconds of data, not a whole buffer.
constexpr std::chrono::milliseconds kDrainEvery{1000};
// Progress is reported at most this often (and on the first piece).
constexpr std::chrono::milliseconds kProgressEvery{200};
// libcurl's default receive buffer.
constexpr std::size_t kSmallReceiveBuffer = 16 * 1024;

}  // namespace

// The part file: a name in the item's open folder, never reached through a link.
struct PartFile {
  int dir = -1;
  std::string name;
};

// The part file to append to: a regular file that no other name shares, so
// the bytes cannot reach a file elsewhere.
namespace {

tl::expected<UniqueFd, int> open_for_append(const PartFile& part) {
  auto fd = open_file_at(part.dir, part.name, O_WRONLY | O_APPEND);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return tl::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return tl::unexpected(EINVAL);
  if (st.st_nlink > 1) return tl::unexpected(EMLINK);
  return fd;
}

// A new, empty part file. Whatever holds the name goes first (a link as a
// link), so a truncation never reaches a file that shares it. `absent`:
// nothing held the name when it was last looked at, so the removal is only
// tried when the exclusive create finds something there after all.
tl::expected<UniqueFd, int> create_afresh(const PartFile& part, bool absent) {
  if (absent) {
    auto made = open_file_at(part.dir, part.name, O_WRONLY | O_CREAT | O_EXCL);
    if (made || made.error() != EEXIST) return made;
  }
  const int removed = unlink_at(part.dir, part.name);
  if (removed != 0 && removed != ENOENT) return tl::unexpected(removed);
  return open_file_at(part.dir, part.name, O_WRONLY | O_CREAT | O_EXCL);
}

// A part file as it was written: its length and which file it is.
struct WrittenFile {
  std::uint64_t length = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// Whether `name` in `dir` still holds the file `written` itself: not a link
// to it, not another file. errno when the name cannot be read.
[[nodiscard]] tl::expected<bool, int> still_holds(int dir, const std::string& name,
                                                  const WrittenFile& written) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tl::unexpected(errno);
  return S_ISREG(st.st_mode) && st.st_dev == written.device && st.st_ino == written.inode;
}

// Gives the unnamed file `fd` (made with O_TMPFILE) the name `name` in `dir`;
// never replaces anything that holds the name. False when it could not.
bool link_unnamed(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // Without the right to link a descriptor itself: through its name in /proc.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

// The part file, written through a buffer of kWriteBuffer bytes. A part
// file that nothing held before is made only once bytes must reach the disk
// (a full buffer, a drain, a close); a file that ends while still wholly in
// the buffer goes to its own name in one step (publish), so that a small
// file costs no part file and no rename.
class PartWriter {
 public:
  PartWriter() = default;
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter() { close_quietly(); }

  // Appends to an existing file, or creates it afresh; `expected` bytes
  // (0: unknown) are about to arrive. `absent`: nothing held the part
  // file's name when it was last looked at.
  [[nodiscard]] Result<void> open(const PartFile& part, bool append, std::uint64_t expected,
                                  bool absent) {
    part_ = part;
    // Sized once for the announced length (up to kWriteBuffer), so the bytes
    // are not copied again at each doubling; a small file never touches (and
    // page-faults in) a whole kWriteBuffer. An unknown length grows as it arrives.
    buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kWriteBuffer)));
    if (!append && absent) {
      deferred_ = true;
      return {};
    }
    auto opened = append ? open_for_append(part) : create_afresh(part, false);
    if (!opened) return open_failure(opened.error());
    fd_ = std::move(*opened);
    return {};
  }

  // The last failure was the making or opening of the part file.
  [[nodiscard]] bool open_failed() const { return open_failed_; }

  // Nothing has reached the disk yet: the whole file is in the buffer.
  [[nodiscard]] bool only_buffered() const { return deferred_; }
  [[nodiscard]] std::uint64_t buffered() const { return buffer_.size(); }

  // A file still wholly in the buffer goes to `name` in the part file's
  // folder in one step: written to an unnamed file there (O_TMPFILE), which
  // then takes the name, so the name never shows a partial file. Nothing
  // that holds the name is replaced. False when it did not go (the bytes
  // are on disk already, the name is taken, the file system cannot): the
  // caller then finishes the part file and renames it as ever.
  [[nodiscard]] bool publish(const std::string& name) {
    if (!deferred_ || !is_plain_name(name)) return false;
    const int made = ::openat(part_.dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (made < 0) return false;
    UniqueFd file(made);
    if (!write_to(file.get(), buffer_) || !link_unnamed(file.get(), part_.dir, name)) return false;
    if (file.close() != 0) {
      (void)unlink_at(part_.dir, name);
      return false;
    }
    deferred_ = false;
    buffer_.clear();
    return true;
  }

  // Takes a piece; writes when the buffer is full.
  [[nodiscard]] Result<void> add(std::string_view piece) {
    if (buffer_.size() + piece.size() > kWriteBuffer) {
      if (auto drained = drain(); !drained) return drained;
    }
    if (piece.size() >= kWriteBuffer) return write_all(piece);
    buffer_.append(piece);
    return {};
  }

  // Writes what is buffered.
  [[nodiscard]] Result<void> drain() {
    if (buffer_.empty()) return {};
    auto written = write_all(buffer_);
    buffer_.clear();
    return written;
  }

  // Drains and closes. `written` (when given) receives the file as it was
  // written, read from the open file before it is closed (a part file made
  // only now included); it stays empty when that cannot be read.
  [[nodiscard]] Result<void> finish(std::optional<WrittenFile>* written = nullptr) {
    auto done = make_deferred();
    if (done) done = drain();
    if (written != nullptr && done && fd_) {
      struct stat st {};
      if (::fstat(fd_.get(), &st) == 0)
        *written = WrittenFile{static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino};
    }
    if (const int close_error = fd_.close(); done && close_error != 0) done = io_error(close_error);
    return done;
  }

  // Keeps what it can (pause, cancel, a broken stream); failures ignored.
  // A part file not yet made is made, as one made at the head would stand.
  void close_quietly() {
    if (!fd_ && !deferred_) return;
    (void)finish();
  }

 private:
  static tl::unexpected<Error> io_error(int error) {
    return fail(ErrorKind::io, error_text(error));
  }

  tl::unexpected<Error> open_failure(int error) {
    open_failed_ = true;
    return io_error(error);
  }

  // Makes the part file whose making was put off.
  [[nodiscard]] Result<void> make_deferred() {
    if (!deferred_) return {};
    deferred_ = false;
    auto made = create_afresh(part_, true);
    if (!made) return open_failure(made.error());
    fd_ = std::move(*made);
    return {};
  }

  // Writes all of `bytes` to `fd`, through short writes and interruptions.
  static Result<void> write_to(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_error(errno);
      if (n == 0) return fail(ErrorKind::io, "write took no bytes");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  [[nodiscard]] Result<void> write_all(std::string_view bytes) {
    if (auto made = make_deferred(); !made) return made;
    return write_to(fd_.get(), bytes);
  }

  PartFile part_;
  UniqueFd fd_;
  bool deferred_ = false;  // the part file is to be made when bytes must reach the disk
  bool open_failed_ = false;
  std::string buffer_;
};

namespace {

// Whole milliseconds from `start` to `now`; 0 when `now` is not later.
std::uint64_t elapsed_ms(SteadyTime start, SteadyTime now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::uint64_t throttle_delay_ms(std::uint64_t limit_mbps, std::uint64_t elapsed_ms,
                                std::uint64_t run_bytes) {
  if (limit_mbps == 0) return 0;
  const double rate = static_cast<double>(limit_mbps) * 1024.0 * 1024.0 * 0.125;
  const double expected = static_cast<double>(elapsed_ms) / 1000.0 * rate;
  const auto actual = static_cast<double>(run_bytes);
  if (!(actual > expected) || !(expected > 0)) return 0;
  const double delay = std::trunc((actual - expected) / rate * 1000.0);
  if (!(delay >= 1)) return 0;
  return delay >= 5000 ? 5000 : static_cast<std::uint64_t>(delay);
}

FileAttempt::FileAttempt(int folder, std::string filename, FileCounters& counters,
                         const TransferHooks& hooks)
    : folder_(folder),
      filename_(std::move(filename)),
      part_(part_path_of(filename_).string()),
      counters_(counters),
      hooks_(hooks),
      writer_(std::make_unique<PartWriter>()) {
  // Resume offset: the part file's length, unless it already holds the
  // whole known size (then it is fetched again). A part file that is a
  // link, or that shares its data with another name, is never resumed: it
  // is removed (as a link) and written afresh.
  struct stat st {};
  if (::fstatat(folder_, part_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
      part_absent_ = unlink_at(folder_, part_) == 0;
      counters_.downloaded = 0;
    } else {
      offset_ = static_cast<std::uint64_t>(st.st_size);
      if (counters_.size > 0 && offset_ >= counters_.size) {
        part_absent_ = unlink_at(folder_, part_) == 0;
        offset_ = 0;
        counters_.downloaded = 0;
      } else {
        counters_.downloaded = offset_;
      }
    }
  } else {
    part_absent_ = errno == ENOENT;
    // Nothing to resume: the attempt starts at the first byte, whatever an
    // earlier one received that never reached a part file.
    counters_.downloaded = 0;
  }
}

std::string FileAttempt::write_failure(const char* what, const Error& error) const {
  return (writer_->open_failed() ? "Failed to open file: " : what) + error.message;
}

FileAttempt::~FileAttempt() = default;

net::Request FileAttempt::request(const std::string& link) {
  net::Request request = net::file_request(link);
  if (offset_ > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset_) + "-");
  // libcurl allocates the receive buffer for each transfer: no larger than
  // the rest of a file of known size needs (libcurl's default at least).
  if (counters_.size > offset_ && request.receive_buffer_bytes > kSmallReceiveBuffer) {
    request.receive_buffer_bytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        counters_.size - offset_, kSmallReceiveBuffer, request.receive_buffer_bytes));
  }
  next_ = Next::none;
  head_seen_ = false;
  limit_ = 0;
  run_start_ = {};
  last_progress_ = {};
  run_bytes_ = 0;
  last_drain_ = {};
  first_piece_ = true;
  resume_at_.reset();
  return request;
}

Halt FileAttempt::halt() const { return hooks_.halt ? hooks_.halt() : Halt::none; }

bool FileAttempt::on_head(const net::ResponseHead& head, SteadyTime now) {
  head_seen_ = true;
  const HeadDecision decision =
      judge_reply_head({head.status, head.header("Content-Range"), head.content_length},
                       {offset_, asked_again_, counters_.size});
  if (decision.action == HeadAction::ask_again) {
    next_ = Next::again;
    return false;
  }
  if (decision.action == HeadAction::fail) {
    next_ = Next::failed;
    result_.message = decision.message;
    return false;
  }
  if (decision.offset != offset_) {
    offset_ = decision.offset;
    counters_.downloaded = 0;
  }
  if (decision.new_size) {
    counters_.size = *decision.new_size;
    if (hooks_.size_learned) hooks_.size_learned(counters_.size);
  }
  limit_ = hooks_.bandwidth_limit ? hooks_.bandwidth_limit() : 0;
  const std::uint64_t expected = head.content_length.value_or(0);
  if (auto opened = writer_->open(PartFile{folder_, part_}, offset_ > 0, expected, part_absent_);
      !opened) {
    next_ = Next::failed;
    result_.message = "Failed to open file: " + opened.error().message;
    return false;
  }
  run_start_ = now;
  last_drain_ = now;
  return true;
}

bool FileAttempt::on_chunk(std::string_view piece, SteadyTime now) {
  const Halt halted = halt();
  if (halted == Halt::cancel) {
    next_ = Next::cancelled;
    return false;
  }
  if (halted == Halt::pause) {
    next_ = Next::paused;
    return false;
  }
  // A body that runs past the known size: what fits is kept, the rest
  // never reaches the disk and the attempt fails.
  Result<void> fits;
  const std::uint64_t at = offset_ + run_bytes_;
  if (const std::uint64_t fit = bytes_that_fit(counters_.size, at, piece.size());
      fit < piece.size()) {
    fits = fail(ErrorKind::too_large, length_mismatch(at + piece.size(), counters_.size));
    piece = piece.substr(0, fit);
  }
  if (auto added = writer_->add(piece); !added) {
    next_ = Next::failed;
    result_.message = write_failure("Write error: ", added.error());
    return false;
  }
  if (now - last_drain_ >= kDrainEvery) {
    if (auto drained = writer_->drain(); !drained) {
      next_ = Next::failed;
      result_.message = write_failure("Write error: ", drained.error());
      return false;
    }
    last_drain_ = now;
  }
  counters_.downloaded += piece.size();
  run_bytes_ += piece.size();
  if (hooks_.booked) hooks_.booked(piece.size());
  if (!fits) {
    next_ = Next::failed;
    result_.message = std::move(fits.error().message);
    return false;
  }

  if (first_piece_ || now - last_progress_ > kProgressEvery) {
    first_piece_ = false;
    const double seconds = static_cast<double>(elapsed_ms(run_start_, now)) / 1000.0;
    const double speed = seconds > 0 ? static_cast<double>(run_bytes_) / seconds : 0.0;
    if (hooks_.progress) hooks_.progress(speed);
    last_progress_ = now;
  }
  if (limit_ > 0) {
    const std::uint64_t delay = throttle_delay_ms(limit_, elapsed_ms(run_start_, now), run_bytes_);
    if (delay >= 1) resume_at_ = now + std::chrono::milliseconds(delay);
  }
  return true;
}

std::optional<TransferResult> FileAttempt::tick(SteadyTime now) {
  if (!head_seen_ || next_ != Next::none) return std::nullopt;
  if (now - last_drain_ < kDrainEvery) return std::nullopt;
  last_drain_ = now;
  if (auto drained = writer_->drain(); !drained) {
    writer_->close_quietly();
    TransferResult failed;
    failed.message = write_failure("Write error: ", drained.error());
    return failed;
  }
  return std::nullopt;
}

TransferResult FileAttempt::halted(Halt halt) {
  writer_->close_quietly();
  TransferResult result;
  result.outcome = halt == Halt::cancel ? TransferOutcome::cancelled : TransferOutcome::paused;
  return result;
}

std::optional<TransferResult> FileAttempt::conclude(const Result<net::StreamResult>& streamed) {
  if (next_ == Next::again) {
    const int removed = unlink_at(folder_, part_);
    part_absent_ = removed == 0 || removed == ENOENT;
    offset_ = 0;
    counters_.downloaded = 0;
    asked_again_ = true;
    return std::nullopt;
  }
  TransferResult result = result_;
  switch (next_) {
    case Next::failed:
      writer_->close_quietly();
      result.outcome = TransferOutcome::failed;
      return result;
    case Next::paused:
      return halted(Halt::pause);
    case Next::cancelled:
      return halted(Halt::cancel);
    default:
      break;
  }
  if (!streamed) {
    if (!head_seen_ && streamed.error().status == 0) {
      result.message = "Request failed: " + streamed.error().message;
      return result;
    }
    // The flags win over the piece's own failure.
    const Halt flags = halt();
    if (flags != Halt::none) return halted(flags);
    writer_->close_quietly();
    result.message = "Stream error: " + streamed.error().message;
    return result;
  }

  // A whole file that never left the buffer takes its name in one step.
  if (writer_->only_buffered() && (counters_.size == 0 || writer_->buffered() == counters_.size)) {
    const std::uint64_t length = writer_->buffered();
    if (writer_->publish(filename_)) {
      result.outcome = TransferOutcome::completed;
      result.length = length;
      return result;
    }
  }
  std::optional<WrittenFile> written;  // read from the open file: no second lookup by name
  if (auto finished = writer_->finish(&written); !finished) {
    result.message = write_failure("Flush error: ", finished.error());
    return result;
  }
  if (counters_.size > 0) {
    const std::uint64_t length = written ? written->length : 0;
    if (length != counters_.size) {
      result.message = length_mismatch(length, counters_.size);
      return result;
    }
  }
  // The rename moves whatever holds the part name: a link or another file
  // put there while the bytes arrived must not become the finished file
  // (nor be removed: it is not ours). A swap between this look and the
  // rename still gets through; no portable rename compares first. A file
  // whose identity could not be read is not taken for ours.
  tl::expected<bool, int> holds = false;
  if (written) holds = still_holds(folder_, part_, *written);
  if (holds && !*holds) {
    result.message = "Rename error: the part file was replaced while it downloaded";
    return result;
  }
  if (const int error = holds ? rename_at(folder_, part_, filename_) : holds.error()) {
    result.message = "Rename error: " + error_text(error);
    return result;
  }
  result.outcome = TransferOutcome::completed;
  result.length = written->length;
  return result;
}

}  // namespace vorlen::download
