#pragma once
// Hosts, keys and digests the back end talks with. Fixed when the program is
// built; tests build their own value pointing at a fake service on loopback.

#include <chrono>
#include <string>

namespace vorlen {

struct ServiceSettings {
  std::string auth_base_url;        // scheme and host, no trailing "/"
  std::string api_base_url;         // scheme and host, no trailing "/"
  std::string storage_host;         // host of signed artwork links
  std::string studio_site_domain;   // studio sites live under it
  std::string user_agent_token;     // 34 lowercase hex digits
  std::string app_key;              // sent to the sign-in host
  std::string artwork_signing_key;  // HMAC key of artwork links
  std::string admin_key_hash;       // SHA-256 of the administrator key, lowercase hex
  std::string update_base_url;      // scheme and host of the update host
  std::string program_id;           // the program's key on the update host

  // Idle read time-out of every request (60 s; tests shorten it).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};

  // Test builds only: every request connects to this "host:port" whatever
  // its URL names, and trusts one more CA. Both empty in the shipped program.
  std::string connect_to;
  std::string extra_ca_file;

  // The full user agent sent on every request.
  [[nodiscard]] std::string user_agent() const;
};

// The settings compiled into this build. In test builds the environment
// variables VORLEN_TEST_CONNECT_TO and VORLEN_TEST_CA_FILE fill the two
// test knobs, and VORLEN_TEST_READ_TIMEOUT_MS shortens `read_timeout`; the
// shipped program reads no environment variable.
[[nodiscard]] ServiceSettings build_service_settings();

}  // namespace vorlen
