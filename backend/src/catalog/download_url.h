#pragma once
// The link of one file, looked up by its storage key at the library API.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/http_client.h"

namespace vorlen {

// POST /app/download/url with {"key": key}, for the account's studio or for
// `studio_id`. The link may be empty. Errors read "URL request failed: {}",
// "URL request failed ({status}): {body}", "Failed to parse URL response: {}"
// or "URL missing from response".
[[nodiscard]] Result<std::string> fetch_download_url(const net::Session& http,
                                                     const std::string& session_id,
                                                     const std::string& key,
                                                     std::optional<std::uint64_t> studio_id);

}  // namespace vorlen
