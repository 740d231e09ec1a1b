#include "lib/dispatch.h"

#include <array>
#include <atomic>
#include <memory>

#include "auth/auth_commands.h"
#include "catalog/catalog_service.h"
#include "lib/command_args.h"
#include "update/update_check.h"

namespace vorlen {
namespace {

using Handler = CommandResult (*)(const CommandContext&, const CommandArgs&);

// Answer of a command whose subsystem this build does not have yet.
CommandResult unavailable(std::string_view command) {
  return reply_error(std::string(command) + " is not available in this build");
}

struct Command {
  std::string_view name;
  Handler run;  // decodes the arguments in order, then runs the handler
};

// The 22 commands. Each entry reads its page arguments in the order listed
// by the command; the first that fails answers the call.
constexpr std::array<Command, 22> kCommands{{
    {"auth_login",
     [](const CommandContext& c, const CommandArgs& a) {
       auto email = a.string("email");
       auto password = a.string("password");
       return auth_login(c, email, password);
     }},
    {"auth_logout", [](const CommandContext& c, const CommandArgs&) { return auth_logout(c); }},
    {"auth_get_state",
     [](const CommandContext& c, const CommandArgs&) { return auth_get_state(c); }},
    {"set_admin_unlocked",
     [](const CommandContext& c, const CommandArgs& a) {
       auto unlocked = a.boolean("unlocked");
       auto admin_key = a.optional_string("adminKey");
       return set_admin_unlocked(c, unlocked, admin_key);
     }},
    {"get_studios", [](const CommandContext& c,
                       const CommandArgs& a) { return get_studios(c, a.string("search")); }},
    {"get_download_catalog",
     [](const CommandContext& c, const CommandArgs&) { return get_download_catalog(c); }},
    {"start_download",
     [](const CommandContext&, const CommandArgs& a) {
       [[maybe_unused]] auto studio_id = a.u64("studioId");
       [[maybe_unused]] auto download_path = a.string("downloadPath");
       [[maybe_unused]] auto options = a.optional_download_options("options");
       return unavailable("start_download");
     }},
    {"get_queue_status",
     [](const CommandContext&, const CommandArgs&) { return unavailable("get_queue_status"); }},
    {"pause_all",
     [](const CommandContext&, const CommandArgs&) { return unavailable("pause_all"); }},
    {"resume_all",
     [](const CommandContext&, const CommandArgs&) { return unavailable("resume_all"); }},
    {"cancel_all",
     [](const CommandContext&, const CommandArgs&) { return unavailable("cancel_all"); }},
    {"retry_failed",
     [](const CommandContext&, const CommandArgs&) { return unavailable("retry_failed"); }},
    {"set_concurrent_downloads",
     [](const CommandContext&, const CommandArgs& a) {
       [[maybe_unused]] auto count = a.u64("count");
       return unavailable("set_concurrent_downloads");
     }},
    {"set_bandwidth_limit",
     [](const CommandContext&, const CommandArgs& a) {
       [[maybe_unused]] auto limit = a.u64("limitMbps");
       return unavailable("set_bandwidth_limit");
     }},
    {"reset_state",
     [](const CommandContext&, const CommandArgs&) { return unavailable("reset_state"); }},
    {"switch_studio",
     [](const CommandContext&, const CommandArgs& a) {
       [[maybe_unused]] auto studio_id = a.u64("studioId");
       return unavailable("switch_studio");
     }},
    {"clear_files",
     [](const CommandContext&, const CommandArgs&) { return unavailable("clear_files"); }},
    {"check_download_path",
     [](const CommandContext&, const CommandArgs& a) {
       [[maybe_unused]] auto download_path = a.string("downloadPath");
       [[maybe_unused]] auto studio_url = a.string("studioUrl");
       return unavailable("check_download_path");
     }},
    {"select_folder",
     [](const CommandContext&, const CommandArgs&) { return unavailable("select_folder"); }},
    {"set_download_path",
     [](const CommandContext&, const CommandArgs& a) {
       [[maybe_unused]] auto download_path = a.string("downloadPath");
       return unavailable("set_download_path");
     }},
    // The update commands take nothing from the page.
    {"check_for_update",
     [](const CommandContext& c, const CommandArgs&) { return check_for_update(c.app); }},
    {"open_update_download",
     [](const CommandContext& c, const CommandArgs&) { return open_update_download(c.app); }},
}};

const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;  // exact and case-sensitive
  return nullptr;
}

// Guarantees a single answer, whatever the handler does.
class OnceResponder {
 public:
  explicit OnceResponder(Responder r) : respond_(std::move(r)) {}
  void operator()(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    if (respond_) respond_(ok, std::move(text));
  }

 private:
  Responder respond_;
  std::atomic<bool> answered_{false};
};

}  // namespace

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

std::string command_not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool dispatch_command(const CommandContext& ctx, CommandCall call) {
  const Command* command = find_command(call.name);
  if (command == nullptr || !ctx.app.runtime) return false;
  auto respond = std::make_shared<OnceResponder>(std::move(call.respond));
  ctx.app.runtime->spawn(
      [ctx, command, respond, name = std::move(call.name), args = std::move(call.args)]() mutable {
        try {
          CommandArgs decoder(name, args);
          CommandResult result = command->run(ctx, decoder);
          if (result)
            (*respond)(true, std::move(*result));
          else
            (*respond)(false, std::move(result.error()));
        } catch (const ArgumentError& e) {
          (*respond)(false, e.message);
        } catch (const std::exception& e) {
          (*respond)(false, std::string("Internal error in ") + name + ": " + e.what());
        } catch (...) {
          (*respond)(false, std::string("Internal error in ") + name);
        }
      });
  return true;
}

}  // namespace vorlen
