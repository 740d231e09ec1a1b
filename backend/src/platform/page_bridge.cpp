/*
 * Holds the script that gives the page its `vmdShell` object, and the native functions that read
 * and judge what the script sends. bridge_script() puts the token into the script, which repeats
 * it in each message. parse_bridge_request() turns such a message into a BridgeRequest without
 * judging its token; from_app_page() compares the token and the page address, and check_request()
 * decides by the request's kind and an `app_page` verdict passed in by the caller. Events go the
 * other way: event_batch_text() writes the flat list that the script's deliverAll() splits into
 * pairs. The native functions keep no state between calls, so the caller has to hold the token.
 */
#include "platform/page_bridge.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "base/hex.h"

namespace vorlen::platform {
namespace {

// The injected script. `@TOKEN@` and `@TEST_HOOKS@` are filled in by
// bridge_script(). Errors of the native side arrive as Error objects; the
// page sees their message as a plain string.
//
// The page's own script runs after this one and may replace any global or
// prototype member (JSON.stringify, Promise.prototype.then, a getter for
// `toJSON` on Object.prototype, ...). So the script takes every built-in it
// uses while it is injected and calls them directly, and the token never
// sits in an object or reaches a function of the page: it only travels inside
// the message text, which goes straight to the channel.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'vmdShell')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.@CHANNEL@;
  if (!channel) return;
  const postMessage = channel.postMessage.bind(channel);
  const token = @TOKEN@;

  // uncurry(f)(self, a, b) calls f as self.f(a, b) without looking anything up.
  const uncurry = (f) => Function.prototype.call.bind(f);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const toString = String;
  const freeze = Object.freeze;
  const assign = Object.assign;
  const defineProperty = Object.defineProperty;
  const resolved = Promise.resolve.bind(Promise);
  const rejected = Promise.reject.bind(Promise);
  const then = uncurry(Promise.prototype.then);
  const NewMap = Map;
  const mapSet = uncurry(Map.prototype.set);
  const mapDelete = uncurry(Map.prototype.delete);
  const mapForEach = uncurry(Map.prototype.forEach);
  const later = setTimeout;
  const tokenText = stringify(token);

  const asText = (e) =>
    e !== null && typeof e === 'object' && typeof e.message === 'string' ? e.message : toString(e);

  function send(kind, name, args) {
    let message;
    try {
      const argsText = args === undefined ? '{}' : stringify(args);
      message = '{"token":' + tokenText + ',"kind":' + stringify(kind) + ',"name":' +
        stringify(toString(name)) + (argsText === undefined ? '' : ',"args":' + argsText) + '}';
    } catch (e) {
      return rejected(asText(e));
    }
    let pending;
    try {
      pending = postMessage(message);
    } catch (e) {
      return rejected(asText(e));
    }
    return then(resolved(pending),
      (reply) => (typeof reply === 'string' ? parse(reply) : null),
      (e) => { throw asText(e); });
  }

  const listeners = new NewMap();
  let nextListener = 1;

  function unlisten(event, id) {
    return then(send('op', 'event.unlisten', { event: event, eventId: id }), () => {
      mapDelete(listeners, id);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return rejected('listen needs a handler function');
    const id = nextListener++;
    return then(send('op', 'event.listen', { event: event, handler: id }), () => {
      mapSet(listeners, id, { event: event, handler: handler });
      return () => unlisten(event, id);
    });
  }

  function deliver(givenToken, event, payloadText) {
    if (givenToken !== token) return;
    let payload;
    try {
      payload = parse(payloadText);
    } catch (e) {
      return;
    }
    // The listeners of this moment: a handler may listen or unlisten.
    const due = new NewMap();
    mapForEach(listeners, (entry, id) => {
      if (entry.event === event) mapSet(due, id, entry);
    });
    mapForEach(due, (entry, id) => {
      try {
        entry.handler({ event: event, payload: payload, id: id });
      } catch (e) {
        later(() => { throw e; });
      }
    });
  }
  // Events waiting at the same moment arrive in one call, as the text of an
  // array: name, payload, name, payload, ...
  function deliverAll(givenToken, batch) {
    if (givenToken !== token) return;
    let list;
    try {
      list = parse(batch);
    } catch (e) {
      return;
    }
    if (!isArray(list)) return;
    for (let i = 0; i + 1 < list.length; i += 2) deliver(givenToken, list[i], list[i + 1]);
  }
  defineProperty(window, '__vmdShellDeliverAll', { value: deliverAll });

  const withMessage = (message, options) =>
    assign({}, typeof options === 'object' ? options : {}, { message: toString(message) });

  const shell = {
    core: freeze({ invoke: (cmd, args) => send('invoke', cmd, args) }),
    event: freeze({ listen: listen, unlisten: (event, id) => unlisten(event, id) }),
    dialog: freeze({
      open: (options) => send('op', 'dialog.open', options || {}),
      message: (message, options) => send('op', 'dialog.message', withMessage(message, options)),
      ask: (message, options) => send('op', 'dialog.ask', withMessage(message, options)),
      confirm: (message, options) => send('op', 'dialog.confirm', withMessage(message, options)),
    }),
    opener: freeze({ open: (url) => send('op', 'opener.open', { url: toString(url) }) }),
    window: freeze({
      title: () => send('op', 'window.title', {}),
      setTitle: (title) => send('op', 'window.set_title', { title: toString(title) }),
      setSize: (width, height) => send('op', 'window.set_size', { width: width, height: height }),
    }),
  };
  @TEST_HOOKS@
  defineProperty(window, 'vmdShell', { value: freeze(shell), enumerable: true });
})();
)JS";

#ifdef VORLEN_TEST_BUILD
// Put into the script while `shell` is still an ordinary object, just before it is frozen. Both
// helpers call the same hook and differ only in sending `payload` or `payloads`. Their kind 'test'
// is accepted by parse_bridge_request() only in builds that also have this text.
constexpr std::string_view kTestHooks =
    "shell.test = freeze({ emitFromWorker: (event, payload) =>"
    " send('test', 'emit_from_worker', { event: event, payload: payload }),"
    " emitBurstFromWorker: (event, payloads, spacingMs) =>"
    " send('test', 'emit_from_worker', { event: event, payloads: payloads,"
    " spacingMs: spacingMs }) });";
#else
constexpr std::string_view kTestHooks = "";
#endif

// Reads a message without building it: fails at a syntax error or where the
// nesting passes kMaxBridgeMessageDepth.
struct DepthCheck final : nlohmann::json_sax<nlohmann::json> {
  // The number of objects and arrays open at the current position.
  int depth = 0;
  // Tells the two failures apart, since sax_parse() returns false both for bad syntax and for a
  // stop by enter().
  bool too_deep = false;

  bool enter() {
    // Counts first and compares afterwards, so exactly the limit is still allowed. With a limit of
    // 2, [[1]] passes and [[[1]]] stops at its third bracket. Returning false makes the parser
    // stop at once.
    if (++depth <= kMaxBridgeMessageDepth) return true;
    too_deep = true;
    return false;
  }
  bool leave() {
    --depth;
    return true;
  }
  // Plain values and keys add no nesting, so these handlers just let the parser go on.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Leaves `too_deep` unset, which makes the caller report an invalid message and not one that is
  // nested too deeply.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: it would be found at every position and the loop
  // would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string new_bridge_token() {
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes reports success only with 1. Any other result throws, so the zeros the array starts
  // with never become a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random bytes for the page bridge");
  // Two hex digits for each byte make a token of 32 characters.
  return hex_lower(bytes);
}

// Writes names and payloads alternately into one array: the events (a, 1) and (b, null) become
// ["a","1","b","null"]. A payload is already JSON text and stays a string here; the script parses
// the list first and each payload afterwards, so one bad payload drops only its own event.
std::string event_batch_text(const std::vector<std::pair<std::string, std::string>>& events) {
  nlohmann::json list = nlohmann::json::array();
  list.get_ref<nlohmann::json::array_t&>().reserve(2 * events.size());
  for (const auto& [event, payload] : events) {
    list.push_back(event);
    list.push_back(payload);
  }
  // Bytes that are not UTF-8 are replaced, because a throwing dump() would lose the whole batch.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridge_script(std::string_view token) {
  std::string script(kScript);
  // The channel goes in bare, as a property name after `handlers.`, so it has to be a valid
  // JavaScript identifier.
  replace_all(script, "@CHANNEL@", kBridgeChannel);
  // Dumping the token as JSON adds the quotes and any escapes, which makes it a complete string
  // literal in the script.
  replace_all(script, "@TOKEN@", nlohmann::json(std::string(token)).dump());
  replace_all(script, "@TEST_HOOKS@", kTestHooks);
  return script;
}

Result<BridgeRequest> parse_bridge_request(std::string_view text) {
  const auto invalid = [] { return fail(ErrorKind::parse, "invalid message from the page"); };
  // Checked on the raw text, before either parse spends time or memory on it.
  if (text.size() > kMaxBridgeMessageBytes)
    return fail(ErrorKind::parse, "message from the page is too large");
  // Everything after the parse walks values recursively (copies, comparisons,
  // the argument readers), so the nesting is bounded before a value exists.
  DepthCheck depth;
  // The text is parsed twice: this pass stores no values and only checks syntax and depth, the
  // next one builds the message.
  if (!nlohmann::json::sax_parse(text, &depth)) {
    if (depth.too_deep) return fail(ErrorKind::parse, "message from the page is nested too deeply");
    return invalid();
  }
  // Ordered: arguments are read, and refused, in the order the page wrote them.
  auto message = nlohmann::ordered_json::parse(text, nullptr, false);
  // Gives nullptr for a missing key or a value that is not a string. The pointers refer into
  // `message`, so the strings are copied into the request below.
  auto text_of = [&](const char* key) -> const std::string* {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  // Text such as 7 or [1] is valid JSON and gets this far, but is no message.
  if (!message.is_object()) return invalid();
  const std::string* token = text_of("token");
  const std::string* kind = text_of("kind");
  const std::string* name = text_of("name");
  if (token == nullptr || kind == nullptr || name == nullptr) return invalid();

  BridgeRequest request;
  if (*kind == "invoke")
    request.kind = RequestKind::command;
  else if (*kind == "op")
    request.kind = RequestKind::operation;
#ifdef VORLEN_TEST_BUILD
  else if (*kind == "test")
    request.kind = RequestKind::test_hook;
#endif
  else
    return invalid();
  // The token is only copied here; comparing it is left to from_app_page(), so a parsed request is
  // not yet an accepted one.
  request.token = *token;
  request.name = *name;
  if (auto it = message.find("args"); it != message.end()) request.args = std::move(*it);
  // A page calling invoke(name, null) sends a null, which becomes an empty object here. Other
  // values that are not objects, such as a list, stay as they are, so code that reads arguments
  // still has to check the type.
  if (request.args.is_null()) request.args = nlohmann::ordered_json::object();
  return request;
}

bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  uri.remove_prefix(kAppOrigin.size());
  return uri.empty() || uri.front() == '/';
}

bool from_app_page(const BridgeRequest& request, std::string_view token,
                   std::string_view top_frame_uri) {
  // An empty expected token refuses everything; otherwise a request with an empty token would
  // match it. The token and the page address must both fit, neither is enough alone.
  return !token.empty() && request.token == token && is_app_page(top_frame_uri);
}

// Expects `app_page` to be worked out beforehand and does not look at the request's token itself.
// An empty result means the request may run.
Result<void> check_request(const BridgeRequest& request, const AppContext& ctx, bool app_page) {
  switch (request.kind) {
    case RequestKind::command:
      if (app_page) return {};
      return fail(ErrorKind::refused, "Command " + request.name + " not allowed from this page");
    // Operations are the one kind measured against the configured capability; check_access() also
    // gets `app_page`, so where the request came from counts there too. The main window's label
    // fills both label fields.
    case RequestKind::operation:
      return check_access(ctx.capability, AccessRequest{request.name, ctx.window.label,
                                                        ctx.window.label, app_page});
    case RequestKind::test_hook:
      if (app_page) return {};
      return fail(ErrorKind::refused, "Test hook " + request.name + " not allowed from this page");
  }
  // Reached only when `kind` holds a value outside the cases above; such a request is refused.
  return fail(ErrorKind::refused, "invalid message from the page");
}

// The operations for listening and the test hook both use this check, so a name that can be
// emitted there can also be listened to.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Compares plain ASCII ranges, so the result does not depend on the locale and each byte of a
    // non-ASCII letter is refused. "file:changed-2" passes; "file changed" fails at the space.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vorlen::platform
