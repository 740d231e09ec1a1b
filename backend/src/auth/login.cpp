/*
 * Runs the sign-in from the two service requests to the stored state. login picks the host and
 * passes a successful reply to sign_in, which looks up the studio, fills the AuthState under its
 * lock, saves the file and builds the page's reply. Network calls are made with the auth lock
 * free, so other users of the state do not wait for the service. Refusals come back as ordinary
 * JSON values; the error side of Result is for requests that failed or replies that could not be
 * read.
 */
#include "auth/login.h"

#include "auth/auth_file.h"
#include "auth/session.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/service_request.h"

namespace vorlen {
namespace {

// No refusal text: the sign-in steps judge the status after reading the body.
constexpr net::FailureTexts kLoginTexts{.no_reply = "Login request failed: ",
                                        .unreadable = "Failed to parse login response: "};

// Posts the body and reads the reply as JSON before its status is looked at.
Result<net::JsonResponse> post_json(const net::HttpClient& http, net::Request request,
                                    const nlohmann::json& body) {
  request.method = "POST";
  // The replace handler turns invalid UTF-8 in the typed email or password into the replacement
  // character, where the default one would throw.
  request.json_body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return net::request_json(http, request, kLoginTexts);
}

nlohmann::json refusal(std::string message) {
  return nlohmann::json{{"error", std::move(message)}, {"success", false}};
}

// The service's reason for a refused sign-in, cut like any service text.
nlohmann::json service_refusal(const std::optional<std::string>& reason) {
  return refusal(reason ? net::service_text(*reason) : "Login failed");
}

StudioInfo studio_info_from(const nlohmann::json& reply) {
  // A reply that names no studio is read as an empty one. The lookup still counts as a success, so
  // auth_get_state finds a stored studio and does not ask again.
  const ServiceStudio studio = read_studio_lookup(reply).studio.value.value_or(ServiceStudio{});
  StudioInfo info;
  info.studio_id = studio.id.value;
  // A present "organization" decides the name, even when it is no string.
  info.studio_name = studio.organization.present ? studio.organization.value : studio.name.value;
  info.studio_url = studio.url.value;
  return info;
}

enum class Provider { primary, legacy };

// The success steps, shared by both sign-in paths.
nlohmann::json sign_in(const net::HttpClient& http, Locked<AuthState>& auth,
                       const std::optional<std::filesystem::path>& home, ServiceLogin reply,
                       Provider provider) {
  std::optional<std::string> session_id = std::move(reply.session_id.value);
  // This comes before any change to the state, so a reply without a session leaves an earlier
  // sign-in as it was.
  if (!session_id) return refusal("No session returned");

  ServiceUser user = std::move(reply.user.value).value_or(ServiceUser{});
  UserProfile profile;
  profile.email = std::move(user.email.value);
  profile.name = std::move(user.name.value);
  // A legacy sign-in leaves the picture unset, even if the reply carries one.
  if (provider == Provider::primary) profile.picture = std::move(user.picture.value);

  std::optional<StudioInfo> studio;
  // A failed lookup does not fail the sign-in. The empty value is still stored below, so the
  // studio of an earlier account cannot remain beside the new session, and auth_get_state can
  // fetch it later.
  if (auto info = fetch_studio_info(http, *session_id)) studio = std::move(*info);

  {
    auto state = auth.lock();
    state->provider = provider == Provider::primary ? "qeb" : "zend";
    state->session_id = std::move(session_id);
    state->user_profile = std::move(profile);
    state->studio_info = std::move(studio);
    // The administrator flag is not the sign-in's: it stays as it was.
  }
  // The auth lock must be released by now: save_auth_file takes the writer turn first and the auth
  // lock second, and holding the lock here would reverse that order.
  save_auth_file(auth, home);
  // The profile is read back from the shared state, so it includes the administrator flag and any
  // change made since the lock was released.
  return nlohmann::json{{"profile", auth_status_to_value(snapshot_auth_status(auth))},
                        {"success", true}};
}

}  // namespace

Result<nlohmann::json> login(const net::HttpClient& http, Locked<AuthState>& auth,
                             const std::optional<std::filesystem::path>& home,
                             const std::string& email, const std::string& password) {
  const ServiceSettings& settings = http.settings();
  net::Request primary;
  primary.url = settings.auth_base_url + net::endpoints::kLogin;
  primary.headers = {{"X-QEB-APP-KEY", settings.app_key}};
  auto reply = post_json(http, std::move(primary),
                         {{"email", email}, {"password", password}, {"platform", "desktop"}});
  // A primary host that gives no readable reply ends the sign-in here; the legacy host is not
  // tried.
  if (!reply) return tl::unexpected(std::move(reply.error()));
  if (net::is_success(reply->status))
    return sign_in(http, auth, home, read_service_login(reply->body), Provider::primary);
  // Only 401 and 403 go on to the legacy sign-in. A 500, for example, is answered at once with the
  // reason from the reply's error field.
  if (reply->status != 401 && reply->status != 403)
    return service_refusal(read_service_login(reply->body).error.value);

  net::Request legacy;
  legacy.url = settings.api_base_url + net::endpoints::kLegacyLogin;
  reply = post_json(http, std::move(legacy), {{"email", email}, {"password", password}});
  if (!reply) return tl::unexpected(std::move(reply.error()));
  if (net::is_success(reply->status))
    return sign_in(http, auth, home, read_service_login(reply->body), Provider::legacy);
  // The legacy service gives its reason in the message field, where the primary uses error.
  return service_refusal(read_service_login(reply->body).message.value);
}

Result<StudioInfo> fetch_studio_info(const net::HttpClient& http, const std::string& session_id) {
  net::Request request;
  request.url = http.settings().api_base_url + net::endpoints::kCatalog;
  request.session_id = session_id;
  // Unlike kLoginTexts this includes a refused text, which leaves judging the status to
  // request_json; the body is therefore used below without a status check.
  const net::FailureTexts texts{.no_reply = "Studio info request failed: ",
                                .unreadable = "Failed to parse studio info: ",
                                .refused = "Studio info failed: {status}"};
  auto reply = net::request_json(http, request, texts);
  if (!reply) return fail(std::move(reply.error()));
  return studio_info_from(reply->body);
}

}  // namespace vorlen
