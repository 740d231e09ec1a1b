/*
 * Runs one window with one web view and carries the traffic between the page and the back end.
 * build() puts the scheme, the message channel and the injected script in place, then creates the
 * view and loads the page; run() holds the main loop until the window is destroyed. Requests from
 * the page come in as script messages and are parsed, checked and answered through a ScriptReply.
 * Events go the other way, through a backlog that is sent in batches. Callbacks that need the
 * shell hold it weakly, so one that comes late finds it gone and leaves it alone.
 */
#include "platform/gtk/gtk_shell.h"

#include <stdexcept>

#include "platform/gtk/app_scheme.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/url_opener.h"

namespace vorlen::platform {

std::shared_ptr<NativeShell> make_native_shell(int& argc, char**& argv,
                                               const ShellOptions& options) {
  // gtk_init_check reports a missing display through its result, where gtk_init would end the
  // process.
  if (!gtk_init_check(&argc, &argv)) throw std::runtime_error("cannot open the display");
  // The calling thread becomes the one on_main_thread() compares with, so run() has to be called
  // on it too.
  gtk::remember_main_thread();
  // The shell must live in a shared_ptr, because build() calls shared_from_this().
  auto shell = std::make_shared<gtk::GtkShell>(options);
  shell->offer_hand_over(options.instance_identity);
  return shell;
}

}  // namespace vorlen::platform

namespace vorlen::platform::gtk {
namespace {

using WeakShell = std::weak_ptr<GtkShell>;

// Navigation stays on the app's own pages, in every frame; nothing opens a
// new window, and a reply WebKit cannot show is never saved as a download.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_page(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);  // links out, dropped files, other schemes
      // TRUE tells WebKit that the decision has been made here; FALSE, as for a reply it can show,
      // leaves it to WebKit's default handling.
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// Without a view from here, WebKit has nowhere to open a new window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The view asks to close (a WebDriver session ending, or a script closing
// the window): the window goes, and with it the program.
void on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // A view that sits in no window is its own toplevel, hence the type check.
  if (GTK_IS_WINDOW(toplevel)) gtk_widget_destroy(toplevel);
}

// The page's process died (a page script that exhausted it, or a crash):
// the back end and its downloads go on, so the page is loaded again and
// picks the job up as at start-up, instead of leaving a blank window.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  // A process that was ended through the API was meant to go, and a reload would start it again.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  webkit_web_view_reload(view);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  if (auto shell = locked_shell(data)) shell->window_destroyed();
  // The window can be destroyed before run() has started a loop, and then there is none to quit.
  // run() sees the cleared window_ and returns at once.
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto shell = locked_shell(data);
  if (!shell) return FALSE;  // WebKit answers with undefined
  try {
    shell->handle_message(value, reply);
  } catch (...) {
    // Nothing may unwind through WebKit's C frames; a reply that was taken
    // and not answered rejects the call when it is released.
  }
  // TRUE means that the reply is dealt with here, even if the answer comes later: ScriptReply
  // holds its own reference to it.
  return TRUE;
}

void on_events_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  // The script's result is of no interest, but the end of the call is, whether it worked or
  // failed: events_delivered() has to run either way, so that the backlog learns the batch is no
  // longer under way.
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);  // a page between loads has no listeners: nothing to report
  // An async callback has no destroy notify, so the handle given in send_events() is taken back
  // and freed here.
  std::unique_ptr<WeakShell> weak(static_cast<WeakShell*>(data));
  if (auto shell = weak->lock()) shell->events_delivered();
}

gboolean on_delivery_timer(gpointer data) {
  if (auto shell = locked_shell(data)) shell->delivery_timer_fired();
  // The timer runs once; deliver_events() adds a new one when it has to wait again.
  return G_SOURCE_REMOVE;
}

}  // namespace

gulong connect_weak(gpointer instance, const char* signal, GCallback callback,
                    const std::shared_ptr<GtkShell>& shell) {
  // A strong handle would keep the shell alive for as long as the connection lasts.
  return g_signal_connect_data(instance, signal, callback,
                               give_to_glib(std::make_unique<WeakShell>(shell)),
                               release_closure_data<WeakShell>, GConnectFlags{});
}

// Gives null once the shell is gone. The caller keeps the returned pointer during its call, so the
// shell cannot be destroyed halfway through.
std::shared_ptr<GtkShell> locked_shell(gpointer data) {
  return data != nullptr ? static_cast<WeakShell*>(data)->lock() : nullptr;
}

void GtkShell::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

void GtkShell::build(const AppContext& ctx) {
  app_ = ctx;
  // The same token goes into the injected script, into each batch of events and into the check of
  // incoming requests, so it has to be set before any of them.
  token_ = new_bridge_token();
  context_.reset(webkit_web_context_new());
  register_app_scheme(context_.get(), *app_);
#ifdef VORLEN_TEST_BUILD
  if (options_.automation) enable_automation();
#endif

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string channel(kBridgeChannel);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content.get(), channel.c_str(), nullptr))
    throw std::runtime_error("cannot register the page bridge");
  // The signal's detail is the channel name, so the handler gets the messages of this channel
  // only.
  connect_weak(content.get(), ("script-message-with-reply-received::" + channel).c_str(),
               G_CALLBACK(on_script_message), shared_from_this());
  const std::string app_pages = std::string(kAppOrigin) + "/*";
  // The script carries the token, so it is injected only into pages that match this
  // null-terminated list, and only into the top frame.
  const gchar* allowed[] = {app_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  // The channel and the script are already in the content manager, and loading comes last, so the
  // first page finds the bridge in place before its own scripts run.
  create_window(create_view(content.get()));
  const std::string page = std::string(kAppOrigin) + "/" + app_->window.page;
  webkit_web_view_load_uri(view_, page.c_str());
}

GtkWidget* GtkShell::create_view(WebKitUserContentManager* content) {
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  // The page is a plain document: painting what changed in the web process
  // costs little. Composited, each change redraws its layers through GL, and
  // on a machine without a GPU (a software GL renderer) a job of a few
  // seconds cost seconds of CPU in the web process.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef VORLEN_TEST_BUILD
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
  const gboolean automation = options_.automation ? TRUE : FALSE;
#else
  const gboolean automation = FALSE;
#endif
  // WebKitGTK's view binds no zoom keys, and the shell adds none.
  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content,
      "settings", settings.get(), "is-controlled-by-automation", automation, nullptr));
  // These four handlers work from the view alone and get no user data.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  // The view still has a floating reference, which gtk_container_add() takes over in
  // create_window(); view_ itself owns nothing.
  view_ = WEBKIT_WEB_VIEW(view);
  return view;
}

void GtkShell::create_window(GtkWidget* view) {
  const WindowConfig& config = app_->window;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(widget);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_role(window_, config.label.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_focus_on_map(window_, config.focus);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  const WindowIcon& icon = app_->default_icon;
  // The pixbuf reads four bytes for each pixel, so a 32 by 32 icon needs exactly 4096 bytes. With
  // any other length no icon is set.
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    // The pixels are borrowed from app_, not copied, so app_ must keep them in place for as long
    // as the icon is in use.
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window_, pixbuf.get());
  }

  gtk_container_add(GTK_CONTAINER(widget), view);
  connect_weak(widget, "destroy", G_CALLBACK(on_window_destroy), shared_from_this());
  // The state is requested before the window is shown, so that it need not appear at its default
  // size first.
  if (config.maximized) gtk_window_maximize(window_);
  if (config.fullscreen) gtk_window_fullscreen(window_);
  gtk_widget_show_all(widget);
  gtk_widget_grab_focus(view);
  if (config.focus) gtk_window_present(window_);
}

void GtkShell::run() {
  // Without a window there would be no destroy signal left to end the loop. This is the case
  // before build() and after the window has gone.
  if (window_ == nullptr) return;
  gtk_main();
}

void GtkShell::window_destroyed() {
  // GTK frees both widgets. The null pointers tell send_events(), top_frame_uri() and tasks still
  // queued by pick_folder() that there is nothing left to use.
  window_ = nullptr;
  view_ = nullptr;
}

std::string GtkShell::top_frame_uri() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr ? uri : "";
}

void GtkShell::emit(const std::string& event, const std::string& payload_json) {
  // Only the queueing is done on the calling thread. The view is touched later, in the posted
  // task, and no task is posted when push() returns false.
  if (!events_.push(event, payload_json)) return;
  post_to_main([weak = weak_from_this()] {
    if (auto shell = weak.lock()) shell->deliver_events();
  });
}

void GtkShell::deliver_events() {
  EventBacklog::Due due = events_.due(g_get_monotonic_time());
  if (due.wait_us > 0) {
    // The wait is rounded up to whole milliseconds: 1500 µs becomes 2 ms, and 1 µs becomes 1 ms.
    // Rounded down, the timer could fire before the events are due.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>((due.wait_us + 999) / 1000), on_delivery_timer,
        give_to_glib(std::make_unique<WeakShell>(weak_from_this())), release_to_glib<WeakShell>);
    return;
  }
  if (!due.events.empty()) send_events(due.events);
}

void GtkShell::send_waiting_events() {
  // take_all() is used in place of due(), so these events do not wait for the interval.
  const std::vector<EventBacklog::Event> events = events_.take_all();
  if (!events.empty()) send_events(events);
}

void GtkShell::send_events(const std::vector<EventBacklog::Event>& events) {
  // Without a window, or with another page in the top frame, the batch is dropped. sending() is
  // not called in that case, since no completion would follow to match it.
  if (view_ == nullptr || !is_app_page(top_frame_uri())) return;
  // The payloads travel as an argument: no script text is built from them.
  const std::string batch = event_batch_text(events);
  // The dictionary's keys become the parameter names of the function body, so they must agree with
  // the names used in kDeliverEventsBody.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "token", g_variant_new_string(token_.c_str()));
  g_variant_builder_add(&args, "{sv}", "events", g_variant_new_string(batch.c_str()));
  events_.sending(g_get_monotonic_time());
  webkit_web_view_call_async_javascript_function(
      view_, kDeliverEventsBody.data(), static_cast<gssize>(kDeliverEventsBody.size()),
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, on_events_delivered,
      give_to_glib(std::make_unique<WeakShell>(weak_from_this())));
}

void GtkShell::events_delivered() {
  // The batch is marked as finished first; then whatever was queued in the meantime is looked at
  // without waiting for another emit().
  events_.delivered();
  deliver_events();
}

void GtkShell::delivery_timer_fired() {
  // The backlog hears of the timer before deliver_events() asks it again what is due.
  events_.timer_fired();
  deliver_events();
}

void GtkShell::pick_folder(const std::string& title, FolderChosen done) {
  post_to_main([weak = weak_from_this(), title, done = std::move(done)]() mutable {
    auto shell = weak.lock();
    // The window is checked when the task runs, as it may have gone since the call. `done` is
    // still called, with no folder, so that the caller is not left waiting.
    if (!shell || shell->window_ == nullptr) {
      if (done) done(std::nullopt);
      return;
    }
    choose_path(shell->window_, title.empty() ? "Select Download Location" : title, true,
                std::move(done));
  });
}

Result<void> GtkShell::open_url(const std::string& url) { return open_with_default_handler(url); }

void GtkShell::handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  std::string text;
  // A message that is not a string leaves `text` empty and goes through the parser all the same,
  // so the page still gets a reply.
  if (jsc_value_is_string(value)) {
    gchar* chars = jsc_value_to_string(value);
    text = chars != nullptr ? chars : "";
    g_free(chars);
  }
  auto request = parse_bridge_request(text);
  // The reply is taken before any check, so each way out of this function answers it, if need be
  // from its destructor. For a request named "save" that text is "Command save was not answered".
  auto reply = ScriptReply::take(raw_reply, jsc_value_get_context(value),
                                 request ? "Command " + request->name : "The request");
  // Events reach the page in batches, a few a second; an answer waits for
  // none of them, but never passes one that was emitted before it.
  reply->before_answer([weak = weak_from_this()] {
    if (auto shell = weak.lock()) shell->send_waiting_events();
  });
  if (!request) {
    reply->answer(false, request.error().message);
    return;
  }
  // The address is read from the view itself and not taken from the message.
  const bool app_page = from_app_page(*request, token_, top_frame_uri());
  if (auto allowed = check_request(*request, *app_, app_page); !allowed) {
    reply->answer(false, allowed.error().message);
    return;
  }

  switch (request->kind) {
    case RequestKind::command: {
      bool handled = false;
      try {
        // The handler may keep the responder and answer later from another thread. The arguments
        // are moved out, but the name is copied, because the error texts below still need it.
        if (handler_)
          handled =
              handler_(CommandCall{request->name, std::move(request->args), responder_for(reply)});
      } catch (const std::exception& e) {
        // Should the handler have answered before it threw, this second answer is ignored. Other
        // exception types pass on to on_script_message().
        reply->answer(false, "Internal error in " + request->name + ": " + e.what());
        return;
      }
      // This also covers a shell on which no handler has been set.
      if (!handled) reply->answer(false, command_not_found_message(request->name));
      return;
    }
    case RequestKind::operation:
      run_operation(*request, reply);
      return;
    case RequestKind::test_hook:
#ifdef VORLEN_TEST_BUILD
      run_test_hook(*request, reply);
#else
      // Outside a test build, a hook gets the same answer as an unknown command.
      reply->answer(false, command_not_found_message(request->name));
#endif
      return;
  }
}

}  // namespace vorlen::platform::gtk
