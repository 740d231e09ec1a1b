#pragma once
// The page's commands about the download folder: store it, check what it
// holds, pick it in a dialog, and clear the state with the downloaded files.

#include <string>

#include "base/command_result.h"
#include "base/responder.h"
#include "state/command_context.h"

namespace vorlen::download {

// Stores the folder exactly as sent and saves; replies true.
[[nodiscard]] CommandResult set_download_path(const CommandContext& ctx,
                                              const std::string& download_path);

// {"exists","file_count","studio_folder_exists","total_bytes"} for the
// folder (tilde expanded) and its studio folder. Takes no lock.
[[nodiscard]] CommandResult check_download_path(const CommandContext& ctx,
                                                const std::string& download_path,
                                                const std::string& studio_url);

// Opens the folder picker; answers the chosen path, or null when the user
// closed it without a choice, from the dialog's callback. "Dialog cancelled"
// when the dialog ends without calling back.
void select_folder(const CommandContext& ctx, Responder respond);

// Resets the download state, deletes its state file, and deletes what the
// job downloaded below the download folder: remembered files, the part
// files of its items (also of those a cancel dropped), and the folders this
// leaves empty. It deletes once the ended job's runs have let go of their
// files (a few seconds at most), so none appears after the reply.
// Replies true.
[[nodiscard]] CommandResult clear_files(const CommandContext& ctx);

}  // namespace vorlen::download
