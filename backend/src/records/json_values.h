#pragma once
// Reading single values out of an already parsed JSON value, with the
// messages every record reader uses ("invalid type: {found}, expected {what}").

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vorlen::json_values {

// What was found, for "invalid type" and "invalid value" messages:
// null, boolean `true`, integer `-1`, floating point `1.5`, string "x", sequence, map.
[[nodiscard]] std::string found_null();
[[nodiscard]] std::string found_bool(bool v);
[[nodiscard]] std::string found_integer(std::int64_t v);
[[nodiscard]] std::string found_unsigned(std::uint64_t v);
[[nodiscard]] std::string found_float(double v);
[[nodiscard]] std::string found_string(std::string_view v);
[[nodiscard]] std::string describe_found(const nlohmann::json& v);

// A finite double as JSON number text: the shortest digits that read back
// to the same double, and a whole value keeps a fraction of zero ("100.0",
// "1000000000000000.0", "1.0e16", "1e-7").
[[nodiscard]] std::string number_text(double v);

[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);

template <class T>
using Result = tl::expected<T, std::string>;

[[nodiscard]] Result<std::string> read_string(const nlohmann::json& v);
[[nodiscard]] Result<bool> read_bool(const nlohmann::json& v);
[[nodiscard]] Result<std::uint64_t> read_u64(const nlohmann::json& v);
[[nodiscard]] Result<std::uint32_t> read_u32(const nlohmann::json& v);

}  // namespace vorlen::json_values
