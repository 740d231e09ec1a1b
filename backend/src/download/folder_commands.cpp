#include "download/folder_commands.h"

#include <memory>
#include <vector>

#include "download/download_task.h"
#include "download/engine.h"
#include "download/folders.h"
#include "download/paths.h"
#include "download/state_store.h"
#include "download/transfer.h"
#include "state/home_folder.h"

namespace vorlen {
namespace {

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
  return reply_ordered(
      download::check_folder(expand_tilde(download_path, home_folder_of(ctx)), studio_url));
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
  download::Engine& engine = download::engine_of(*ctx.state);
  {
    auto d = ctx.state->downloads.lock();
    folder = d->download_path;
    files.assign(d->completed_paths.begin(), d->completed_paths.end());
    auto add_part = [&](const DownloadItem& item) {
      files.push_back(download::part_path_of(item_target(item)).string());
    };
    for (const auto& item : d->queue) add_part(item);
    for (const auto& item : d->failed) add_part(item);
    for (const auto& [ticket, task] : engine.books(d).running) add_part(task.item);
  }
  reset_state_and_file(ctx);
  if (folder) {
    const std::string base = expand_tilde(*folder, home_folder_of(ctx));
    if (!base.empty()) (void)download::delete_downloaded_files(base, files);
  }
  return reply_json(true);
}

}  // namespace vorlen
