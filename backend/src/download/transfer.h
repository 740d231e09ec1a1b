#pragma once
// One resumable file: fetches a link into "<target>.part", resuming an
// existing part file with a range request, and renames it into place.
// A new part file is made only once bytes must reach the disk; a file that
// arrives whole before that (a small one) goes to its name in one step, as
// an unnamed file that then takes the name, never replacing anything there.
// Either way the name shows the whole file or nothing.
//
// What it guarantees about the bytes on disk:
// - A reply is appended only when it starts exactly at the part file's end:
//   a 206 whose Content-Range starts elsewhere (or a 206 to a request
//   without a range) is never appended; the file is fetched again from 0.
// - A 200 to a resumed request truncates and writes from byte 0.
// - A 416 to a resumed request deletes the part file and asks once more
//   without a range.
// - No content encoding is asked for, so the bytes written are the bytes
//   served; the length is checked against the known size before the rename.
// - The part file is reached relative to its folder's descriptor and never
//   through a link (download/beneath.h); one that is a link or shares its
//   data with another name is replaced, never appended to.
// - The part file is renamed into place only while its name still holds
//   the file written: a link or another file put there meanwhile fails the
//   attempt and is left as it is.
// - An item without a size learns it from the reply (the Content-Range
//   total, else offset + Content-Length), and no body takes the file past
//   its known size (reply_head.h holds these rules).
// - Pause and cancel are read before each piece and, while the server is
//   silent, at least every 100 ms (the engine: at once, as it is woken);
//   the piece in hand is then not written, and what was written stays for
//   the next attempt.
//
// The transfer knows nothing of the queue: the caller's hooks read the flags
// and the limit, book bytes and send progress. Nor does it read a clock: the
// driver hands it the time of each step on the engine's clock
// (Engine::now), by which the throttle, the progress spacing and the
// write-outs decide.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/clock.h"
#include "net/http_client.h"

namespace vorlen::download {

enum class Halt { none, pause, cancel };

struct TransferHooks {
  // Read before each piece of the body is written.
  std::function<Halt()> halt{};
  // Megabits per second for this attempt, read once after the reply's head.
  std::function<std::uint64_t()> bandwidth_limit{};
  // The size became known: the item's new size.
  std::function<void(std::uint64_t)> size_learned{};
  // n more bytes were taken into the part file.
  std::function<void(std::uint64_t)> booked{};
  // Progress is due: the attempt's average rate in bytes per second.
  std::function<void(double speed)> progress{};
};

// The item's size and bytes so far; both updated as the transfer learns them.
struct FileCounters {
  std::uint64_t size = 0;  // 0: unknown
  std::uint64_t downloaded = 0;
};

enum class TransferOutcome { completed, paused, cancelled, failed };

struct TransferResult {
  TransferOutcome outcome = TransferOutcome::failed;
  std::string message;       // for failed: the text handed to the retry logic
  std::uint64_t length = 0;  // for completed: the file's length on disk
};

class PartWriter;

// One attempt as the engine drives it on its network thread
// (download/engine.h): the request of each exchange (a refused resume asks
// once more, without a range), the handlers of its head and body, and its
// outcome. `now` is the time of the step.
//
// The file `filename` (one plain name) lies in the open folder `folder`. The
// part file is found, opened, removed and renamed relative to that folder
// and never through a link; a part file that is a link or has a second name
// is not resumed but written afresh.
class FileAttempt {
 public:
  // Finds the resume offset. `counters` and `hooks` outlive it.
  FileAttempt(int folder, std::string filename, FileCounters& counters, const TransferHooks& hooks);
  ~FileAttempt();
  FileAttempt(const FileAttempt&) = delete;
  FileAttempt& operator=(const FileAttempt&) = delete;

  // The request of the next exchange.
  [[nodiscard]] net::Request request(const std::string& link);
  [[nodiscard]] bool on_head(const net::ResponseHead& head, SteadyTime now);
  [[nodiscard]] bool on_chunk(std::string_view piece, SteadyTime now);
  // The exchange ended by itself: nothing when it is to be asked again,
  // else the attempt's outcome.
  [[nodiscard]] std::optional<TransferResult> conclude(const Result<net::StreamResult>& streamed);
  // The driver ended the exchange for a pause or a cancel: what was written stays.
  [[nodiscard]] TransferResult halted(Halt halt);
  // Writes the buffer out once it has waited a second (a slow line); the
  // failure of that write ends the attempt.
  [[nodiscard]] std::optional<TransferResult> tick(SteadyTime now);
  // Ahead of the bandwidth limit: the time before which nothing more is to
  // be received (the driver holds the receiving side until then); nothing
  // when receiving may go on.
  [[nodiscard]] std::optional<SteadyTime> resume_at() const { return resume_at_; }
  void resumed() { resume_at_.reset(); }

 private:
  // The flags as the hooks read them.
  [[nodiscard]] Halt halt() const;
  enum class Next { none, again, failed, paused, cancelled };

  // The text of a failed write: `what` and the error, or the opening's own
  // words when the part file could not be made.
  [[nodiscard]] std::string write_failure(const char* what, const Error& error) const;

  int folder_;
  std::string filename_;
  std::string part_;
  FileCounters& counters_;
  const TransferHooks& hooks_;
  std::unique_ptr<PartWriter> writer_;
  std::uint64_t offset_ = 0;
  bool asked_again_ = false;  // the one request without a range after a refused resume
  bool part_absent_ = false;  // nothing held the part file's name when last looked at
  TransferResult result_;

  // Of the exchange under way; times on the driver's clock.
  Next next_ = Next::none;
  bool head_seen_ = false;
  std::uint64_t limit_ = 0;
  SteadyTime run_start_{};
  SteadyTime last_progress_{};
  std::uint64_t run_bytes_ = 0;
  SteadyTime last_drain_{};
  bool first_piece_ = true;
  std::optional<SteadyTime> resume_at_;  // nothing: receiving may go on
};

// Milliseconds to hold after `run_bytes` bytes `elapsed_ms` after the start
// of an attempt limited to `limit_mbps`: 0 when not ahead, at most 5000.
// Our own throttle rather than libcurl's receive limit
// (CURLOPT_MAX_RECV_SPEED_LARGE): measured over the body of a ten-second
// file at 8, 80 and 400 Mbps (bench/run), libcurl's ran 6 to 19 % over the
// limit, most where the server was slow to answer, while this one holds the
// attempt's average within 0.1 %.
[[nodiscard]] std::uint64_t throttle_delay_ms(std::uint64_t limit_mbps, std::uint64_t elapsed_ms,
                                              std::uint64_t run_bytes);

}  // namespace vorlen::download
