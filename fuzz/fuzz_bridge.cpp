// The page bridge's message reader and the commands' argument readers on
// arbitrary text: no crash and no undefined behaviour however deep or long a
// message is; what the reader accepts lies within the message limits, and
// every argument reader answers with the value or with its "invalid args"
// text for that key and command.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "lib/command_args.h"
#include "lib/command_table.h"
#include "platform/page_bridge.h"

namespace {

void check(bool ok, const char* /*promise*/) {
  if (!ok) __builtin_trap();
}

int depth_of(const nlohmann::ordered_json& value) {
  int deepest = 0;
  if (value.is_structured())
    for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return value.is_structured() ? deepest + 1 : 0;
}

// A failed read names its key and command, and says why in the reader's words.
template <class T>
void check_failure(const vorlen::Result<T>& r, std::string_view command, std::string_view key) {
  if (r) return;
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  check(r.error().kind == vorlen::ErrorKind::invalid_argument, "an argument error");
  check(r.error().message.starts_with(prefix), "the message names the key and command");
}

// Every reader on one key of the arguments.
void read_key(const vorlen::ArgumentSource& from, const std::string& key,
              const nlohmann::ordered_json* value) {
  using namespace vorlen;
  const char* k = key.c_str();
  auto text = ArgumentReader<std::string>::read(from, k);
  check_failure(text, from.command, key);
  check(text.has_value() == (value != nullptr && value->is_string()), "a string reads as text");
  auto flag = ArgumentReader<bool>::read(from, k);
  check_failure(flag, from.command, key);
  check(flag.has_value() == (value != nullptr && value->is_boolean()), "a boolean reads as one");
  auto number = ArgumentReader<std::uint64_t>::read(from, k);
  check_failure(number, from.command, key);
  check(number.has_value() == (value != nullptr && value->is_number_unsigned()),
        "only a whole number without a sign reads as u64");
  if (number) check(*number == value->get<std::uint64_t>(), "the number is the one written");
  auto optional_text = ArgumentReader<std::optional<std::string>>::read(from, k);
  check_failure(optional_text, from.command, key);
  if (value == nullptr || value->is_null())
    check(optional_text.has_value() && !*optional_text, "absent or null is none");
  auto options = ArgumentReader<std::optional<DownloadOptions>>::read(from, k);
  check_failure(options, from.command, key);
  if (value == nullptr) check(options.has_value() && !*options, "absent options are none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlen;
  using namespace vorlen::platform;
  static const AppContext ctx = build_app_context(AssetTable{});
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto request = parse_bridge_request(text);
  if (!request) {
    check(!request.error().message.empty(), "a refusal says why");
    return 0;
  }
  check(text.size() <= kMaxBridgeMessageBytes, "no message above the size limit");
  check(depth_of(request->args) < kMaxBridgeMessageDepth, "no message above the depth limit");
  check(!request->args.is_null(), "missing arguments read as an empty object");

  // The decision on a request never fails, and a foreign page runs no command.
  const bool app_page = from_app_page(*request, "token", "app://localhost/index.html");
  (void)check_request(*request, ctx, app_page);
  if (request->kind == RequestKind::command)
    check(!check_request(*request, ctx, false).has_value(), "no command from a foreign page");
  (void)is_valid_event_name(request->name);

  const ArgumentSource from{request->name, request->args};
  if (request->args.is_object()) {
    // The readers take the key as a C string, as the dispatcher's fixed names
    // are; a key holding a NUL would be read as a shorter one.
    for (const auto& item : request->args.items())
      if (item.key().find('\0') == std::string::npos) read_key(from, item.key(), &item.value());
    if (!request->args.contains("absentKey")) read_key(from, "absentKey", nullptr);
  } else {
    read_key(from, "absentKey", nullptr);  // nothing is found in anything but an object
  }

  // The commands' own argument lists, read in order as the dispatcher does.
  using command_detail::read_all;
  (void)read_all<std::string, std::string>(from, {"email", "password"});
  (void)read_all<bool, std::optional<std::string>>(from, {"unlocked", "adminKey"});
  (void)read_all<std::uint64_t, std::string, std::optional<DownloadOptions>>(
      from, {"studioId", "downloadPath", "options"});
  (void)read_all<std::string, std::string>(from, {"downloadPath", "studioUrl"});
  return 0;
}
