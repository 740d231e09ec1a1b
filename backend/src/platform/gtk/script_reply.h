#pragma once
// The answer to one message of the page bridge. It is created, answered and
// released on the main thread only; the dispatcher's responder may be called
// and dropped on any thread.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/dispatch.h"
#include "platform/gtk/main_thread.h"

namespace vorlen::platform::gtk {

class ScriptReply {
  struct Key {};

 public:
  // Takes a reference to `reply`; `what` names the request in the answer
  // given when nobody answered it.
  [[nodiscard]] static std::shared_ptr<ScriptReply> take(WebKitScriptMessageReply* reply,
                                                         JSCContext* context, std::string what);
  ScriptReply(Key, WebKitScriptMessageReply* reply, JSCContext* context, std::string what);
  ~ScriptReply();
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;

  // Resolves the page's promise with JSON text, or rejects it with `text`.
  // Only the first answer counts. Main thread only.
  void answer(bool ok, const std::string& text);
  // Runs on the main thread just before the answer goes to the page.
  void before_answer(std::function<void()> hook) { before_answer_ = std::move(hook); }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
  std::string what_;
  std::function<void()> before_answer_;
  bool answered_ = false;
};

// A responder for the command dispatcher: callable from any thread, answers
// on the main thread.
[[nodiscard]] AnswerFunction responder_for(std::shared_ptr<ScriptReply> reply);

// `text` with every invalid UTF-8 sequence replaced, as GLib strings need.
[[nodiscard]] std::string valid_utf8(const std::string& text);

}  // namespace vorlen::platform::gtk
