#pragma once
// Reads one argument of a command from the page's JSON object. A failure is
// an ErrorKind::invalid_argument error with the message the page sees:
// "invalid args `key` for command `name`: ...".
//
// `ArgumentReader<T>` says how a handler parameter of type T is read; the
// command table uses it for every parameter. The value is read by the record
// reader (records/record_io.h), so an argument follows the rules and messages
// of a record's field. A new parameter type gets its own specialisation here,
// and a record table (records/record_tables.h) when it is a record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "records/download_options.h"

namespace vorlen {

struct ArgumentSource {
  std::string_view command;
  const nlohmann::ordered_json& args;  // the page's object, in its order
};

template <class T>
struct ArgumentReader;  // Result<T> read(const ArgumentSource&, const char* key)

// Required: missing keys and values of another type fail.
template <>
struct ArgumentReader<std::string> {
  static Result<std::string> read(const ArgumentSource& from, const char* key);
};
template <>
struct ArgumentReader<bool> {
  static Result<bool> read(const ArgumentSource& from, const char* key);
};
template <>
struct ArgumentReader<std::uint64_t> {
  static Result<std::uint64_t> read(const ArgumentSource& from, const char* key);
};
// Optional: absent or null give nothing.
template <>
struct ArgumentReader<std::optional<std::string>> {
  static Result<std::optional<std::string>> read(const ArgumentSource& from, const char* key);
};
template <>
struct ArgumentReader<std::optional<DownloadOptions>> {
  static Result<std::optional<DownloadOptions>> read(const ArgumentSource& from, const char* key);
};

}  // namespace vorlen
