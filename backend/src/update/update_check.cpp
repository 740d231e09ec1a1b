#include "update/update_check.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/json_body.h"
#include "net/service_request.h"

namespace vorlen {
namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The latest-version document. Fails with ErrorKind::http_status for a
// reply that is not a success, ErrorKind::parse or a transport kind with
// `status` set for a body that cannot be read, and a transport kind without
// `status` when no reply came.
Result<nlohmann::json> fetch_latest(const AppHandle& app) {
  const net::HttpClient& http = *app.http;
  const ServiceSettings& s = http.settings();
  net::Request request;
  request.url = s.update_base_url + net::endpoints::kLatestProgram + s.program_id;
  request.follow_redirects = true;  // carries no secret
  request.total_timeout = std::chrono::seconds(10);

  // No prefixes: the two commands word the failures each their own way.
  const net::FailureTexts texts{.refused = "{status}"};
  auto reply = net::request_json(http, request, texts);
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->body);
}

// Nothing came back from the host (as opposed to a reply that could not be read).
bool no_reply(const Error& error) { return error.status == 0 && error.kind != ErrorKind::parse; }

const ServiceSettings& settings_of(const AppHandle& app) { return app.http->settings(); }

// The Windows build's file name, when the document names one.
std::optional<std::string> windows_file(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return std::nullopt;
  auto win = files->find("win");
  if (win == files->end() || !win->is_string()) return std::nullopt;
  return win->get<std::string>();
}

std::string download_link(const ServiceSettings& s, const std::string& file) {
  return s.update_base_url + net::endpoints::kProgramDownload + s.program_id + "/" + file;
}

}  // namespace

std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(parse_part(text.substr(0, dot)).value_or(0));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse_version_parts(a);
  auto pb = parse_version_parts(b);
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t x = i < pa.size() ? pa[i] : 0;
    std::uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

CommandResult check_for_update(const AppHandle& app) {
  const std::string current = app.version;
  nlohmann::json not_available = {{"available", false}, {"currentVersion", current}};
  auto document = fetch_latest(app);
  if (!document) {
    if (no_reply(document.error()) || document.error().kind == ErrorKind::http_status)
      return reply_json(not_available);
    return fail(document.error().prefixed("Parse failed: "));
  }
  std::string latest = net::string_member(*document, "version").value_or("0.0.0");
  if (compare_versions(latest, current) <= 0) return reply_json(not_available);
  auto file = windows_file(*document);
  return reply_json({{"available", true},
                     {"currentVersion", current},
                     {"latestVersion", latest},
                     {"notes", net::string_member(*document, "notes").value_or("")},
                     {"downloadUrl", file ? download_link(settings_of(app), *file) : ""}});
}

CommandResult open_update_download(const AppHandle& app) {
  auto document = fetch_latest(app);
  if (!document) {
    const Error& error = document.error();
    if (error.kind == ErrorKind::http_status) return reply_error("Could not fetch update info");
    return fail(error.prefixed(no_reply(error) ? "Request failed: " : "Parse failed: "));
  }
  auto file = windows_file(*document);
  if (!file) return reply_error("No download URL for this platform");
  // Handed to the system opener as one argument; no shell is involved.
  if (auto opened = app.shell->open_url(download_link(settings_of(app), *file)); !opened)
    return fail(opened.error().prefixed("Failed to open URL: "));
  return reply_json(true);
}

}  // namespace vorlen
