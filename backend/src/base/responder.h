#pragma once
// How a command answers the page: exactly once, from any thread, at once or
// later (a handler may keep its responder until a dialog closes). Copies
// share one answer: the first answer counts, later ones are dropped. When the
// last copy goes without an answer, the call is answered with an error, so
// the page never waits for ever.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/command_result.h"

namespace vorlen {

// What the shell gives for one call: (true, JSON text) or (false, error
// message). Called at most once. Callable from any thread.
using AnswerFunction = std::function<void(bool ok, std::string text)>;

class Responder {
 public:
  // `command` names the call in the error sent when nobody answers.
  Responder(std::string_view command, AnswerFunction answer);

  // Sends the result: its JSON text, or its error's message. Only the first
  // answer of all copies is sent; returns whether this one was.
  bool answer(CommandResult result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

[[nodiscard]] std::string unanswered_message(std::string_view command);

}  // namespace vorlen
