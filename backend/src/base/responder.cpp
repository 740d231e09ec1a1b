/*
 * Passes one command's answer to the stored function. Copies of a Responder share a State, and
 * both answer() and the State's destructor go through deliver(), whose flag lets a single answer
 * pass.
 */
#include "base/responder.h"

#include <atomic>
#include <utility>

namespace vorlen {

struct Responder::State {
  std::string command;
  AnswerFunction send;
  std::atomic<bool> answered{false};

  State(std::string_view name, AnswerFunction f) : command(name), send(std::move(f)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The last copy went without an answer: the page must not wait for ever.
    try {
      // After an earlier answer the flag is set, so this sends nothing.
      deliver(false, unanswered_message(command));
    } catch (...) {
      // A destructor lets nothing escape.
    }
  }

  bool deliver(bool ok, std::string text) {
    // Setting and testing are one atomic step, so two threads answering together cannot both send.
    if (answered.exchange(true)) return false;
    if (send) send(ok, std::move(text));
    return true;
  }
};

Responder::Responder(std::string_view command, AnswerFunction answer)
    : state_(std::make_shared<State>(command, std::move(answer))) {}

bool Responder::answer(CommandResult result) const {
  if (result) return state_->deliver(true, std::move(*result));
  return state_->deliver(false, std::move(result.error().message));
}

std::string unanswered_message(std::string_view command) {
  return "Command " + std::string(command) + " was not answered";
}

}  // namespace vorlen
