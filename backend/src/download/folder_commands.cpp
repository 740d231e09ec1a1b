#include "download/folder_commands.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "download/engine.h"
#include "download/folders.h"
#include "download/paths.h"
#include "download/state_store.h"
#include "records/part_file.h"
#include "state/home_folder.h"

namespace vorlen::download {
namespace {

// How long deleting the downloaded files waits for the ended job's runs to end.
constexpr std::chrono::seconds kClearFilesWait{5};

// Answers "Dialog cancelled" when the last copy goes without an answer.
class DialogAnswer {
 public:
  explicit DialogAnswer(Responder respond) : respond_(std::move(respond)) {}
  DialogAnswer(const DialogAnswer&) = delete;
  DialogAnswer& operator=(const DialogAnswer&) = delete;
  ~DialogAnswer() { respond_.answer(reply_error("Dialog cancelled")); }
  void answer(CommandResult result) const { respond_.answer(std::move(result)); }

 private:
  Responder respond_;
};

}  // namespace

CommandResult set_download_path(const CommandContext& ctx, const std::string& download_path) {
  ctx.state->downloads.lock()->download_path = download_path;
  save_state(ctx);
  return reply_json(true);
}

CommandResult check_download_path(const CommandContext& ctx, const std::string& download_path,
                                  const std::string& studio_url) {
  return reply_ordered(check_folder(expand_tilde(download_path, home_folder_of(ctx)), studio_url));
}

void select_folder(const CommandContext& ctx, Responder respond) {
  auto pending = std::make_shared<DialogAnswer>(std::move(respond));
  if (!ctx.app.shell) return;  // the last copy answers "Dialog cancelled"
  ctx.app.shell->pick_folder("Select Download Location",
                             [pending](std::optional<std::string> folder) {
                               pending->answer(folder ? reply_json(*folder) : reply_json(nullptr));
                             });
}

CommandResult clear_files(const CommandContext& ctx) {
  std::optional<std::string> folder;
  std::vector<std::string> files;
  {
    auto d = ctx.state->downloads.lock();
    Books& books = books_of(*ctx.state, d);
    folder = d->download_path;
    files.assign(d->completed_paths.begin(), d->completed_paths.end());
    files.insert(files.end(), books.dropped_files.begin(), books.dropped_files.end());
    auto add_part = [&](const std::string& target) {
      files.push_back(part_path_of(target).string());
    };
    for (const auto& item : d->queue) add_part(item_target(item));
    for (const auto& item : d->failed) add_part(item_target(item));
    for (const auto& [ticket, running] : books.running) {
      add_part(running.target);
      // A download of the live job may still finish before it sees the reset.
      if (running.generation == books.generation) files.push_back(running.target);
    }
  }
  const JobGeneration ended_before = reset_state_and_file(ctx);
  // Deleted only once every run of the ended job has written out and
  // closed its part file, so that none appears again after the reply.
  if (!await_runs_before(*ctx.state, ended_before, kClearFilesWait))
    std::fprintf(stderr, "clearing files: some downloads had not ended; their files may stay\n");
  if (folder) {
    const std::string base = expand_tilde(*folder, home_folder_of(ctx));
    if (!base.empty()) (void)delete_downloaded_files(base, files);
  }
  return reply_json(true);
}

}  // namespace vorlen::download
