#pragma once
// The handle that command handlers and the tasks they start carry: the shell
// (events, folder picker, URL opener), the runtime, the settings, the HTTP
// client, the program's version and the home folder. Copied into every task.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "base/shell.h"
#include "config/service_settings.h"
#include "net/http_client.h"

namespace vorlen {

struct AppHandle {
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<const ServiceSettings> settings;
  // The HTTP client every request of the program goes through (same settings).
  std::shared_ptr<const net::HttpClient> http;
  std::string version;  // the program's own version (kVersion)
  // The user's home folder; nothing when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> home_folder;
};

}  // namespace vorlen
