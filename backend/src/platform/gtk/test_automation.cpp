// Test builds only: the automation mode that lets WebKitWebDriver drive the
// window, and the hook that emits an event (or a burst of them) from a worker
// thread. The shipped program has neither.

#ifdef VORLEN_TEST_BUILD

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_shell.h"

namespace vorlen::platform::gtk {
namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto shell = locked_shell(data);
  return shell ? shell->view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto shell = locked_shell(data);
  if (!shell) return;
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(kProductName);
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, 1, 0, 9);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the one existing view; it never gets a new one.
  connect_weak(session, "create-web-view", G_CALLBACK(on_create_web_view), shell);
}

}  // namespace

void GtkShell::enable_automation() {
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  connect_weak(context_.get(), "automation-started", G_CALLBACK(on_automation_started),
               shared_from_this());
}

void GtkShell::run_test_hook(const BridgeRequest& request,
                             const std::shared_ptr<ScriptReply>& reply) {
  if (request.name != "emit_from_worker")
    return reply->answer(false, command_not_found_message(request.name));
  const nlohmann::json args(request.args);
  auto event = args.find("event");
  if (event == args.end() || !event->is_string() || !is_valid_event_name(event->get<std::string>()))
    return reply->answer(false, "invalid args for emit_from_worker: `event`");
  // `payloads`: a burst of events, one for each, emitted back to back.
  std::vector<std::string> payloads;
  auto dump = [](const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (auto many = args.find("payloads"); many != args.end() && many->is_array()) {
    for (const auto& p : *many) payloads.push_back(dump(p));
  } else {
    payloads.push_back(args.contains("payload") ? dump(args["payload"]) : "null");
  }
  // `spacingMs`: the time between two events of the burst (none by default).
  int spacing_ms = 0;
  if (auto spacing = args.find("spacingMs"); spacing != args.end()) {
    if (!spacing->is_number_unsigned() || spacing->get<std::uint64_t>() > 10'000)
      return reply->answer(false, "invalid args for emit_from_worker: `spacingMs`");
    spacing_ms = spacing->get<int>();
  }
  // A thread of its own, not the main thread: the events have to cross over.
  std::thread([weak = weak_from_this(), event = event->get<std::string>(),
               payloads = std::move(payloads), spacing_ms, reply] {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      if (i > 0 && spacing_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(spacing_ms));
      auto shell = weak.lock();
      if (!shell) break;
      shell->emit(event, payloads[i]);
    }
    post_to_main([reply] { reply->answer(true, "null"); });
  }).detach();
}

}  // namespace vorlen::platform::gtk

#endif
