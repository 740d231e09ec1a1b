#pragma once
// Starting a job: a studio's catalog becomes queue items, files already on
// disk are remembered as completed, and the scheduler starts.

#include <cstdint>
#include <optional>
#include <string>

#include "base/command_result.h"
#include "records/download_options.h"
#include "state/command_context.h"

namespace vorlen::download {

inline constexpr std::uint32_t kDefaultMaxRetries = 3;

// Replies {"batchId", "count", "skipped"}: the batch id, how many items were
// appended to the queue and how many planned files were already on disk. A
// file already queued or being downloaded counts in neither; a planned file
// that would land outside the download folder is refused and counts in
// neither. Nothing changes when it fails.
[[nodiscard]] CommandResult start_download(const CommandContext& ctx, std::uint64_t studio_id,
                                           const std::string& download_path,
                                           const std::optional<DownloadOptions>& options);

}  // namespace vorlen::download
