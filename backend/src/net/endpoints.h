#pragma once
// Paths of the service's endpoints, joined to the base URLs of the settings.

namespace vorlen::net::endpoints {

inline constexpr const char* kLogin = "/api/auth/login";                    // sign-in host
inline constexpr const char* kLegacyLogin = "/app/download/legacy-login";   // library API
inline constexpr const char* kCatalog = "/app/download/catalog";            // library API
inline constexpr const char* kDownloadUrl = "/app/download/url";            // library API
inline constexpr const char* kSearchStudio = "/app/searchStudio";           // library API
inline constexpr const char* kLatestProgram = "/api/programs/latest/";      // update host + id
inline constexpr const char* kProgramDownload = "/api/programs/download/";  // + id + "/" + file

}  // namespace vorlen::net::endpoints
