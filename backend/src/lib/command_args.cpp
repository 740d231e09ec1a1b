/*
 * Turns one value of the page's argument object into the type a handler parameter needs. Each
 * specialisation picks the required or the optional path; both look the key up and pass a value
 * they find to the record reader. They differ only in what an absent key means, and every failure
 * gets the same prefix naming key and command.
 */
#include "lib/command_args.h"

#include "records/record_tables.h"

namespace vorlen {
namespace {

tl::unexpected<Error> invalid(const ArgumentSource& from, const char* key,
                              const std::string& message) {
  return fail(ErrorKind::invalid_argument, "invalid args `" + std::string(key) + "` for command `" +
                                               std::string(from.command) + "`: " + message);
}

// Gives nothing both for a missing key and for arguments that are not an object. A key holding
// null is found. The pointer refers into the caller's JSON and is valid only as long as that is.
const nlohmann::ordered_json* find(const ArgumentSource& from, const char* key) {
  if (!from.args.is_object()) return nullptr;
  auto it = from.args.find(key);
  return it == from.args.end() ? nullptr : &*it;
}

// Reads the value as a T by the record reader's rules.
template <class T>
Result<T> read_as(const ArgumentSource& from, const char* key,
                  const nlohmann::ordered_json& value) {
  auto r = records::read_value<T>(value);
  if (!r) return invalid(from, key, r.error());
  return std::move(*r);
}

// Missing keys fail.
template <class T>
Result<T> read_required(const ArgumentSource& from, const char* key) {
  if (const auto* value = find(from, key)) return read_as<T>(from, key, *value);
  const std::string command(from.command);
  // For `email` of auth_login this gives: invalid args `email` for command `auth_login`: command
  // auth_login missing required key email.
  return invalid(from, key, "command " + command + " missing required key " + key);
}

// A missing key gives nothing, and so does null.
template <class T>
Result<std::optional<T>> read_optional(const ArgumentSource& from, const char* key) {
  // A value that is present but cannot be read fails the call; it is not treated as absent.
  if (const auto* value = find(from, key)) return read_as<std::optional<T>>(from, key, *value);
  return std::optional<T>();
}

}  // namespace

Result<std::string> ArgumentReader<std::string>::read(const ArgumentSource& from, const char* key) {
  return read_required<std::string>(from, key);
}

Result<bool> ArgumentReader<bool>::read(const ArgumentSource& from, const char* key) {
  return read_required<bool>(from, key);
}

Result<std::uint64_t> ArgumentReader<std::uint64_t>::read(const ArgumentSource& from,
                                                          const char* key) {
  return read_required<std::uint64_t>(from, key);
}

Result<std::optional<std::string>> ArgumentReader<std::optional<std::string>>::read(
    const ArgumentSource& from, const char* key) {
  return read_optional<std::string>(from, key);
}

Result<std::optional<DownloadOptions>> ArgumentReader<std::optional<DownloadOptions>>::read(
    const ArgumentSource& from, const char* key) {
  return read_optional<DownloadOptions>(from, key);
}

}  // namespace vorlen
