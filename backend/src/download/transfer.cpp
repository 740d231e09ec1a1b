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

class SystemClock final : public TransferClock {
 public:
  std::uint64_t now_ms() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  void sleep_ms(std::uint64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

std::string system_text(int error) { return std::generic_category().message(error); }

// The part file, written through a buffer of kWriteBuffer bytes.
class PartWriter {
 public:
  PartWriter() = default;
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter() { close_quietly(); }

  // Appends to an existing file, or creates/truncates it; `expected` bytes
  // (0: unknown) are about to arrive. An error text on failure.
  [[nodiscard]] std::optional<std::string> open(const fs::path& path, bool append,
                                                std::uint64_t expected) {
    const int flags =
        append ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) return system_text(errno);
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

// "bytes A-B/T": A, or nothing when the header does not have that form.
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  constexpr std::string_view unit = "bytes ";
  if (text.substr(0, unit.size()) != unit) return std::nullopt;
  text.remove_prefix(unit.size());
  std::uint64_t start = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (start > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    start = start * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits >= text.size() || text[digits] != '-') return std::nullopt;
  return start;
}

std::uint64_t elapsed_since(std::uint64_t start, std::uint64_t now) {
  return now > start ? now - start : 0;
}

}  // namespace

TransferClock& system_clock() {
  static SystemClock clock;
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
  const fs::path part = part_path_of(target);

  // Resume offset: the part file's length, unless it already holds the
  // whole known size (then it is fetched again).
  std::uint64_t offset = 0;
  {
    std::error_code ec;
    const std::uintmax_t length = fs::file_size(part, ec);
    if (!ec) {
      offset = length;
      if (counters.size > 0 && offset >= counters.size) {
        fs::remove(part, ec);
        offset = 0;
        counters.downloaded = 0;
      } else {
        counters.downloaded = offset;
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
      const bool resumed = offset > 0;
      if (head.status == 416 && resumed && !asked_again) {
        next = Next::again;
        return false;
      }
      if (head.status == 206) {
        // Appending is right only when the reply starts where the file ends.
        const auto start = content_range_start(head.header("Content-Range"));
        if (!start || *start != offset) {
          if (resumed && !asked_again) {
            next = Next::again;
            return false;
          }
          next = Next::failed;
          result.message = "HTTP error: " + net::status_text(head.status) +
                           " (the reply does not start at byte " + std::to_string(offset) + ")";
          return false;
        }
      } else if (head.status == 200 && resumed) {
        offset = 0;
        counters.downloaded = 0;
      }
      if (!net::is_success(head.status)) {
        next = Next::failed;
        result.message = "HTTP error: " + net::status_text(head.status);
        return false;
      }
      if (counters.size == 0 && head.content_length) {
        counters.size = *head.content_length + offset;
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

    auto streamed = net::stream(http, request, on_head, on_chunk);

    if (next == Next::again) {
      std::error_code ec;
      fs::remove(part, ec);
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
      result.message = "Incomplete: got " + std::to_string(length) + " of " +
                       std::to_string(counters.size) + " bytes";
      return result;
    }
  }
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) {
    result.message = "Rename error: " + ec.message();
    return result;
  }
  result.outcome = TransferOutcome::completed;
  result.length = on_disk.value_or(counters.size);
  return result;
}

}  // namespace vorlen::download
