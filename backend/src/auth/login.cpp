#include "auth/login.h"

#include "auth/auth_file.h"
#include "auth/session.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/json_body.h"
#include "net/service_request.h"

namespace vorlen {
namespace {

// No refusal text: the sign-in steps judge the status after reading the body.
constexpr net::FailureTexts kLoginTexts{.no_reply = "Login request failed: ",
                                        .unreadable = "Failed to parse login response: "};

// Posts the body and reads the reply as JSON before its status is looked at.
Result<net::JsonResponse> post_json(const net::Session& http, net::Request request,
                                    const nlohmann::json& body) {
  request.method = "POST";
  request.json_body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return net::request_json(http, request, kLoginTexts);
}

using net::string_member;

const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key) {
  static const nlohmann::json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

nlohmann::json refusal(std::string message) {
  return nlohmann::json{{"error", std::move(message)}, {"success", false}};
}

// The service's reason for a refused sign-in, cut like any service text.
nlohmann::json service_refusal(const nlohmann::json& reply, std::string_view key) {
  auto reason = string_member(reply, key);
  return refusal(reason ? net::service_text(*reason) : "Login failed");
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  // Fractions (17.0 included) and negative numbers are no id.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

StudioInfo studio_info_from(const nlohmann::json& reply) {
  const nlohmann::json& studio = member_or_null(reply, "studio");
  StudioInfo info;
  info.studio_id = non_negative_integer(member_or_null(studio, "id"));
  // A present "organization" decides the name, even when it is no string.
  const bool has_organization = studio.is_object() && studio.contains("organization");
  info.studio_name = string_member(studio, has_organization ? "organization" : "name");
  info.studio_url = string_member(studio, "url");
  return info;
}

enum class Provider { primary, legacy };

// The success steps, shared by both sign-in paths.
nlohmann::json sign_in(const net::Session& http, Locked<AuthState>& auth,
                       const std::optional<std::filesystem::path>& home,
                       const nlohmann::json& reply, Provider provider) {
  std::optional<std::string> session_id = string_member(reply, "session_id");
  if (!session_id) return refusal("No session returned");

  const nlohmann::json& user = member_or_null(reply, "user");
  UserProfile profile;
  profile.email = string_member(user, "email");
  profile.name = string_member(user, "name");
  if (provider == Provider::primary) profile.picture = string_member(user, "picture");

  std::optional<StudioInfo> studio;
  if (auto info = fetch_studio_info(http, *session_id)) studio = std::move(*info);

  {
    auto state = auth.lock();
    state->provider = provider == Provider::primary ? "qeb" : "zend";
    state->session_id = std::move(session_id);
    state->user_profile = std::move(profile);
    state->studio_info = std::move(studio);
    // The administrator flag is not the sign-in's: it stays as it was.
  }
  save_auth_file(auth, home);
  return nlohmann::json{{"profile", auth_status_to_value(snapshot_auth_status(auth))},
                        {"success", true}};
}

}  // namespace

Result<nlohmann::json> login(const net::Session& http, Locked<AuthState>& auth,
                             const std::optional<std::filesystem::path>& home,
                             const std::string& email, const std::string& password) {
  const ServiceSettings& settings = http.settings();
  net::Request primary;
  primary.url = settings.auth_base_url + net::endpoints::kLogin;
  primary.headers = {{"X-QEB-APP-KEY", settings.app_key}};
  auto reply = post_json(http, std::move(primary),
                         {{"email", email}, {"password", password}, {"platform", "desktop"}});
  if (!reply) return tl::unexpected(std::move(reply.error()));
  if (net::is_success(reply->status))
    return sign_in(http, auth, home, reply->body, Provider::primary);
  if (reply->status != 401 && reply->status != 403) return service_refusal(reply->body, "error");

  net::Request legacy;
  legacy.url = settings.api_base_url + net::endpoints::kLegacyLogin;
  reply = post_json(http, std::move(legacy), {{"email", email}, {"password", password}});
  if (!reply) return tl::unexpected(std::move(reply.error()));
  if (net::is_success(reply->status))
    return sign_in(http, auth, home, reply->body, Provider::legacy);
  return service_refusal(reply->body, "message");
}

Result<StudioInfo> fetch_studio_info(const net::Session& http, const std::string& session_id) {
  net::Request request;
  request.url = http.settings().api_base_url + net::endpoints::kCatalog;
  request.session_id = session_id;
  const net::FailureTexts texts{.no_reply = "Studio info request failed: ",
                                .unreadable = "Failed to parse studio info: ",
                                .refused = "Studio info failed: {status}"};
  auto reply = net::request_json(http, request, texts);
  if (!reply) return fail(std::move(reply.error()));
  return studio_info_from(reply->body);
}

}  // namespace vorlen
