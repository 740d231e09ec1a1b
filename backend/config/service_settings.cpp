/*
 * Copies the values compiled into the build into one ServiceSettings and composes the user agent
 * from its token. Only a test build goes on to let environment variables replace some of them.
 */
#include "config/service_settings.h"

#include <cstdlib>

#include "build_settings.h"

namespace vorlen {

std::string ServiceSettings::user_agent() const {
  return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
         "VorlenDownloader/1.0.0 " +
         user_agent_token;
}

ServiceSettings build_service_settings() {
  ServiceSettings s;
  s.auth_base_url = build::auth_base_url;
  s.api_base_url = build::api_base_url;
  s.storage_host = build::storage_host;
  s.studio_site_domain = build::studio_site_domain;
  s.user_agent_token = build::user_agent_token;
  s.app_key = build::app_key;
  s.artwork_signing_key = build::artwork_signing_key;
  s.admin_key_hash = build::admin_key_hash;
  s.update_base_url = build::update_base_url;
  s.program_id = build::program_id;
#ifdef VORLEN_TEST_BUILD
  // getenv gives null for an unset variable, and a std::string must not be assigned null, so the
  // field then keeps its empty default.
  if (const char* v = std::getenv("VORLEN_TEST_CONNECT_TO")) s.connect_to = v;
  if (const char* v = std::getenv("VORLEN_TEST_CA_FILE")) s.extra_ca_file = v;
  // A shorter idle time-out, so that a stalled reply ends within a window test.
  if (const char* v = std::getenv("VORLEN_TEST_READ_TIMEOUT_MS")) {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    // Takes whole positive numbers: "250" gives 250 ms, while "5s" stops at the "s" and "0" fails
    // the last test, so both leave the default.
    if (end != v && *end == '\0' && ms > 0) s.read_timeout = std::chrono::milliseconds(ms);
  }
#endif
  return s;
}

}  // namespace vorlen
