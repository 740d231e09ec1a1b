#pragma once
// The reader behind every record: it takes events one at a time and hands
// each to the value being read. Events come from the parser, so a record is
// read straight from the text without building a document first, or from a
// value that is already parsed (a command's arguments). Containers are read
// by frames on a stack; the reader keeps the first error with its offset in
// the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record_io.h"

namespace vorlen::records {

// A double as replies and events write it ("1.0", "0.25", "1e+300" is "1.0e300").
[[nodiscard]] std::string number_text(double v);

struct Event {
  enum class Type {
    null,
    boolean,
    integer,  // negative
    unsigned_integer,
    floating,
    string,
    start_object,
    key,
    end_object,
    start_array,
    end_array,
  };
  Type type = Type::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string* text = nullptr;  // string and key
  std::size_t end = 0;          // bytes of the text consumed when this event's token ends
  std::size_t size = 0;         // start_array of a parsed value: how many elements follow

  [[nodiscard]] bool starts_container() const {
    return type == Type::start_object || type == Type::start_array;
  }
};

enum class Step { open, closed, failed };

// Reads the events inside one container, its closing event included.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual Step inner(Reader& reader, const Event& event) = 0;
};

inline bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the events come from.
enum class Origin {
  text,   // the parser reading `text`: messages end with the position
  value,  // an already parsed value: messages carry no position
};

class Reader {
 public:
  explicit Reader(std::string_view text, Origin origin = Origin::text)
      : text_(text), origin_(origin) {}

  // ---- used by the kinds ----
  bool fail(std::string message, std::size_t offset) {
    if (!error_) error_ = Error{std::move(message), offset};
    return false;
  }

  // What an "invalid type" or "invalid value" message says was found: null,
  // boolean `true`, integer `-1`, floating point `1.5`, string "x", sequence, map.
  static std::string found(const Event& e);

  // A scalar is read whole before it is judged; a container is judged at its
  // opening bracket, before it is consumed.
  static std::size_t judged_at(const Event& e) { return e.starts_container() ? e.end - 1 : e.end; }

  bool invalid_type(const Event& e, std::string_view expected) {
    return fail("invalid type: " + found(e) + ", expected " + std::string(expected), judged_at(e));
  }
  bool invalid_value(const Event& e, std::string_view expected) {
    return fail("invalid value: " + found(e) + ", expected " + std::string(expected), judged_at(e));
  }

  // A counted container opens: records, lists, maps and free values nest at
  // most 127 levels; skipped values are not counted.
  bool enter(const Event& e) {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded", e.end);
    return true;
  }
  void leave() { --depth_; }

  void push(std::unique_ptr<Frame> frame) { frames_.push_back(std::move(frame)); }
  void keep(std::shared_ptr<void> value) { kept_.push_back(std::move(value)); }
  // A counted container opens, and `frame` reads what is inside it.
  bool open(const Event& e, std::unique_ptr<Frame> frame) {
    if (!enter(e)) return false;
    push(std::move(frame));
    return true;
  }

  // The next event starts a value that `read` reads into `target`.
  void expect(void* target, ReadFn read) { pending_ = Pending{target, read}; }
  void skip_next();

  // Just past the first byte of the token after `offset` (over whitespace
  // and one comma): where an unexpected element is reported.
  [[nodiscard]] std::size_t next_token_position(std::size_t offset) const {
    offset = skip_whitespace(offset);
    if (offset < text_.size() && text_[offset] == ',') offset = skip_whitespace(offset + 1);
    return std::min(offset + 1, text_.size());
  }
  [[nodiscard]] std::size_t skip_whitespace(std::size_t offset) const {
    while (offset < text_.size() && is_whitespace(text_[offset])) ++offset;
    return offset;
  }
  [[nodiscard]] std::size_t previous_end() const { return previous_end_; }
  [[nodiscard]] Origin origin() const { return origin_; }

  // ---- driven by the parser ----
  bool on(const Event& e) {
    bool ok = true;
    if (pending_) {
      Pending p = *pending_;
      pending_.reset();
      ok = p.read(*this, p.target, e);
    } else if (!frames_.empty()) {
      switch (frames_.back()->inner(*this, e)) {
        case Step::open:
          break;
        case Step::closed:
          frames_.pop_back();
          break;
        case Step::failed:
          ok = false;
          break;
      }
    } else {
      ok = fail("trailing characters", e.end);
    }
    previous_end_ = e.end;
    if (ok && frames_.empty() && !pending_) {
      done_ = true;
      root_end_ = e.end;
    }
    return ok;
  }

  void track_open(char c) { open_.push_back(c); }
  void track_close() {
    if (!open_.empty()) open_.pop_back();
  }

  [[nodiscard]] char innermost_open() const { return open_.empty() ? '\0' : open_.back(); }
  // Whether the next event belongs to a value that is skipped.
  [[nodiscard]] bool skipping() const;

  // After the parser stopped: the message, if any, with its position.
  std::optional<std::string> finish(bool parsed) {
    if (!error_ && parsed && done_) {
      std::size_t rest = skip_whitespace(root_end_);
      if (rest == text_.size()) return std::nullopt;
      fail("trailing characters", rest + 1);
    }
    if (!error_) fail("EOF while parsing a value", text_.size());
    if (origin_ == Origin::value) return error_->message;
    return error_->message + position_text(error_->offset);
  }

 private:
  static constexpr int kMaxDepth = 127;

  struct Pending {
    void* target;
    ReadFn read;
  };
  struct Error {
    std::string message;
    std::size_t offset;
  };

  // Line from 1; column = bytes of that line consumed when reading stopped.
  [[nodiscard]] std::string position_text(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    std::string_view before = text_.substr(0, offset);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i)
      if (text_[i] == '\n') ++line;
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
  }

  std::string_view text_;
  Origin origin_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::vector<std::shared_ptr<void>> kept_;  // values read to be dropped
  std::optional<Pending> pending_;
  std::optional<Error> error_;
  std::vector<char> open_;  // every open bracket, skipped ones included
  int depth_ = 0;
  std::size_t previous_end_ = 0;
  std::size_t root_end_ = 0;
  bool done_ = false;
};

}  // namespace vorlen::records
