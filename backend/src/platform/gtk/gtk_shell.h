#pragma once
// The window shell on GTK3 and WebKitGTK: one window holding one web view
// that shows the embedded page. Its objects live on the main thread; the
// Shell methods post their work there.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_backlog.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/script_reply.h"
#include "platform/native_shell.h"
#include "platform/page_bridge.h"

namespace vorlen::platform::gtk {

// The page gets at most one evaluation of events in this time. Each one
// changes what the page shows, and each change is a repaint: once a frame, a
// running job kept the web process painting all the time. An event after a
// quiet spell still goes at once.
inline constexpr gint64 kEventIntervalUs = 250'000;

class GtkShell final : public NativeShell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {}
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_command_handler(CommandHandler handler) override;
  void build(const AppContext& ctx) override;
  void run() override;

  void emit(const std::string& event, const std::string& payload_json) override;
  void pick_folder(const std::string& title, FolderChosen done) override;
  Result<void> open_url(const std::string& url) override;

  // Main thread only, from the signal handlers.
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void window_destroyed();
  // Brings the main window to the front, also from another workspace or
  // from minimized; nothing before the window exists.
  void present();
  // Offers the desktop's single-instance service for this home (see
  // ShellOptions::instance_identity). Needs the toolkit initialised.
  void offer_hand_over(const std::string& instance_identity);
  [[nodiscard]] WebKitWebView* view() const { return view_; }
  // Main thread only: sends the waiting events when the page may take them.
  void deliver_events();
  // Main thread only: sends the waiting events at once, so that an answer
  // given next never reaches the page ahead of an event emitted before it.
  void send_waiting_events();
  void events_delivered();
  void delivery_timer_fired();

 private:
  void run_operation(const BridgeRequest& request, const std::shared_ptr<ScriptReply>& reply);
  void send_events(const std::vector<EventBacklog::Event>& events);
  [[nodiscard]] std::string top_frame_uri() const;
  GtkWidget* create_view(WebKitUserContentManager* content);
  void create_window(GtkWidget* view);
#ifdef VORLEN_TEST_BUILD
  void enable_automation();
  void run_test_hook(const BridgeRequest& request, const std::shared_ptr<ScriptReply>& reply);
#endif

  ShellOptions options_;
  CommandHandler handler_;
  // Events wait here, in the order emitted, until the main thread sends all
  // of them to the page in one evaluation: at most four a second, and the
  // next only once the page has run the last.
  EventBacklog events_{kEventIntervalUs};
  std::optional<AppContext> app_;
  std::string token_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<GtkApplication> application_;  // the single-instance service, or none
  GtkWindow* window_ = nullptr;             // owned by GTK's list of toplevels
  WebKitWebView* view_ = nullptr;           // child of window_
};

// Connects `callback` with a weak handle to `shell` as its user data; the
// callback gets the shell back through locked_shell().
gulong connect_weak(gpointer instance, const char* signal, GCallback callback,
                    const std::shared_ptr<GtkShell>& shell);
[[nodiscard]] std::shared_ptr<GtkShell> locked_shell(gpointer data);

}  // namespace vorlen::platform::gtk
