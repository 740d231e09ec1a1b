#pragma once
// A state save's picture of one moment: the saved fields of the live
// download state, copied under the download lock, held as their saved texts
// until they are written, then written to a temporary file and renamed over
// the state file (download/state_store.h schedules the saves).
//
// A long queue is copied in steps from its tail, each step in a hold of
// its own, so that no hold spans the whole queue; the head, the items that
// runs hold and everything else come in a last hold. A step stays valid
// while no more items have left the queue since its copy than stood ahead
// of it (DownloadQueue counts them) and nothing joined the tail; one that is
// not is copied again in the last hold. Every picture is numbered, and one
// older than what the file last received, or than its deletion, is never
// renamed into place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/books.h"
#include "records/download_records.h"
#include "state/app_state.h"
#include "state/command_context.h"

namespace vorlen::download {

// The saved texts of consecutive items, in order.
class ItemTexts {
 public:
  void reserve(std::size_t items, std::size_t bytes) {
    ends_.reserve(items);
    text_.reserve(bytes);
  }
  [[nodiscard]] std::size_t bytes() const { return text_.size(); }
  void add(const DownloadItem& item) {
    append_saved_item(text_, item);
    ends_.push_back(text_.size());
  }
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] std::string_view at(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// A piece of the queue's tail, copied in a hold of its own.
struct TailStep {
  ItemTexts items;
  std::uint64_t taken_then = 0;  // the queue's taken() at the copy
  std::size_t ahead = 0;         // items ahead of it in the queue then
};

// The saved fields of one moment, held only until they are written. The
// queue is kept as its items' texts, the completed paths one after another.
struct Snapshot {
  std::uint64_t seq = 0;
  DownloadState rest;          // every saved field but the queue and the paths
  ItemTexts head;              // running items, then the queue up to the tail
  std::vector<TailStep> tail;  // from the end of the queue towards its head
  std::string paths;
  std::vector<std::size_t> path_ends;
  bool idle = false;  // nothing queued or active: the job has ended
};

// A picture of one moment, in one hold (the caller holds the download lock).
[[nodiscard]] Snapshot snapshot_whole(DownloadManagerState& d, Books& books);

// A picture of one moment, the queue's tail copied in steps (see above).
[[nodiscard]] Snapshot snapshot_in_steps(const CommandContext& ctx);

// Writes the picture to a temporary file and renames it over the state file
// of its studio, unless a newer picture or a deletion reached that file
// meanwhile, or (`upto`) every save request it serves came before a reset.
// A failure leaves the last good file; standard error says why.
void write_snapshot(const CommandContext& ctx, Snapshot snapshot,
                    std::optional<std::uint64_t> upto);

#ifdef VORLEN_TEST_BUILD
// Test builds only: `fn` runs after each hold of the download lock in which
// a save copies the state (`last` for the hold that ends the copy); empty:
// nothing.
void on_save_step(AppState& state, std::function<void(bool last)> fn);
#endif

}  // namespace vorlen::download
