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
#include <system_error>
#include <thread>

#include "download/beneath.h"
#include "download/reply_head.h"
#include "net/http_client.h"

namespace vorlen::download {
namespace fs = std::filesystem;

namespace {

// Pieces are gathered up to this size before they go to disk: a few large
// writes in place of one small write per received piece.
constexpr std::size_t kWriteBuffer = 1 << 20;
// On a slow line the buffer is written out at least this often, so that a
// crash or a killed program costs seconds of data, not a whole buffer.
constexpr std::uint64_t kDrainEveryMs = 1000;

class SteadyClock final : public TransferClock {
 public:
  std::uint64_t now_ms() override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  void sleep_ms(std::uint64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

std::string system_text(int error) { return std::generic_category().message(error); }

// The part file: a name in the item's open folder, never reached through a link.
struct PartFile {
  int dir = -1;
  std::string name;
};

// The part file to append to: a regular file that no other name shares, so
// the bytes cannot reach a file elsewhere.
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
// link), so a truncation never reaches a file that shares it.
tl::expected<UniqueFd, int> create_afresh(const PartFile& part) {
  const int removed = unlink_at(part.dir, part.name);
  if (removed != 0 && removed != ENOENT) return tl::unexpected(removed);
  return open_file_at(part.dir, part.name, O_WRONLY | O_CREAT | O_EXCL);
}

// The part file, written through a buffer of kWriteBuffer bytes.
class PartWriter {
 public:
  PartWriter() = default;
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter() { close_quietly(); }

  // Appends to an existing file, or creates it afresh; `expected` bytes
  // (0: unknown) are about to arrive. An error text on failure.
  [[nodiscard]] std::optional<std::string> open(const PartFile& part, bool append,
                                                std::uint64_t expected) {
    auto opened = append ? open_for_append(part) : create_afresh(part);
    if (!opened) return system_text(opened.error());
    fd_ = opened->release();
    // Sized once for the announced length (up to kWriteBuffer), so the bytes
    // are not copied again at each doubling; a small file never touches (and
    // page-faults in) a whole kWriteBuffer. An unknown length grows as it arrives.
    buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kWriteBuffer)));
    return std::nullopt;
  }

  // Takes a piece; writes when the buffer is full.
  [[nodiscard]] std::optional<std::string> add(std::string_view piece) {
    if (buffer_.size() + piece.size() > kWriteBuffer) {
      if (auto error = drain()) return error;
    }
    if (piece.size() >= kWriteBuffer) return write_all(piece);
    buffer_.append(piece);
    return std::nullopt;
  }

  // Writes what is buffered.
  [[nodiscard]] std::optional<std::string> drain() {
    if (buffer_.empty()) return std::nullopt;
    auto error = write_all(buffer_);
    buffer_.clear();
    return error;
  }

  // Drains and closes; an error text when either fails. `length` (when
  // given) receives the file's length, read from the open file before it is
  // closed; it stays empty when that cannot be read.
  [[nodiscard]] std::optional<std::string> finish(std::optional<std::uint64_t>* length = nullptr) {
    auto error = drain();
    if (length != nullptr && !error && fd_ >= 0) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0) *length = static_cast<std::uint64_t>(st.st_size);
    }
    if (fd_ >= 0) {
      const int rc = ::close(fd_);
      const int close_error = errno;
      fd_ = -1;
      if (!error && rc != 0) error = system_text(close_error);
    }
    return error;
  }

  // Keeps what it can (pause, cancel, a broken stream); failures ignored.
  void close_quietly() {
    if (fd_ < 0) return;
    (void)finish();
  }

 private:
  std::optional<std::string> write_all(std::string_view bytes) const {
    std::optional<std::string> error;
    auto write = [&]() {
      while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = system_text(errno);
          return false;
        }
        if (n == 0) {
          error = "write took no bytes";
          return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    write();
    return error;
  }

  int fd_ = -1;
  std::string buffer_;
};

std::uint64_t elapsed_since(std::uint64_t start, std::uint64_t now) {
  return now > start ? now - start : 0;
}

}  // namespace

TransferClock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

fs::path part_path_of(const fs::path& target) {
  fs::path part = target;
  part += ".part";
  return part;
}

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

TransferResult run_transfer(const net::Session& http, const std::string& link,
                            const fs::path& target, FileCounters& counters,
                            const TransferHooks& hooks, TransferClock& clock) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    TransferResult result;
    result.message = "Failed to open file: " + system_text(errno);
    return result;
  }
  const UniqueFd owned(fd);
  return run_transfer(http, link, owned.get(), target.filename().string(), counters, hooks, clock);
}

TransferResult run_transfer(const net::Session& http, const std::string& link, int folder,
                            const std::string& filename, FileCounters& counters,
                            const TransferHooks& hooks, TransferClock& clock) {
  const PartFile part{folder, part_path_of(filename).string()};

  // Resume offset: the part file's length, unless it already holds the
  // whole known size (then it is fetched again). A part file that is a
  // link, or that shares its data with another name, is never resumed: it
  // is removed (as a link) and written afresh.
  std::uint64_t offset = 0;
  {
    struct stat st {};
    if (::fstatat(part.dir, part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        (void)unlink_at(part.dir, part.name);
        counters.downloaded = 0;
      } else {
        offset = static_cast<std::uint64_t>(st.st_size);
        if (counters.size > 0 && offset >= counters.size) {
          (void)unlink_at(part.dir, part.name);
          offset = 0;
          counters.downloaded = 0;
        } else {
          counters.downloaded = offset;
        }
      }
    }
  }

  TransferResult result;
  PartWriter writer;
  bool asked_again = false;  // the one request without a range after a refused resume

  for (;;) {
    net::Request request = net::file_request(link);
    if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

    enum class Next { none, again, failed, paused, cancelled };
    Next next = Next::none;
    bool head_seen = false;
    std::uint64_t limit = 0;
    std::uint64_t run_start = 0;
    std::uint64_t last_progress = 0;
    std::uint64_t run_bytes = 0;
    std::uint64_t last_drain = 0;
    bool first_piece = true;

    auto on_head = [&](const net::ResponseHead& head) {
      head_seen = true;
      const HeadDecision decision =
          judge_reply_head({head.status, head.header("Content-Range"), head.content_length},
                           {offset, asked_again, counters.size});
      if (decision.action == HeadAction::ask_again) {
        next = Next::again;
        return false;
      }
      if (decision.action == HeadAction::fail) {
        next = Next::failed;
        result.message = decision.message;
        return false;
      }
      if (decision.offset != offset) {
        offset = decision.offset;
        counters.downloaded = 0;
      }
      if (decision.new_size) {
        counters.size = *decision.new_size;
        if (hooks.size_learned) hooks.size_learned(counters.size);
      }
      limit = hooks.bandwidth_limit ? hooks.bandwidth_limit() : 0;
      const std::uint64_t expected = head.content_length.value_or(0);
      if (auto error = writer.open(part, offset > 0, expected)) {
        next = Next::failed;
        result.message = "Failed to open file: " + *error;
        return false;
      }
      run_start = clock.now_ms();
      last_drain = run_start;
      return true;
    };

    auto on_chunk = [&](std::string_view piece) {
      const Halt halt = hooks.halt ? hooks.halt() : Halt::none;
      if (halt == Halt::cancel) {
        next = Next::cancelled;
        return false;
      }
      if (halt == Halt::pause) {
        next = Next::paused;
        return false;
      }
      // A body that runs past the known size: what fits is kept, the rest
      // never reaches the disk and the attempt fails.
      std::optional<std::string> too_long;
      const std::uint64_t at = offset + run_bytes;
      if (const std::uint64_t fit = bytes_that_fit(counters.size, at, piece.size());
          fit < piece.size()) {
        too_long = length_mismatch(at + piece.size(), counters.size);
        piece = piece.substr(0, fit);
      }
      if (auto error = writer.add(piece)) {
        next = Next::failed;
        result.message = "Write error: " + *error;
        return false;
      }
      const std::uint64_t now = clock.now_ms();
      if (elapsed_since(last_drain, now) >= kDrainEveryMs) {
        if (auto error = writer.drain()) {
          next = Next::failed;
          result.message = "Write error: " + *error;
          return false;
        }
        last_drain = now;
      }
      counters.downloaded += piece.size();
      run_bytes += piece.size();
      if (hooks.booked) hooks.booked(piece.size());
      if (too_long) {
        next = Next::failed;
        result.message = *too_long;
        return false;
      }

      if (first_piece || now - last_progress > 200) {
        first_piece = false;
        const double seconds = static_cast<double>(elapsed_since(run_start, now)) / 1000.0;
        const double speed = seconds > 0 ? static_cast<double>(run_bytes) / seconds : 0.0;
        if (hooks.progress) hooks.progress(speed);
        last_progress = now;
      }
      if (limit > 0) {
        const std::uint64_t delay =
            throttle_delay_ms(limit, elapsed_since(run_start, clock.now_ms()), run_bytes);
        if (delay >= 1) clock.sleep_ms(delay);
      }
      return true;
    };

    // Pause and cancel reach the transfer also while the server is silent.
    request.stop_requested = [&] {
      const Halt halt = hooks.halt ? hooks.halt() : Halt::none;
      if (halt == Halt::cancel) next = Next::cancelled;
      if (halt == Halt::pause) next = Next::paused;
      return halt != Halt::none;
    };

    auto streamed = net::stream(http, request, on_head, on_chunk);

    if (next == Next::again) {
      (void)unlink_at(part.dir, part.name);
      offset = 0;
      counters.downloaded = 0;
      asked_again = true;
      continue;
    }
    switch (next) {
      case Next::failed:
        writer.close_quietly();
        result.outcome = TransferOutcome::failed;
        return result;
      case Next::paused:
        writer.close_quietly();
        result.outcome = TransferOutcome::paused;
        return result;
      case Next::cancelled:
        writer.close_quietly();
        result.outcome = TransferOutcome::cancelled;
        return result;
      default:
        break;
    }
    if (!streamed) {
      if (!head_seen && streamed.error().status == 0) {
        result.message = "Request failed: " + streamed.error().message;
        return result;
      }
      // The flags win over the piece's own failure.
      const Halt halt = hooks.halt ? hooks.halt() : Halt::none;
      writer.close_quietly();
      if (halt == Halt::cancel) {
        result.outcome = TransferOutcome::cancelled;
      } else if (halt == Halt::pause) {
        result.outcome = TransferOutcome::paused;
      } else {
        result.message = "Stream error: " + streamed.error().message;
      }
      return result;
    }
    break;
  }

  std::optional<std::uint64_t> on_disk;  // read from the open file: no second lookup by name
  if (auto error = writer.finish(&on_disk)) {
    result.message = "Flush error: " + *error;
    return result;
  }
  if (counters.size > 0) {
    const std::uint64_t length = on_disk.value_or(0);
    if (length != counters.size) {
      result.message = length_mismatch(length, counters.size);
      return result;
    }
  }
  if (const int error = rename_at(part.dir, part.name, filename)) {
    result.message = "Rename error: " + system_text(error);
    return result;
  }
  result.outcome = TransferOutcome::completed;
  result.length = on_disk.value_or(counters.size);
  return result;
}

}  // namespace vorlen::download
