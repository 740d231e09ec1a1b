#pragma once
// The one error type of the program: a kind that callers branch on and the
// text that describes the failure. Where an error reaches the page, its
// message is the text the page shows.
//
// `Result<T>` is the value or the error. Exceptions are kept for what the
// language or a toolkit forces; task bodies and toolkit callbacks catch them.

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace vorlen {

enum class ErrorKind {
  transport,         // no reply, or the reply broke off: connecting, sending or receiving failed
  timed_out,         // a time limit of the request ended it
  too_large,         // a reply body beyond the request's cap
  http_status,       // the reply's status was not a success
  parse,             // a body or a file that does not read as what it must be
  io,                // a file operation failed
  not_found,         // the file does not exist
  refused,           // refused on purpose: not signed in, wrong key, unsafe value
  invalid_argument,  // a command argument is missing or does not fit
  internal,          // a fault of the program itself
};

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;
  // The HTTP status when a reply's head had arrived before the failure; 0 otherwise.
  int status = 0;

  // The same error with `prefix` put before its message.
  [[nodiscard]] Error prefixed(std::string_view prefix) const {
    return Error{kind, std::string(prefix) + message, status};
  }
};

template <class T>
using Result = tl::expected<T, Error>;

[[nodiscard]] inline tl::unexpected<Error> fail(ErrorKind kind, std::string message,
                                                int status = 0) {
  return tl::unexpected(Error{kind, std::move(message), status});
}

[[nodiscard]] inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected(std::move(error));
}

// Writes "<what>: <message>" as one line to standard error. For a failure
// that no caller can answer, such as a save in the background: it is told,
// not dropped, and the program goes on.
void log_failure(std::string_view what, const Error& error);

}  // namespace vorlen
