#pragma once
// The saved sign-in: the sign-in file holds one AuthData. And the service's
// replies that a sign-in reads, leniently (records/loose.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "records/loose.h"

namespace vorlen {

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::uint64_t expires_at = 0;
  bool operator==(const Tokens&) const = default;
};

// A user's profile, with the keys of the service's user: the saved one holds
// optional texts, the sign-in reply's (ServiceUser) Loose ones.
template <class Text>
struct Profile {
  Text email;
  Text name;
  Text picture;
  bool operator==(const Profile&) const = default;
};

using UserProfile = Profile<std::optional<std::string>>;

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

using ServiceUser = Profile<Loose<std::string>>;

// The reply to a sign-in request: a session and the account on success, the
// reason in "error" (primary host) or "message" (legacy sign-in) on refusal.
struct ServiceLogin {
  Loose<std::string> session_id;
  Loose<ServiceUser> user;
  Loose<std::string> error;
  Loose<std::string> message;
};

// The studio member of a catalog reply, as a sign-in looks it up.
struct ServiceStudio {
  Loose<std::uint64_t> id;
  Loose<std::string> organization;
  Loose<std::string> name;
  Loose<std::string> url;
};

struct StudioLookup {
  Loose<ServiceStudio> studio;
};

// Read from the parsed reply; never fail: what does not fit is absent.
[[nodiscard]] ServiceLogin read_service_login(const nlohmann::json& reply);
[[nodiscard]] StudioLookup read_studio_lookup(const nlohmann::json& reply);

// Reads the whole text of the sign-in file; the message of the first error
// carries its line and column.
[[nodiscard]] tl::expected<AuthData, std::string> parse_auth_data(std::string_view text);

// The sign-in file's text: every key, pretty, no final line break.
[[nodiscard]] std::string write_auth_data(const AuthData& data);

}  // namespace vorlen
