/*
 * Turns one HTTP exchange into either a reply or an error worded with the calling operation's
 * texts. The head handler decides from the status whether the reply is refused, the chunk handler
 * gathers the body accordingly, and `finish` combines what they left in the `ServiceReply` with
 * the transfer's result, so it must run after them. `request_service` drives these steps over
 * `stream`, and `request_json` adds decoding.
 */
#include "net/service_request.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "net/json_body.h"

namespace vorlen::net {
namespace {

// A character takes at most four bytes, an ill-formed sequence at least one,
// so the shown text never needs more of a body than this.
constexpr std::size_t kServiceTextBytes = kServiceTextChars * U8_MAX_LENGTH;

// Leaves the text as it is when the mark does not occur.
void replace_first(std::string& text, std::string_view mark, std::string_view with) {
  const std::size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), with);
}

Error refusal(const FailureTexts& texts, int status, std::string_view body) {
  std::string message(texts.refused);
  replace_first(message, "{status}", status_text(status));
  replace_first(message, "{body}", service_text(body));  // last: the service's text stays as sent
  return Error{ErrorKind::http_status, std::move(message), status};
}

bool is_line_break_or_control(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

// Copies only the views in `texts`: the strings behind them must outlive this object.
ServiceReply::ServiceReply(const FailureTexts& texts)
    : texts_(texts),
      tests_status_(!texts.refused.empty()),
      shows_body_(texts.refused.find("{body}") != std::string_view::npos) {}

// Returning false skips the body of a refusal whose text has no "{body}"; the stop comes back as a
// result, not an error, so `finish` still sees the status.
HeadHandler ServiceReply::head_handler() {
  return [this](const ResponseHead& head) {
    refused_ = tests_status_ && !is_success(head.status);
    return !refused_ || shows_body_;
  };
}

ChunkHandler ServiceReply::chunk_handler() {
  return [this](std::string_view piece) {
    if (!refused_) {
      response_.body.append(piece);
      return true;
    }
    // Of a refusal no more is read than its text can show.
    response_.body.append(piece.substr(0, kServiceTextBytes - response_.body.size()));
    // A cut at 1200 bytes cannot split a shown character: 299 characters take at most 1196 bytes,
    // so a split one is at least the 301st.
    return response_.body.size() < kServiceTextBytes;
  };
}

Result<Response> ServiceReply::finish(Result<StreamResult> result) {
  if (!result) {
    const Error& error = result.error();
    if (error.status == 0) return fail(error.prefixed(texts_.no_reply));
    // The status outweighs the broken transfer: a 503 whose body times out is reported as a
    // refusal, with an empty body text.
    if (tests_status_ && !is_success(error.status)) return fail(refusal(texts_, error.status, {}));
    return fail(error.prefixed(texts_.unreadable));
  }
  static_cast<ResponseHead&>(response_) = std::move(result->head);
  if (refused_) return fail(refusal(texts_, response_.status, response_.body));
  // Moves the reply out, so `finish` can be called once only.
  return std::move(response_);
}

Result<Response> request_service(const HttpClient& client, const Request& request,
                                 const FailureTexts& texts) {
  ServiceReply reply(texts);
  return reply.finish(stream(client, request, reply.head_handler(), reply.chunk_handler()));
}

Result<nlohmann::json> json_reply(const Response& response, const FailureTexts& texts) {
  auto json = parse_json_body(response.body);
  if (!json) return fail(json.error().prefixed(texts.unreadable));
  return json;
}

Result<JsonResponse> request_json(const HttpClient& client, const Request& request,
                                  const FailureTexts& texts) {
  // With `refused` empty, a 404 gets this far too, and its body must then decode as JSON.
  auto response = request_service(client, request, texts);
  if (!response) return fail(std::move(response.error()));
  auto json = json_reply(*response, texts);
  if (!json) return fail(std::move(json.error()));
  return JsonResponse{response->status, std::move(*json)};
}

Error undecodable_reply(const FailureTexts& texts) {
  return Error{ErrorKind::parse, std::string(texts.unreadable) + std::string(kDecodingError)};
}

std::string service_text(std::string_view bytes) {
  std::string out;
  const char* s = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (std::size_t chars = 0; i < n && chars < kServiceTextChars; ++chars) {
    UChar32 c = 0;
    // Advances `i` by at least one byte, so the loop ends on malformed input too.
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;  // ill-formed
    // One blank for each character: CR LF becomes two.
    if (is_line_break_or_control(c)) c = ' ';
    char encoded[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(encoded, length, c);
    out.append(encoded, static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace vorlen::net
