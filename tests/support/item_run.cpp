/*
 * Claims an item, runs it while the calling thread waits, and then forgets the claim by its
 * ticket.
 */
#include "support/item_run.h"

#include <future>
#include <memory>
#include <utility>

#include "download/engine.h"
#include "download/item_run.h"
#include "download/queue.h"

namespace vorlen::testing {

void run_in_job(const CommandContext& ctx, DownloadItem item, download::JobGeneration generation) {
  // Shared with the callback, so the promise outlives set_value() even if the waiting thread
  // returns first.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> waited = finished->get_future();
  download::start_item_run(ctx, std::move(item), generation, [finished] { finished->set_value(); });
  waited.wait();
}

void run_item(CommandHarness& h, DownloadItem item) {
  AppState& state = h.state();
  download::Claim claim;
  {
    auto d = state.downloads.lock();
    claim = download::claim_item(state, d, std::move(item));
  }
  // Only the item is moved out; the ticket is still needed afterwards.
  run_in_job(h.context(), std::move(claim.item), claim.generation);
  download::forget_running(state, claim.ticket);
}

}  // namespace vorlen::testing
