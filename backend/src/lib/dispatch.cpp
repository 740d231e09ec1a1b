/*
 * Looks a command up by name in a fixed table and runs its handler as a task on the app's runtime.
 * The caller learns at once whether a task was started; the result travels separately, through the
 * responder. An exception that leaves the handler is caught inside the task and becomes an
 * internal error for the page.
 */
#include "lib/dispatch.h"

#include <memory>
#include <vector>

#include "auth/auth_commands.h"
#include "catalog/catalog_service.h"
#include "download/folder_commands.h"
#include "download/queue_commands.h"
#include "download/start_download.h"
#include "lib/command_table.h"
#include "update/update_check.h"

namespace vorlen {
namespace {

// The 22 commands: name, page argument keys in reading order, handler.
const std::vector<CommandEntry>& command_table() {
  // Built once, on the first call, and never changed, so pointers to its rows stay valid in
  // running tasks. The number of keys must match the handler's parameters or the row does not
  // compile, but two keys of the same type in the wrong order would go unnoticed. The unary plus
  // turns a lambda into a function pointer, from which the row can deduce the parameters.
  static const std::vector<CommandEntry> table{
      command("auth_login", {"email", "password"}, auth_login),
      command("auth_logout", auth_logout),
      command("auth_get_state", auth_get_state),
      command("set_admin_unlocked", {"unlocked", "adminKey"}, set_admin_unlocked),
      command("get_studios", {"search"}, get_studios),
      command("get_download_catalog", get_download_catalog),
      command("start_download", {"studioId", "downloadPath", "options"}, download::start_download),
      command("get_queue_status", download::get_queue_status),
      command("pause_all", download::pause_all),
      command("resume_all", download::resume_all),
      command("cancel_all", download::cancel_all),
      command("retry_failed", download::retry_failed),
      command("set_concurrent_downloads", {"count"}, download::set_concurrent_downloads),
      command("set_bandwidth_limit", {"limitMbps"}, download::set_bandwidth_limit),
      command("reset_state", download::reset_state),
      command("switch_studio", {"studioId"}, download::switch_studio),
      command("clear_files", download::clear_files),
      command("check_download_path", {"downloadPath", "studioUrl"}, download::check_download_path),
      command("select_folder", download::select_folder),
      command("set_download_path", {"downloadPath"}, download::set_download_path),
      // The update commands take nothing from the page.
      command(
          "check_for_update", +[](const CommandContext& c) { return check_for_update(c.app); }),
      command(
          "open_update_download",
          +[](const CommandContext& c) { return open_update_download(c.app); }),
  };
  return table;
}

// Returns a pointer into the static table, or null for an unknown name.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;  // exact and case-sensitive
  return nullptr;
}

}  // namespace

std::string command_not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool dispatch_command(const CommandContext& ctx, CommandCall call) {
  const CommandEntry* command = find_command(call.name);
  // Both checks come before the answer function is taken, so a false return leaves the call to the
  // shell.
  if (command == nullptr || !ctx.app.runtime) return false;
  Responder respond(command->name, std::move(call.respond));
  // The task owns its arguments, because this function may return before the handler reads them.
  // The row is captured as a bare pointer, which the static table allows.
  ctx.app.runtime->spawn([ctx, command, respond, args = std::move(call.args)] {
    const std::string name(command->name);
    try {
      // The handler receives its own copy of the responder, so the catch blocks still have one to
      // answer with.
      command->run(ctx, args, respond);
    } catch (const std::exception& e) {
      respond.answer(fail(ErrorKind::internal, "Internal error in " + name + ": " + e.what()));
    } catch (...) {
      respond.answer(fail(ErrorKind::internal, "Internal error in " + name));
    }
  });
  return true;
}

}  // namespace vorlen
