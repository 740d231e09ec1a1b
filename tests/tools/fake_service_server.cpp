// The fake service as a program of its own, for the tests that drive the real
// window: it stands in for every host (HTTPS with a CA made at start), serves
// the accounts, studios, catalogs and files of a scenario file, and takes
// faults and reports what it received through /__control/ routes.
//
//   vorlen-fake-service SCENARIO.json
// prints one line of JSON once it listens:
//   {"port":N,"connect_to":"127.0.0.1:N","ca_file":"/tmp/.../ca.pem"}
// and serves until its standard input closes or it gets SIGTERM.
//
// Scenario:
//   {"accounts": [{"email", "password", "session_id", "via": "primary"|"legacy",
//                  "name", "picture", "studio_id"}],
//    "studios":  [{"id", "name", "url",
//                  "files":    [{"key", "path", "size", "catalog_size"}], (file list)
//                  "postings": [{"id", "title", "videos": [{"id", "size"}],
//                                "audios": [...], "pdfs": [...]}],       (or postings)
//                  "playlists": [{"id", "title", "posting_ids": [...]}],
//                  "catalog":  {...}}],                     (optional: the catalog reply as is)
//    "update":   {"version": "1.0.9"},
//    "keep_alive_requests": N,   (requests served on one connection; default 1)
//    "threads": N}               (threads serving connections; default the library's)
// A file's "path" may be any JSON value and goes into the catalog as it is;
// "catalog_size" (default "size") is the size the catalog states, "size" the
// bytes served. A studio with "catalog" answers that reply whole, and still
// serves the links and bytes of its "files".
// A file's bytes are made from its key (or media id) and size, so the same
// scenario always serves the same bytes; GET /__control/files lists every
// served file with its link path, size and SHA-256.
//
// Control routes (plain JSON):
//   GET  /__control/requests        every request so far: method, path, query, headers
//   POST /__control/faults          {"path": exact path, "replies": [Reply...]}: the next
//                                   requests to that path get these replies in turn, then
//                                   the normal one again. Reply: {"status", "body",
//                                   "drop_after", "piece_size", "piece_delay_ms",
//                                   "head_delay_ms", "ranges", "headers": {name: value}}.
//                                   A 200 or 206 without "body" sends the file's bytes.
//   POST /__control/clear-faults
//   POST /__control/pace            {"piece_size", "piece_delay_ms"}: every normal file
//                                   reply from now on trickles so (zeros: at once)

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/planner.h"
#include "support/bytes.h"
#include "support/fake_service.h"

namespace {

using nlohmann::json;
using vorlen::testing::FakeService;
using vorlen::testing::LoggedRequest;
using vorlen::testing::Reply;
using vorlen::testing::sha256_hex;
namespace paths = vorlen::testing::fake_paths;

// Bytes of a served file: a repeating pattern seeded by its name, so a shifted
// or doubled range never matches by accident.
std::string make_bytes(const std::string& seed, std::uint64_t size) {
  std::string out(size, '\0');
  std::uint64_t x = std::hash<std::string>{}(seed) | 1;
  for (std::uint64_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

Reply reply_from(const json& r) {
  Reply reply;
  reply.status = r.value("status", 200);
  if (r.contains("body"))
    reply.body = r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump();
  if (r.contains("drop_after")) reply.drop_after = r["drop_after"].get<std::size_t>();
  reply.piece_size = r.value("piece_size", std::size_t{0});
  reply.piece_delay = std::chrono::milliseconds(r.value("piece_delay_ms", 0));
  reply.head_delay = std::chrono::milliseconds(r.value("head_delay_ms", 0));
  reply.ranges = r.value("ranges", true);
  const json headers = r.value("headers", json::object());
  for (const auto& [name, value] : headers.items())
    reply.headers.emplace_back(name, value.get<std::string>());
  return reply;
}

// Routes of one scenario on one service, with faults that tests queue.
class Scenario {
 public:
  Scenario(FakeService& svc, json scenario) : svc_(svc), scenario_(std::move(scenario)) {}

  void install() {
    auto settings = svc_.settings();
    svc_.set_handler("POST", paths::login,
                     [this](const LoggedRequest& r) { return login(r, "primary"); });
    svc_.set_handler("POST", paths::legacy_login,
                     [this](const LoggedRequest& r) { return login(r, "legacy"); });
    svc_.set_handler("GET", paths::catalog, [this](const LoggedRequest& r) { return catalog(r); });
    svc_.set_handler("POST", paths::download_url,
                     [this](const LoggedRequest& r) { return link(r); });
    svc_.set_handler("GET", paths::search_studio,
                     [this](const LoggedRequest& r) { return search(r); });
    const auto program_id = settings.program_id;
    const json update = scenario_.value("update", json::object());
    svc_.set_reply(
        "GET", paths::update_latest(program_id),
        Reply::json({{"version", update.value("version", "1.0.9")}, {"notes", "Fixes"}}));

    for (const auto& studio : list("studios")) add_studio_files(studio, settings);

    svc_.set_handler("GET", "/__control/requests",
                     [this](const LoggedRequest&) { return requests(); });
    svc_.set_handler("GET", "/__control/files",
                     [this](const LoggedRequest&) { return Reply::json(files_); });
    svc_.set_handler("POST", "/__control/faults", [this](const LoggedRequest& r) {
      const json body = r.json();
      std::lock_guard lock(mutex_);
      for (const auto& reply : body.at("replies"))
        faults_[body.at("path")].push_back(reply_from(reply));
      return Reply::json({{"ok", true}});
    });
    svc_.set_handler("POST", "/__control/pace", [this](const LoggedRequest& r) {
      const json body = r.json();
      std::lock_guard lock(mutex_);
      pace_piece_size_ = body.value("piece_size", std::size_t{0});
      pace_delay_ = std::chrono::milliseconds(body.value("piece_delay_ms", 0));
      return Reply::json({{"ok", true}});
    });
    svc_.set_handler("POST", "/__control/clear-faults", [this](const LoggedRequest&) {
      std::lock_guard lock(mutex_);
      faults_.clear();
      return Reply::json({{"ok", true}});
    });
  }

 private:
  // The next queued fault for this path, if any.
  std::optional<Reply> take_fault(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(path);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    Reply r = it->second.front();
    it->second.erase(it->second.begin());
    return r;
  }

  // A list of the scenario by reference (value() would copy it).
  const json& list(const char* key) const {
    static const json empty = json::array();
    auto it = scenario_.find(key);
    return it != scenario_.end() && it->is_array() ? *it : empty;
  }

  const json* account_by_session(const LoggedRequest& r) const {
    auto sid = r.header("X-QEB-SESSION");
    if (!sid) return nullptr;
    for (const auto& a : list("accounts"))
      if (a.value("session_id", "") == *sid) return &a;
    return nullptr;
  }

  const json* studio_by_id(std::uint64_t id) const {
    for (const auto& s : list("studios"))
      if (s.value("id", std::uint64_t{0}) == id) return &s;
    return nullptr;
  }

  Reply login(const LoggedRequest& r, const std::string& via) {
    if (auto f = take_fault(r.path)) return *f;
    const json body = r.json();
    for (const auto& a : list("accounts")) {
      if (a.value("email", "") != body.value("email", "") ||
          a.value("password", "") != body.value("password", ""))
        continue;
      if (a.value("via", "primary") != via)
        return Reply::json({{"error", "Use the other sign-in"}}, 401);
      json user = {{"email", a.value("email", "")}, {"name", a.value("name", "")}};
      if (a.contains("picture")) user["picture"] = a["picture"];
      return Reply::json({{"session_id", a.value("session_id", "")}, {"user", user}});
    }
    if (via == "primary") return Reply::json({{"error", "Invalid credentials"}}, 401);
    return Reply::json({{"message", "Invalid email or password"}}, 401);
  }

  Reply catalog(const LoggedRequest& r) {
    if (auto f = take_fault(r.path)) return *f;
    const json* account = account_by_session(r);
    if (!account) return Reply::json({{"error", "Unauthorized"}}, 401);
    std::uint64_t id = account->value("studio_id", std::uint64_t{0});
    if (auto wanted = r.param("studioId")) id = std::stoull(*wanted);
    const json* studio = studio_by_id(id);
    if (!studio) return Reply::json({{"error", "No such studio"}}, 404);
    if (studio->contains("catalog")) return Reply::json((*studio)["catalog"]);
    return Reply::json(catalog_of(*studio));
  }

  json catalog_of(const json& studio) const {
    json out;
    out["studio"] = {
        {"id", studio["id"]}, {"name", studio.value("name", "")}, {"url", studio.value("url", "")}};
    std::uint64_t total_files = 0, total_bytes = 0;
    if (studio.contains("files")) {
      out["files"] = json::array();
      for (const auto& f : studio["files"]) {
        const json& size = f.contains("catalog_size") ? f["catalog_size"] : f["size"];
        out["files"].push_back({{"key", f["key"]}, {"friendly_path", f["path"]}, {"size", size}});
        ++total_files;
        if (size.is_number_unsigned()) total_bytes += size.get<std::uint64_t>();
      }
    }
    if (studio.contains("postings")) {
      out["playlists"] = studio.value("playlists", json::array());
      out["postings"] = json::object();
      for (const auto& p : studio["postings"]) {
        json posting = {{"title", p.value("title", "")}};
        for (const char* kind : {"videos", "audios", "pdfs"}) {
          if (!p.contains(kind)) continue;
          posting[kind] = p[kind];
          for (const auto& m : p[kind]) {
            ++total_files;
            total_bytes += m["size"].get<std::uint64_t>();
          }
        }
        out["postings"][std::to_string(p["id"].get<std::uint64_t>())] = posting;
      }
    }
    out["stats"] = {{"total_files", total_files}, {"total_bytes", total_bytes}};
    return out;
  }

  Reply link(const LoggedRequest& r) {
    if (auto f = take_fault(r.path)) return *f;
    if (!account_by_session(r)) return Reply::json({{"error", "Unauthorized"}}, 401);
    const std::string key = r.json().value("key", "");
    auto it = links_.find(key);
    if (it == links_.end()) return Reply::json({{"error", "Unknown key"}}, 404);
    return Reply::json({{"url", it->second}});
  }

  Reply search(const LoggedRequest& r) {
    const std::string query = r.param("query").value_or("");
    json result = json::array();
    for (const auto& s : list("studios")) {
      const std::string name = s.value("name", "");
      if (name.find(query) != std::string::npos)
        result.push_back({{"id", s["id"]}, {"organization", name}, {"url", s.value("url", "")}});
    }
    return Reply::json({{"result", result}});
  }

  Reply requests() const {
    json out = json::array();
    for (const auto& r : svc_.requests()) {
      if (r.path.rfind("/__control/", 0) == 0) continue;
      json headers = json::object();
      for (const auto& [name, value] : r.headers) headers[name] = value;
      out.push_back(
          {{"method", r.method}, {"path", r.path}, {"query", r.raw_query}, {"headers", headers}});
    }
    return Reply::json(out);
  }

  // Serves one file at `path`, with faults taking precedence.
  void serve(const std::string& path, const std::string& seed, std::uint64_t size, json listing) {
    auto bytes = std::make_shared<std::string>(make_bytes(seed, size));
    listing["link_path"] = path;
    listing["size"] = size;
    listing["sha256"] = sha256_hex(*bytes);
    files_.push_back(listing);
    svc_.set_handler("GET", path, [this, path, bytes](const LoggedRequest&) {
      if (auto f = take_fault(path)) {
        if (f->body.empty() && (f->status == 200 || f->status == 206)) f->body = *bytes;
        return *f;
      }
      Reply reply = Reply::file(*bytes);
      std::lock_guard lock(mutex_);
      reply.piece_size = pace_piece_size_;
      reply.piece_delay = pace_delay_;
      return reply;
    });
  }

  void add_studio_files(const json& studio, const vorlen::ServiceSettings& settings) {
    const auto studio_id = studio["id"].get<std::uint64_t>();
    for (const auto& f : studio.value("files", json::array())) {
      const std::string key = f["key"];
      const std::string path = "/files/" + std::to_string(studio_id) + "/" + key;
      links_[key] = "https://files.vorlen.example" + path;
      serve(path, key, f["size"], {{"studio_id", studio_id}, {"key", key}, {"path", f["path"]}});
    }
    auto site = vorlen::studio_site_base(studio.value("url", std::string()), settings);
    if (!site) return;
    static const std::map<std::string, std::string> kinds = {
        {"videos", "video"}, {"audios", "audio"}, {"pdfs", "pdf"}};
    for (const auto& p : studio.value("postings", json::array())) {
      for (const auto& [list, kind] : kinds) {
        for (const auto& m : p.value(list, json::array())) {
          const std::string link =
              vorlen::build_media_link(*site, p["id"].get<std::uint64_t>(),
                                       m["id"].get<std::uint64_t>(), p.value("title", ""), kind);
          const auto slash = link.find('/', link.find("://") + 3);
          serve(link.substr(slash), kind + std::to_string(m["id"].get<std::uint64_t>()), m["size"],
                {{"studio_id", studio_id},
                 {"posting_id", p["id"]},
                 {"media_id", m["id"]},
                 {"kind", kind}});
        }
      }
    }
  }

  FakeService& svc_;
  json scenario_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> faults_;
  std::map<std::string, std::string> links_;
  json files_ = json::array();
  std::size_t pace_piece_size_ = 0;
  std::chrono::milliseconds pace_delay_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorlen-fake-service SCENARIO.json\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  json scenario = json::parse(in, nullptr, false);
  if (scenario.is_discarded()) {
    std::fprintf(stderr, "vorlen-fake-service: %s is not JSON\n", argv[1]);
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server's threads inherit it

  FakeService svc(FakeService::Options{
      .https = true,
      .keep_alive_requests = scenario.value("keep_alive_requests", std::size_t{1}),
      .threads = scenario.value("threads", std::size_t{0})});
  Scenario routes(svc, std::move(scenario));
  routes.install();
  std::cout << json{{"port", svc.port()},
                    {"connect_to", svc.host_port()},
                    {"ca_file", svc.ca_file()}}
                   .dump()
            << std::endl;

  // Serve until standard input closes or a stop signal arrives.
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    timespec zero{0, 0};
    if (sigtimedwait(&stop_signals, nullptr, &zero) > 0) break;
    if (poll(&fd, 1, 200) > 0) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  return 0;
}
