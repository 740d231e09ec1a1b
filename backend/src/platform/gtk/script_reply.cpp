#include "platform/gtk/script_reply.h"

namespace vorlen::platform::gtk {

std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(fixed);
  g_free(fixed);
  return result;
}

ScriptReply::ScriptReply(Key, WebKitScriptMessageReply* reply, JSCContext* context,
                         std::string what)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      what_(std::move(what)) {}

std::shared_ptr<ScriptReply> ScriptReply::take(WebKitScriptMessageReply* reply, JSCContext* context,
                                               std::string what) {
  auto owned = std::make_unique<ScriptReply>(Key{}, reply, context, std::move(what));
  // The last holder may be a worker thread: the release then moves to the
  // main thread, which owns the WebKit objects.
  return std::shared_ptr<ScriptReply>(owned.release(), [](ScriptReply* r) {
    std::unique_ptr<ScriptReply> release(r);
    if (!on_main_thread())
      post_to_main([held = std::make_shared<std::unique_ptr<ScriptReply>>(std::move(release))] {
        held->reset();
      });
  });
}

ScriptReply::~ScriptReply() {
  // A promise must never stay pending, nor resolve as if a command had
  // answered when it did not.
  answer(false, what_ + " was not answered");
  webkit_script_message_reply_unref(reply_);
}

void ScriptReply::answer(bool ok, const std::string& text) {
  if (answered_) return;
  answered_ = true;
  if (before_answer_) {
    try {
      before_answer_();
    } catch (...) {
      // The answer goes out all the same.
    }
  }
  if (ok) {
    JSCValue* value = jsc_value_new_string(context_.get(), valid_utf8(text).c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply_, valid_utf8(text).c_str());
  }
}

AnswerFunction responder_for(std::shared_ptr<ScriptReply> reply) {
  return [reply = std::move(reply)](bool ok, std::string text) {
    post_to_main([reply, ok, text = std::move(text)] { reply->answer(ok, text); });
  };
}

}  // namespace vorlen::platform::gtk
