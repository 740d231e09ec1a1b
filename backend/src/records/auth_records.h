#pragma once
// The saved sign-in: the sign-in file holds one AuthData.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vorlen {

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::uint64_t expires_at = 0;
  bool operator==(const Tokens&) const = default;
};

struct UserProfile {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
  bool operator==(const UserProfile&) const = default;
};

struct StudioInfo {
  std::optional<std::uint64_t> studio_id;
  std::optional<std::string> studio_name;
  std::optional<std::string> studio_url;
  bool operator==(const StudioInfo&) const = default;
};

struct AuthData {
  std::optional<std::string> provider;
  std::optional<std::string> session_id;
  std::optional<Tokens> tokens;
  std::optional<UserProfile> user_profile;
  std::optional<StudioInfo> studio_info;
  bool admin_unlocked = false;
  bool operator==(const AuthData&) const = default;
};

// Reads the whole text of the sign-in file; the message of the first error
// carries its line and column.
[[nodiscard]] tl::expected<AuthData, std::string> parse_auth_data(std::string_view text);

// The sign-in file's text: every key, pretty, no final line break.
[[nodiscard]] std::string write_auth_data(const AuthData& data);

}  // namespace vorlen
