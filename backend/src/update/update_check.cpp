#include "update/update_check.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "net/exchange.h"
#include "net/json_body.h"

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

// What fetching the latest-version document gave.
struct Fetch {
  enum class Outcome { no_reply, bad_status, document, unreadable } outcome;
  nlohmann::json document;
  std::string error;  // description for no_reply and unreadable
};

Fetch fetch_latest(const AppHandle& app) {
  const ServiceSettings& s = *app.settings;
  net::Request request;
  request.url = s.update_base_url + "/api/programs/latest/" + s.program_id;
  request.total_timeout = std::chrono::seconds(10);

  net::Exchange ex = net::exchange(s, request, /*read_failed_body=*/false);
  if (!ex.head) return {Fetch::Outcome::no_reply, {}, ex.error ? ex.error->message : "no reply"};
  if (!net::is_success(ex.head->status)) return {Fetch::Outcome::bad_status, {}, {}};
  if (ex.error) return {Fetch::Outcome::unreadable, {}, ex.error->message};
  auto document = net::parse_json_body(ex.body);
  if (!document) return {Fetch::Outcome::unreadable, {}, document.error()};
  return {Fetch::Outcome::document, std::move(*document), {}};
}

// The Windows build's file name, when the document names one.
std::optional<std::string> windows_file(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return std::nullopt;
  auto win = files->find("win");
  if (win == files->end() || !win->is_string()) return std::nullopt;
  return win->get<std::string>();
}

std::string string_member(const nlohmann::json& doc, const char* key, std::string fallback) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string download_link(const ServiceSettings& s, const std::string& file) {
  return s.update_base_url + "/api/programs/download/" + s.program_id + "/" + file;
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
  Fetch fetch = fetch_latest(app);
  switch (fetch.outcome) {
    case Fetch::Outcome::no_reply:
    case Fetch::Outcome::bad_status:
      return reply_json(not_available);
    case Fetch::Outcome::unreadable:
      return reply_error("Parse failed: " + fetch.error);
    case Fetch::Outcome::document:
      break;
  }
  std::string latest = string_member(fetch.document, "version", "0.0.0");
  if (compare_versions(latest, current) <= 0) return reply_json(not_available);
  auto file = windows_file(fetch.document);
  return reply_json({{"available", true},
                     {"currentVersion", current},
                     {"latestVersion", latest},
                     {"notes", string_member(fetch.document, "notes", "")},
                     {"downloadUrl", file ? download_link(*app.settings, *file) : ""}});
}

CommandResult open_update_download(const AppHandle& app) {
  Fetch fetch = fetch_latest(app);
  switch (fetch.outcome) {
    case Fetch::Outcome::no_reply:
      return reply_error("Request failed: " + fetch.error);
    case Fetch::Outcome::bad_status:
      return reply_error("Could not fetch update info");
    case Fetch::Outcome::unreadable:
      return reply_error("Parse failed: " + fetch.error);
    case Fetch::Outcome::document:
      break;
  }
  auto file = windows_file(fetch.document);
  if (!file) return reply_error("No download URL for this platform");
  // Handed to the system opener as one argument; no shell is involved.
  if (auto error = app.shell->open_url(download_link(*app.settings, *file)))
    return reply_error("Failed to open URL: " + *error);
  return reply_json(true);
}

}  // namespace vorlen
