#include "support/item_run.h"

#include <future>
#include <memory>
#include <utility>

#include "download/engine.h"
#include "download/item_run.h"
#include "download/paths.h"

namespace vorlen::testing {

void run_in_job(const CommandContext& ctx, DownloadItem item, download::JobGeneration generation) {
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> waited = finished->get_future();
  download::start_item_run(ctx, std::move(item), generation, [finished] { finished->set_value(); });
  waited.wait();
}

void run_item(CommandHarness& h, DownloadItem item) {
  AppState& state = h.state();
  download::JobGeneration generation = 0;
  std::uint64_t ticket = 0;
  {
    auto d = state.downloads.lock();
    download::Books& books = download::books_of(state, d);
    item.wait.until.reset();
    d->active.push_back(item.id);
    generation = books.generation;
    ticket = books.next_ticket++;
    books.running.emplace(ticket,
                          download::RunningItem{item, download::item_target(item), generation});
  }
  run_in_job(h.context(), std::move(item), generation);
  auto d = state.downloads.lock();
  download::books_of(state, d).running.erase(ticket);
}

}  // namespace vorlen::testing
