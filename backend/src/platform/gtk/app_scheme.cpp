/*
 * Answers WebKit's requests for pages of the app scheme out of an asset table. Registration puts
 * the table and the policy text into one heap object, which WebKit hands back to serve() as user
 * data on each request. A request passes the host check and then the asset lookup, and ends in one
 * finish call, with either an error or a response.
 */
#include "platform/gtk/app_scheme.h"

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "platform/gtk/main_thread.h"

namespace vorlen::platform::gtk {
namespace {

struct SchemeSource {
  AssetTable assets;
  std::string policy;
};

void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  // Finishing the request does not take the error over, so it is freed here.
  g_error_free(error);
}

// Only app://localhost/... is ours; any other host of the scheme is refused.
bool names_our_host(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  // Port -1 means that the address names no port, so localhost:80 is refused although the host
  // matches. The host string belongs to `parsed` and has to be compared before the unref.
  bool ours = host != nullptr && g_strcmp0(host, "localhost") == 0 && g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return ours;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& source = *static_cast<const SchemeSource*>(data);
  if (!names_our_host(webkit_uri_scheme_request_get_uri(request))) {
    fail(request, "no such page");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(source.assets, path != nullptr ? path : "/", source.policy);
  if (!asset) {
    fail(request, "no such page");
    return;
  }

  // g_bytes_new copies the body, because WebKit may read the stream after this function has
  // returned and `asset` is gone.
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->body.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // text/html goes out as "text/html; charset=utf-8", while image/png stays as it is.
  std::string content_type = asset->mime_type;
  if (content_type.starts_with("text/")) content_type += "; charset=utf-8";
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (asset->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                asset->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const AppContext& app) {
  const std::string scheme(kAppScheme);
  auto source =
      std::make_unique<SchemeSource>(SchemeSource{app.assets, app.content_security_policy});
  // The registration owns the source from here on, and release_to_glib frees it.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         give_to_glib(std::move(source)),
                                         release_to_glib<SchemeSource>);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), scheme.c_str());
}

}  // namespace vorlen::platform::gtk
