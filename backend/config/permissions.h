#pragma once
// Which built-in shell operations the page may call. The program's own
// commands never consult this list.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlen {

// One grant: operations (as "facility.operation") allowed to windows whose
// label matches, for pages served from the embedded assets only.
struct Capability {
  std::vector<std::string> windows;   // exact labels: no pattern holds a wildcard
  std::vector<std::string> webviews;  // none
  bool local_pages_only = true;
  std::vector<std::string> allowed;  // the resolved allow-list
};

[[nodiscard]] Capability default_capability();

struct AccessRequest {
  std::string_view operation;  // "event.listen"
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = true;
};

// Whether the request may run; otherwise ErrorKind::refused with the
// rejection message.
[[nodiscard]] Result<void> check_access(const Capability& cap, const AccessRequest& req);

}  // namespace vorlen
