#pragma once
// The page's side of the shell, independent of the toolkit: the script that
// every shell injects as `window.vmdShell`, the messages it sends, and the
// decision which of them may run. A shell variant only carries the messages
// and answers them.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/app_config.h"

namespace vorlen::platform {

// Name of the message channel the injected script posts to.
inline constexpr std::string_view kBridgeChannel = "vmdShell";

// Body of the function that hands events to the page's listeners, in order,
// in one evaluation. Its arguments: `token`, and `events`, the text of
// event_batch_text(). No script text is ever built from an event.
inline constexpr std::string_view kDeliverEventsBody =
    "const deliver = window.__vmdShellDeliverAll;\n"
    "if (typeof deliver === 'function') deliver(token, events);";

// A batch of events as one JSON text: an array of strings, each event's name
// and then its payload (JSON text). One string argument: the web view turns
// each argument of an evaluation into a script value at a cost per value,
// which for hundreds of events held up the main thread for milliseconds.
// Text that is not UTF-8 has its bad bytes replaced.
[[nodiscard]] std::string event_batch_text(
    const std::vector<std::pair<std::string, std::string>>& events);

// A fresh random token (hex) that only the injected script knows: messages
// without it did not come from the script in the app's top frame.
[[nodiscard]] std::string new_bridge_token();

// The script injected at document start into the app's top frame. Test hooks
// exist only in test builds.
[[nodiscard]] std::string bridge_script(std::string_view token);

enum class RequestKind {
  command,    // one of the program's commands, by name
  operation,  // a built-in operation of the shell, e.g. "event.listen"
  test_hook,  // test builds only
};

struct BridgeRequest {
  RequestKind kind = RequestKind::command;
  std::string token;
  std::string name;
  nlohmann::ordered_json
      args;  // as the page wrote it; an object unless the page sent something else
};

// Limits of one message from the page, far above what any command needs. A
// message beyond them is refused before any of it is built into a value, so
// no page can exhaust the main thread's stack or memory with one.
inline constexpr std::size_t kMaxBridgeMessageBytes = 4 * 1024 * 1024;
// Arrays and objects inside each other, the message's own object included.
inline constexpr int kMaxBridgeMessageDepth = 64;

// Reads one message of the injected script; the error (ErrorKind::parse) is
// the rejection text.
[[nodiscard]] Result<BridgeRequest> parse_bridge_request(std::string_view text);

// Whether `uri` is a page of the app's own origin (app://localhost).
[[nodiscard]] bool is_app_page(std::string_view uri);

// Whether a request came from the app's own page: it carries the token and
// the window's top frame shows an app page.
[[nodiscard]] bool from_app_page(const BridgeRequest& request, std::string_view token,
                                 std::string_view top_frame_uri);

// Whether the request may go on to its command or operation; otherwise
// ErrorKind::refused with the text that rejects it. Commands never consult
// the permission list.
[[nodiscard]] Result<void> check_request(const BridgeRequest& request, const AppContext& ctx,
                                         bool app_page);

// Event names: letters, digits, '-', '/', ':' and '_'.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

}  // namespace vorlen::platform
