#include "lib/command_args.h"

#include "records/json_values.h"

namespace vorlen {
namespace {

tl::unexpected<Error> invalid(const ArgumentSource& from, const char* key,
                              const std::string& message) {
  return fail(ErrorKind::invalid_argument, "invalid args `" + std::string(key) + "` for command `" +
                                               std::string(from.command) + "`: " + message);
}

const nlohmann::ordered_json* find(const ArgumentSource& from, const char* key) {
  if (!from.args.is_object()) return nullptr;
  auto it = from.args.find(key);
  return it == from.args.end() ? nullptr : &*it;
}

Result<nlohmann::json> required(const ArgumentSource& from, const char* key) {
  if (const auto* value = find(from, key)) return nlohmann::json(*value);
  const std::string command(from.command);
  return invalid(from, key, "command " + command + " missing required key " + key);
}

// Reads a required value with one of the json_values readers.
template <class T, class Read>
Result<T> read_required(const ArgumentSource& from, const char* key, Read read) {
  auto value = required(from, key);
  if (!value) return fail(std::move(value.error()));
  auto r = read(*value);
  if (!r) return invalid(from, key, r.error());
  return std::move(*r);
}

}  // namespace

Result<std::string> ArgumentReader<std::string>::read(const ArgumentSource& from, const char* key) {
  return read_required<std::string>(from, key, json_values::read_string);
}

Result<bool> ArgumentReader<bool>::read(const ArgumentSource& from, const char* key) {
  return read_required<bool>(from, key, json_values::read_bool);
}

Result<std::uint64_t> ArgumentReader<std::uint64_t>::read(const ArgumentSource& from,
                                                          const char* key) {
  return read_required<std::uint64_t>(from, key, json_values::read_u64);
}

Result<std::optional<std::string>> ArgumentReader<std::optional<std::string>>::read(
    const ArgumentSource& from, const char* key) {
  const auto* value = find(from, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto r = json_values::read_string(nlohmann::json(*value));
  if (!r) return invalid(from, key, r.error());
  return std::optional<std::string>(std::move(*r));
}

Result<std::optional<DownloadOptions>> ArgumentReader<std::optional<DownloadOptions>>::read(
    const ArgumentSource& from, const char* key) {
  const auto* value = find(from, key);
  if (value == nullptr) return std::optional<DownloadOptions>();
  auto r = read_download_options(*value);
  if (!r) return invalid(from, key, r.error());
  return *r;
}

}  // namespace vorlen
