#pragma once
// Decodes a command's arguments from the page's JSON object, one key at a
// time in the order the command reads them. The first failure ends decoding
// with the message the page sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/download_options.h"

namespace vorlen {

struct ArgumentError {
  std::string message;  // "invalid args `key` for command `name`: ..."
};

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::ordered_json& args)
      : command_(command), args_(args) {}

  // Each throws ArgumentError when the key is missing or its value does not fit.
  [[nodiscard]] std::string string(const char* key) const;
  [[nodiscard]] bool boolean(const char* key) const;
  [[nodiscard]] std::uint64_t u64(const char* key) const;
  // Absent or null give nothing.
  [[nodiscard]] std::optional<std::string> optional_string(const char* key) const;
  [[nodiscard]] std::optional<DownloadOptions> optional_download_options(const char* key) const;

 private:
  [[nodiscard]] nlohmann::json required(const char* key) const;
  [[noreturn]] void fail(const char* key, const std::string& message) const;

  std::string command_;
  const nlohmann::ordered_json& args_;
};

}  // namespace vorlen
