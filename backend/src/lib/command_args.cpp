#include "lib/command_args.h"

#include "records/json_values.h"

namespace vorlen {

void CommandArgs::fail(const char* key, const std::string& message) const {
  throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + command_ +
                      "`: " + message};
}

nlohmann::json CommandArgs::required(const char* key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return nlohmann::json(*it);
  }
  fail(key, "command " + command_ + " missing required key " + key);
}

std::string CommandArgs::string(const char* key) const {
  auto r = json_values::read_string(required(key));
  if (!r) fail(key, r.error());
  return *r;
}

bool CommandArgs::boolean(const char* key) const {
  auto r = json_values::read_bool(required(key));
  if (!r) fail(key, r.error());
  return *r;
}

std::uint64_t CommandArgs::u64(const char* key) const {
  auto r = json_values::read_u64(required(key));
  if (!r) fail(key, r.error());
  return *r;
}

std::optional<std::string> CommandArgs::optional_string(const char* key) const {
  if (!args_.is_object()) return std::nullopt;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  auto r = json_values::read_string(nlohmann::json(*it));
  if (!r) fail(key, r.error());
  return *r;
}

std::optional<DownloadOptions> CommandArgs::optional_download_options(const char* key) const {
  if (!args_.is_object()) return std::nullopt;
  auto it = args_.find(key);
  if (it == args_.end()) return std::nullopt;
  auto r = read_download_options(*it);
  if (!r) fail(key, r.error());
  return *r;
}

}  // namespace vorlen
