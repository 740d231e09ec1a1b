#include "download/studio_switch.h"

#include <filesystem>
#include <optional>

#include "download/engine.h"
#include "download/queue.h"
#include "download/snapshot.h"
#include "download/state_file.h"
#include "download/state_store.h"
#include "state/home_folder.h"

namespace vorlen::download {
namespace fs = std::filesystem;

void switch_to_studio(const CommandContext& ctx, std::uint64_t studio_id) {
  // The studio's file is read and parsed first, while the state being left
  // stays live whole: a save, a status or a kill meanwhile sees that state,
  // never one half switched. The switch itself is one hold of the lock.
  const std::optional<fs::path> home = home_folder_of(ctx);
  std::optional<DownloadState> saved = read_state_file(home, state_file_path(home, studio_id));
  std::optional<Snapshot> leaving;
  {
    auto d = ctx.state->downloads.lock();
    if (d->studio_id == studio_id) return;  // another switch got there first
    Books& books = books_of(*ctx.state, d);
    if (d->studio_id) leaving = snapshot_whole(*d, books);
    reset_download_state(*ctx.state, d);
    if (saved) restore_download_state(*d, std::move(*saved));
    // The studio of the file's name stays live whatever id the file holds,
    // so later saves go back to that file.
    d->studio_id = studio_id;
  }
  if (leaving) write_alone(ctx, std::move(*leaving));
  prune_completed_paths(ctx);
}

}  // namespace vorlen::download
