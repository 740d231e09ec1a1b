// The built-in operations the shell offers to the page. Each runs only after
// the permission check of the page bridge allowed it.

#include <string_view>

#include "platform/gtk/dialogs.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/url_opener.h"

namespace vorlen::platform::gtk {
namespace {

using nlohmann::json;
using Reply = std::shared_ptr<ScriptReply>;

// The result points into `args`, so it is valid only while that json lives. Args that are not an
// object, a missing key and a value of another type all give nullptr, so a caller needs one check
// for all three.
const std::string* string_arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A value that is present but not a string is treated like a missing one: the fallback is used and
// no error is answered.
std::string string_or(const json& args, const char* key, std::string fallback) {
  if (const std::string* value = string_arg(args, key)) return *value;
  return fallback;
}

// Only a JSON true or false counts; 1 or "true" gives the fallback.
bool bool_or(const json& args, const char* key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A whole number from 1 to `most`, or nothing.
std::optional<int> size_arg(const json& args, const char* key, int most) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  // A number written as 800.0 is a float in JSON and is refused here, even though its value is
  // whole.
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  auto value = it->get<long long>();
  // The range is checked on the wide type, before the cast to int can cut anything off. An
  // unsigned number too large for long long turns negative in the read above and fails the lower
  // bound.
  if (value < 1 || value > most) return std::nullopt;
  return static_cast<int>(value);
}

void answer_invalid(const Reply& reply, std::string_view operation, std::string_view what) {
  reply->answer(false, "invalid args for " + std::string(operation) + ": " + std::string(what));
}

// A missing or unknown kind shows as a plain information message instead of failing the call.
MessageKind message_kind(const json& args) {
  std::string kind = string_or(args, "kind", "info");
  if (kind == "warning") return MessageKind::warning;
  if (kind == "error") return MessageKind::error;
  return MessageKind::info;
}

}  // namespace

// Tries the operation names one after another; each branch answers `reply` itself or hands it to a
// dialog callback that answers later, then returns. A new branch has to do the same, or the page's
// promise stays pending.
void GtkShell::run_operation(const BridgeRequest& request, const Reply& reply) {
  const std::string& op = request.name;
  // Converts the request's ordered json into the plain json the helpers above take. This copy ends
  // with the call, so the dialog callbacks below must not capture pointers that string_arg() took
  // from it.
  const json args(request.args);

  if (op == "event.listen" || op == "event.unlisten") {
    // Listeners live in the page; the shell only decides whether it may listen.
    const std::string* event = string_arg(args, "event");
    if (event == nullptr || !is_valid_event_name(*event))
      return answer_invalid(reply, op, "event names hold letters, digits, '-', '/', ':' and '_'");
    // The page's script sends the id as `handler` when it listens and as `eventId` when it
    // unlistens.
    const char* id_key = op == "event.listen" ? "handler" : "eventId";
    auto id = args.find(id_key);
    // The script counts its ids up from 1, so a negative number, a fraction or a string cannot be
    // one of them.
    if (id == args.end() || !id->is_number_unsigned())
      return answer_invalid(reply, op, std::string("`") + id_key + "` must be a listener id");
    // Listening gives the id back as JSON text, so handler 3 answers "3"; the script adds the
    // listener to its map only after this succeeds.
    return reply->answer(true, op == "event.listen" ? id->dump() : "null");
  }

  if (op == "opener.open") {
    const std::string* url = string_arg(args, "url");
    if (url == nullptr) return answer_invalid(reply, op, "`url` must be a string");
    // The configured opener rules are applied before the launch, because
    // open_with_default_handler() itself checks only that the URL has a scheme.
    if (!opener_allows(app_->opener, *url))
      return reply->answer(false, "Not allowed to open url " + *url);
    if (auto opened = open_with_default_handler(*url); !opened)
      return reply->answer(false, opened.error().message);
    return reply->answer(true, "null");
  }

  if (op == "dialog.open") {
    const bool folder = bool_or(args, "directory", false);
    std::string title = string_or(args, "title", folder ? "Select Folder" : "Open File");
    // The callback holds its own reference to the reply, which keeps it alive after this function
    // has returned.
    return choose_path(window_, title, folder, [reply](std::optional<std::string> path) {
      // A file name on Linux need not be UTF-8, and a plain dump() throws on such bytes. Here they
      // become replacement characters, so the text the page gets can differ from the name on disk.
      // No path answers null.
      reply->answer(
          true, path ? json(*path).dump(-1, ' ', false, json::error_handler_t::replace) : "null");
    });
  }

  if (op == "dialog.message" || op == "dialog.ask" || op == "dialog.confirm") {
    const std::string* message = string_arg(args, "message");
    if (message == nullptr) return answer_invalid(reply, op, "`message` must be a string");
    const MessageButtons buttons = op == "dialog.message" ? MessageButtons::ok
                                   : op == "dialog.ask"   ? MessageButtons::yes_no
                                                          : MessageButtons::ok_cancel;
    // A box with only an OK button carries no decision and answers null; ask and confirm answer
    // true or false.
    const bool answers_choice = buttons != MessageButtons::ok;
    return show_message(window_, string_or(args, "title", ""), *message, message_kind(args),
                        buttons, [reply, answers_choice](bool yes) {
                          reply->answer(true, answers_choice ? (yes ? "true" : "false") : "null");
                        });
  }

  if (op == "window.title") {
    const char* title = window_ != nullptr ? gtk_window_get_title(window_) : nullptr;
    // Without a window or a title the answer is an empty JSON string, so the page gets a string in
    // either case.
    return reply->answer(true, json(title != nullptr ? title : "").dump());
  }

  if (op == "window.set_title") {
    const std::string* title = string_arg(args, "title");
    if (title == nullptr) return answer_invalid(reply, op, "`title` must be a string");
    if (window_ != nullptr) gtk_window_set_title(window_, title->c_str());
    return reply->answer(true, "null");
  }

  if (op == "window.set_size") {
    constexpr int kMost = 100000;
    auto width = size_arg(args, "width", kMost);
    auto height = size_arg(args, "height", kMost);
    // Both values are checked before the window is touched: a width of 800 with a height of 0 is
    // refused as a whole and changes nothing.
    if (!width || !height)
      return answer_invalid(reply, op, "`width` and `height` must be 1 or more");
    // While maximized this sets the size the window takes when restored.
    if (window_ != nullptr) gtk_window_resize(window_, *width, *height);
    return reply->answer(true, "null");
  }

  // Reached only when no branch above knows the name.
  reply->answer(false, command_not_found_message(op));
}

}  // namespace vorlen::platform::gtk
