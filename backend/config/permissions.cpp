/*
 * Builds the allow-list of shell operations and judges requests against it. default_capability
 * flattens the grouped table of granted_sets into "facility.operation" strings and sorts them;
 * check_access then finds an operation by binary search and goes on to the page's origin and the
 * labels. The two halves are tied by that sort order, and a request has to pass all three checks.
 */
#include "config/permissions.h"

#include <algorithm>

namespace vorlen {
namespace {

struct Facility {
  const char* name;
  std::vector<const char*> operations;
};

// The default sets of the core facilities plus the single grants of
// window close, create and set size, the dialog set and the opener's open.
std::vector<Facility> granted_sets() {
  // The order of groups and names here is free, since default_capability sorts the joined strings.
  // A new entry grants its operation to both windows named there.
  return {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "theme", "title",
        // single grants beyond the window facility's default set
        "close", "create", "set_size"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"opener", {"open"}},
  };
}

}  // namespace

Capability default_capability() {
  Capability cap;
  cap.windows = {"auth", "main"};
  cap.local_pages_only = true;
  // Joins each pair with a dot, so "window" and "close" become "window.close", the form a request
  // must carry in its operation.
  for (const auto& f : granted_sets())
    for (const char* op : f.operations) cap.allowed.push_back(std::string(f.name) + "." + op);
  // check_access searches by halving, so an unsorted list would make it refuse operations that are
  // in fact granted.
  std::sort(cap.allowed.begin(), cap.allowed.end());
  return cap;
}

Result<void> check_access(const Capability& cap, const AccessRequest& req) {
  // The three checks share one message, which names the operation but not the check that failed.
  auto reject = [&] {
    return fail(ErrorKind::refused,
                "Command " + std::string(req.operation) + " not allowed by ACL");
  };
  // Any Capability passed in must have its list sorted in plain string order, also one not built
  // by default_capability.
  if (!std::binary_search(cap.allowed.begin(), cap.allowed.end(), req.operation)) return reject();
  if (cap.local_pages_only && !req.local_page) return reject();
  auto matches = [](const std::vector<std::string>& labels, std::string_view label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  // One matching label is enough. An empty list matches nothing, so with the default capability,
  // which names no webviews, the window label alone decides.
  if (!matches(cap.windows, req.window_label) && !matches(cap.webviews, req.webview_label))
    return reject();
  return {};
}

}  // namespace vorlen
