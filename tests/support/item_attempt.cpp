/*
 * Runs one download item and blocks the calling thread until it is done; attempt_item() first
 * marks it active in the live job.
 */
#include "support/item_attempt.h"

#include <future>
#include <memory>
#include <utility>

#include "download/engine.h"
#include "download/item_run.h"

namespace vorlen::testing {

void download_one(const CommandContext& ctx, DownloadItem item,
                  download::JobGeneration generation) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> waited = finished->get_future();
  download::start_item_run(ctx, std::move(item), generation, [finished] { finished->set_value(); });
  waited.wait();
}

void attempt_item(CommandHarness& h, DownloadItem item) {
  download::JobGeneration generation = 0;
  {
    // The id is added and the generation read under one lock, so both belong to the same job.
    auto d = h.state().downloads.lock();
    d->active.push_back(item.id);
    generation = download::books_of(h.state(), d).generation;
  }
  download_one(h.context(), std::move(item), generation);
}

}  // namespace vorlen::testing
