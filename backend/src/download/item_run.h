#pragma once
// An item's run on the engine: makes the item's folder, finds its link,
// fetches the file (download/transfer.h) and hands the item back to the
// engine as completed, paused, cancelled, retried or failed
// (download/booking.h). A run of a job that is no longer live books
// nothing. It is a Run of the engine's network thread
// (download/engine.h): the link lookup and the file's requests are
// exchanges of the engine's multi handle, and a pause or cancel ends them
// at once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "download/beneath.h"
#include "download/booking.h"
#include "download/transfer.h"

namespace vorlen::download {

// Starts the run of one item that the scheduler took on the engine;
// `ended` runs once it has booked its outcome (and written the state file
// when it failed for good).
void start_item_run(const CommandContext& ctx, DownloadItem item, JobGeneration generation,
                    std::function<void()> ended);

// A failed run: back to the head of the queue with status "retrying",
// a scheduler pass at once for the items behind it and a restart after
// retries x 2 s, or, with its retries spent, "failed" with the message and
// "download-error". True when it failed for
// good in the live job: the caller then saves the state and starts the
// scheduler.
[[nodiscard]] bool handle_download_failure(const CommandContext& ctx, DownloadItem item,
                                           const std::string& message, JobGeneration generation);

// Opens `folder` (strictly below `download_folder`) with its parents made,
// walking down from the download folder without following any link
// (download/beneath.h). Where a regular file stands in the way, it is renamed
// to a free "<name>.__moved" name; only files below `download_folder` are
// ever renamed. The system's error text otherwise ("Too many levels of
// symbolic links" for a link on the way).
[[nodiscard]] tl::expected<UniqueFd, std::string> make_item_folder(
    const std::filesystem::path& download_folder, const std::filesystem::path& folder);

}  // namespace vorlen::download
