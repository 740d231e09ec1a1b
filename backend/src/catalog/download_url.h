#pragma once
// The link of one file, looked up by its storage key at the library API.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/http_client.h"
#include "net/service_request.h"

namespace vorlen {

// POST /app/download/url with {"key": key}, for the account's studio or for
// `studio_id`, in the halves a caller that runs the request itself needs
// (the engine): the request, its failure texts, and the link read from the
// reply. The link may be empty. Errors read "URL request failed: {}",
// "URL request failed ({status}): {body}", "Failed to parse URL response: {}"
// or "URL missing from response".
[[nodiscard]] net::Request download_url_request(const net::HttpClient& http,
                                                const std::string& session_id,
                                                const std::string& key,
                                                std::optional<std::uint64_t> studio_id);
[[nodiscard]] const net::FailureTexts& download_url_texts();
[[nodiscard]] Result<std::string> read_download_url(Result<net::Response> response);

}  // namespace vorlen
