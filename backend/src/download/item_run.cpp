#include "download/item_run.h"

#include "catalog/download_url.h"
#include "download/beneath.h"
#include "download/engine.h"
#include "download/paths.h"
#include "download/queue.h"
#include "download/queue_status.h"
#include "download/state_store.h"
#include "download/transfer.h"
#include "net/service_request.h"
#include "records/record_io.h"
#include "records/status_records.h"
#include "state/home_folder.h"

namespace vorlen::download {

namespace {

constexpr std::chrono::milliseconds kRetryStep{2000};

void emit(const CommandContext& ctx, const char* event, const nlohmann::json& payload) {
  if (!ctx.app.shell) return;
  try {
    ctx.app.shell->emit(event, records::dump_compact(payload));
  } catch (...) {
    // A page that cannot be told changes nothing of the download.
  }
}

// The folder the item was planned under; an item saved before items kept
// theirs falls back on the folder setting of the moment.
std::string planned_download_folder(const CommandContext& ctx, const DownloadItem& item) {
  if (item.download_folder) return *item.download_folder;
  std::optional<std::string> setting = ctx.state->downloads.lock()->download_path;
  return setting ? expand_tilde(*setting, home_folder_of(ctx)) : std::string();
}

// What an exchange gave; a handler's exception as the request's failure.
Result<net::StreamResult> outcome_of(net::Exchange& exchange, CURLcode result) {
  try {
    return exchange.finish(result);
  } catch (const std::exception& e) {
    return fail(ErrorKind::transport, e.what());
  }
}

// A failed run: back to the head of the queue with status "retrying", a
// scheduler pass at once for the items behind it and a restart after
// retries x 2 s, or, with its retries spent, "failed" with the message and
// "download-error". True when it failed for good in the live job: the caller
// then saves the state and starts the scheduler.
bool handle_download_failure(const CommandContext& ctx, DownloadItem item,
                             const std::string& message, JobGeneration generation) {
  item.retries += 1;
  if (item.retries < item.max_retries) {
    item.status = ItemStatus::retrying;
    const auto delay = kRetryStep * item.retries;
    // The delay is the least wait: another item ending starts no pass that
    // takes this one early. The scheduler reads the same clock.
    const auto until = engine_of(*ctx.state).now() + delay;
    item.wait.until = until;
    std::string id = item.id;
    if (requeue_front(*ctx.state, std::move(item), generation)) {
      restart_retry_after_delay(ctx, std::move(id), until, delay);
      start_scheduler(ctx);  // the slot it leaves is free for the items behind it now
    }
    return false;
  }
  item.status = ItemStatus::failed;
  item.error = message;
  DownloadErrorPayload payload{DownloadRef{item.filename, item.id}, message};
  if (!book_failed(*ctx.state, std::move(item), generation)) return false;
  emit(ctx, "download-error", payload_value(payload));
  return true;
}

// One item's run on the engine: folder, link lookup, file, booking.
class ItemRun final : public Run {
 public:
  ItemRun(CommandContext ctx, DownloadItem item, JobGeneration generation,
          std::function<void()> ended)
      : ctx_(std::move(ctx)),
        item_(std::move(item)),
        generation_(generation),
        ended_(std::move(ended)),
        counters_{item_.size, item_.downloaded} {}
  ~ItemRun() override {
    // Dropped unfinished (the engine stopped): whoever waits hears of it.
    if (phase_ != Phase::ended && ended_) ended_();
  }
  ItemRun(const ItemRun&) = delete;
  ItemRun& operator=(const ItemRun&) = delete;

  void begin(Engine& engine) override;
  void done(Engine& engine, net::Exchange& exchange, CURLcode result) override;
  void tick(Engine& engine, bool look, std::chrono::milliseconds& wait) override;
  [[nodiscard]] bool ended() const override { return phase_ == Phase::ended; }

 private:
  // Where the run stands: making its folder, asking the service for the
  // file's link (`lookup_` reads the reply), fetching the file (`attempt_`
  // drives it), or ended (its outcome booked). `exchange_` is the request
  // under way in either middle phase.
  enum class Phase { starting, looking_up, fetching, ended };

  void set_hooks();
  void look_up(Engine& engine);
  void looked_up(Engine& engine, Result<std::string> link);
  void fetch(Engine& engine);
  void next_exchange(Engine& engine);
  void drop_exchange(Engine& engine);
  void book(TransferResult result);
  void failed(const std::string& message);
  // The item keeps what its file taught the run (the size, the bytes on
  // disk), however the run ends.
  void keep_counters();
  void end();

  CommandContext ctx_;
  DownloadItem item_;
  JobGeneration generation_;
  std::function<void()> ended_;
  Phase phase_ = Phase::starting;

  UniqueFd folder_;
  std::string link_;
  // The item's counters from the start: a run that ends before its file
  // (while its link is looked up) hands them back unchanged.
  FileCounters counters_;
  TransferHooks hooks_;
  std::unique_ptr<FileAttempt> attempt_;
  std::unique_ptr<net::ServiceReply> lookup_;
  std::unique_ptr<net::Exchange> exchange_;
  bool held_ = false;  // receiving held for the bandwidth limit
};

void ItemRun::begin(Engine& engine) {
  item_.status = ItemStatus::downloading;
  // The target and its part file must lie below the download folder the
  // item was planned under before anything is created, written, moved or
  // deleted; the folder setting may have changed since, and only new jobs
  // follow it.
  // The target is its folder and one plain name: it lies below wherever its
  // folder does.
  const std::string download_folder = planned_download_folder(ctx_, item_);
  if (download_folder.empty() || !is_plain_name(item_.filename) ||
      !lies_below(download_folder, item_.path)) {
    return failed("Failed to create directory: " + item_.path +
                  " does not lie below the download folder");
  }
  auto folder = make_item_folder(download_folder, item_.path);
  if (!folder) return failed("Failed to create directory: " + folder.error());
  folder_ = std::move(*folder);

  if (item_.key) return look_up(engine);
  if (item_.url) {
    link_ = *item_.url;
    return fetch(engine);
  }
  failed("No URL or key available");
}

void ItemRun::look_up(Engine& engine) {
  std::optional<std::string> session = ctx_.state->auth.lock()->session_id;
  std::optional<std::uint64_t> studio = ctx_.state->downloads.lock()->studio_id;
  if (!session) return failed("Not authenticated for URL fetch");
  phase_ = Phase::looking_up;
  lookup_ = std::make_unique<net::ServiceReply>(download_url_texts());
  exchange_ = std::make_unique<net::Exchange>(*ctx_.app.http, lookup_->head_handler(),
                                              lookup_->chunk_handler());
  auto started = engine.attach(*this, *exchange_,
                               download_url_request(*ctx_.app.http, *session, *item_.key, studio));
  if (!started) {
    exchange_.reset();
    looked_up(engine, read_download_url(lookup_->finish(fail(std::move(started.error())))));
  }
}

void ItemRun::looked_up(Engine& engine, Result<std::string> link) {
  lookup_.reset();
  if (!link) return failed("URL fetch failed: " + link.error().message);
  link_ = std::move(*link);
  fetch(engine);
}

void ItemRun::set_hooks() {
  AppState& state = *ctx_.state;
  const JobGeneration generation = generation_;
  hooks_.halt = [&state, generation] { return halt_of(state, generation); };
  hooks_.bandwidth_limit = [&state] { return state.downloads.lock()->bandwidth_limit; };
  Engine& engine = engine_of(state);
  hooks_.size_learned = [&state, &engine, generation](std::uint64_t size) {
    auto d = state.downloads.lock();
    if (is_current_job(engine.books(d), generation)) d->total_bytes += size;
  };
  hooks_.booked = [&state, &engine, generation](std::uint64_t n) {
    auto d = state.downloads.lock();
    if (is_current_job(engine.books(d), generation)) d->bytes_downloaded += n;
  };
  hooks_.progress = [this](double speed) {
    DownloadProgressPayload payload;
    const QueueShare share = queue_share(*ctx_.state->downloads.lock());
    std::uint64_t overall = share.completed_bytes + counters_.downloaded;
    if (share.total_bytes > 0 && overall > share.total_bytes) overall = share.total_bytes;
    payload.overall = OverallProgress{overall, share.percentage, share.total_bytes};
    payload.download =
        DownloadProgress{counters_.downloaded, item_.filename, item_.id, counters_.size};
    payload.speed = speed;
    emit(ctx_, "download-progress", payload_value(payload));
  };
}

void ItemRun::fetch(Engine& engine) {
  phase_ = Phase::fetching;
  set_hooks();
  attempt_ = std::make_unique<FileAttempt>(folder_.get(), item_.filename, counters_, hooks_);
  next_exchange(engine);
}

void ItemRun::next_exchange(Engine& engine) {
  for (;;) {
    net::Request request = attempt_->request(link_);
    FileAttempt& attempt = *attempt_;
    exchange_ = std::make_unique<net::Exchange>(
        *ctx_.app.http,
        [&engine, &attempt](const net::ResponseHead& head) {
          return attempt.on_head(head, engine.now());
        },
        [this, &engine, &attempt](std::string_view piece) {
          const bool go_on = attempt.on_chunk(piece, engine.now());
          // Ahead of the bandwidth limit: receiving stops before libcurl
          // reads on, not only at the engine's next look.
          if (go_on && attempt.resume_at() && !held_) {
            held_ = true;
            exchange_->hold();
          }
          return go_on;
        });
    held_ = false;
    auto started = engine.attach(*this, *exchange_, request);
    if (started) return;
    exchange_.reset();
    if (auto result = attempt_->conclude(fail(std::move(started.error()))))
      return book(std::move(*result));
  }
}

void ItemRun::drop_exchange(Engine& engine) {
  if (!exchange_) return;
  engine.detach(*exchange_);
  exchange_.reset();
  held_ = false;
}

void ItemRun::done(Engine& engine, net::Exchange& exchange, CURLcode result) {
  if (&exchange != exchange_.get()) return;
  auto streamed = outcome_of(exchange, result);
  exchange_.reset();
  held_ = false;
  if (phase_ == Phase::looking_up)
    return looked_up(engine, read_download_url(lookup_->finish(std::move(streamed))));
  if (phase_ != Phase::fetching) return;
  if (auto concluded = attempt_->conclude(streamed)) return book(std::move(*concluded));
  next_exchange(engine);  // a refused resume: once more from the start
}

void ItemRun::tick(Engine& engine, bool look, std::chrono::milliseconds& wait) {
  if (phase_ == Phase::ended) return;
  if (!exchange_) {
    // Only an exception in one of its steps leaves a run without a request
    // under way: it fails, rather than hold its place in `active` for good.
    attempt_.reset();
    return failed("Request failed: the download stopped unexpectedly");
  }
  if (look) {
    // Pause and cancel end the exchange at once, whether or not the server
    // sends anything.
    const Halt halt = halt_of(*ctx_.state, generation_);
    if (halt != Halt::none) {
      drop_exchange(engine);
      if (phase_ == Phase::fetching) return book(attempt_->halted(halt));
      TransferResult result;
      result.outcome = halt == Halt::cancel ? TransferOutcome::cancelled : TransferOutcome::paused;
      return book(std::move(result));
    }
  }
  if (auto expired = exchange_->check(wait)) {
    drop_exchange(engine);
    if (phase_ == Phase::looking_up)
      return looked_up(engine, read_download_url(lookup_->finish(fail(*expired))));
    if (auto concluded = attempt_->conclude(fail(*expired))) return book(std::move(*concluded));
    return next_exchange(engine);
  }
  if (phase_ != Phase::fetching) return;
  const SteadyTime now = engine.now();
  if (const std::optional<SteadyTime> resume_at = attempt_->resume_at()) {
    if (now >= *resume_at) {
      attempt_->resumed();
      if (held_) {
        held_ = false;
        exchange_->release();
      }
    } else {
      if (!held_) {
        held_ = true;
        exchange_->hold();
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*resume_at - now));
    }
  }
  if (auto failed_write = attempt_->tick(now)) {
    drop_exchange(engine);
    book(std::move(*failed_write));
  }
}

void ItemRun::keep_counters() {
  item_.size = counters_.size;
  item_.downloaded = counters_.downloaded;
}

void ItemRun::book(TransferResult result) {
  keep_counters();
  attempt_.reset();
  AppState& state = *ctx_.state;
  switch (result.outcome) {
    case TransferOutcome::completed: {
      item_.status = ItemStatus::completed;
      if (book_completed(state, item_, generation_, result.length)) {
        emit(ctx_, "download-complete",
             payload_value(DownloadCompletePayload{item_.filename, item_.id}));
        request_save(ctx_);
        start_scheduler(ctx_);
      }
      return end();
    }
    case TransferOutcome::paused:
      item_.status = ItemStatus::paused;
      (void)requeue_front(state, std::move(item_), generation_);
      return end();
    case TransferOutcome::cancelled:
      release_active(state, item_.id, generation_);
      return end();
    case TransferOutcome::failed:
      return failed(result.message);
  }
}

void ItemRun::failed(const std::string& message) {
  exchange_.reset();
  attempt_.reset();
  keep_counters();
  if (!handle_download_failure(ctx_, std::move(item_), message, generation_)) return end();
  // The state file is written off the network thread; whoever waits for the
  // item hears of its end once it is.
  phase_ = Phase::ended;
  CommandContext ctx = ctx_;
  std::function<void()> ended = std::move(ended_);
  auto save = [ctx, ended] {
    save_state(ctx);
    start_scheduler(ctx);
    if (ended) ended();
  };
  try {
    ctx.app.runtime->spawn(save);
  } catch (...) {
    save();
  }
}

void ItemRun::end() {
  phase_ = Phase::ended;
  if (ended_) std::exchange(ended_, nullptr)();
}

}  // namespace

void start_item_run(const CommandContext& ctx, DownloadItem item, JobGeneration generation,
                    std::function<void()> ended) {
  engine_of(*ctx.state)
      .start(std::make_unique<ItemRun>(ctx, std::move(item), generation, std::move(ended)));
}

}  // namespace vorlen::download
