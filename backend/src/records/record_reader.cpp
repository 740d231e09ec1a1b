#include "records/record_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vorlen::records {

namespace {

// ---- what was found ------------------------------------------------------

// "1.8446744073709552e+19" -> "18446744073709552000"; "1.5e-03" -> "0.0015".
std::string plain_decimal(const std::string& sci) {
  std::string sign, digits;
  std::size_t i = 0;
  if (sci[i] == '-') sign = "-", ++i;
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp = i < sci.size() ? std::stoi(sci.substr(i + 1)) : 0;
  int point = exp + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

std::string found_float(double v) {
  std::string text;
  if (std::isinf(v)) {
    text = v < 0 ? "-inf" : "inf";
  } else if (std::isnan(v)) {
    text = "NaN";
  } else {
    // Shortest round-trip digits, written out without an exponent.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    text = ec == std::errc{} ? plain_decimal(std::string(buf, end)) : std::to_string(v);
    if (text.find('.') == std::string::npos) text += ".0";
  }
  return "floating point `" + text + "`";
}

std::string found_string(std::string_view v) {
  std::string out = "string \"";
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// ---- frames --------------------------------------------------------------

// Skips a value of any depth; it is not counted against the nesting limit.
class SkipFrame : public Frame {
 public:
  Step inner(Reader&, const Event& e) override {
    if (e.starts_container()) {
      ++open_;
    } else if (e.type == Event::Type::end_object || e.type == Event::Type::end_array) {
      if (--open_ == 0) return Step::closed;
    }
    return Step::open;
  }

 private:
  int open_ = 1;
};

bool skip_value(Reader& r, void*, const Event& e) {
  if (e.starts_container()) r.push(std::make_unique<SkipFrame>());
  return true;
}

class RecordFrame : public Frame {
 public:
  // `size`: the elements of the array form, when the events come from a value.
  RecordFrame(void* record, const RecordInfo& info, bool array, std::size_t size)
      : record_(record),
        info_(info),
        array_(array),
        size_(size),
        seen_(info.fields.size(), false) {}

  Step inner(Reader& r, const Event& e) override {
    return array_ ? inner_array(r, e) : inner_object(r, e);
  }

 private:
  Step inner_object(Reader& r, const Event& e) {
    if (e.type == Event::Type::key) {
      std::optional<std::size_t> index = find(*e.text);
      if (!index) {
        r.skip_next();
        return Step::open;
      }
      const FieldInfo& f = info_.fields[*index];
      // Raised on the second key, before its value.
      if (seen_[*index]) {
        r.fail("duplicate field `" + std::string(f.key) + "`", r.skip_whitespace(e.end));
        return Step::failed;
      }
      seen_[*index] = true;
      r.expect(record_, f.read);
      return Step::open;
    }
    // end_object: fields not met take their presence rule, in declaration order.
    for (std::size_t i = 0; i < info_.fields.size(); ++i) {
      if (!seen_[i] && info_.fields[i].presence == Presence::required) {
        r.fail("missing field `" + std::string(info_.fields[i].key) + "`", e.end);
        return Step::failed;
      }
    }
    r.leave();
    return Step::closed;
  }

  Step inner_array(Reader& r, const Event& e) {
    const std::size_t n = info_.fields.size();
    if (e.type == Event::Type::end_array) {
      // In the array form only a stated default fills a missing element.
      for (std::size_t i = next_; i < n; ++i) {
        if (info_.fields[i].presence != Presence::defaulted) {
          r.fail("invalid length " + std::to_string(i) + ", expected struct " +
                     std::string(info_.name) + " with " + std::to_string(n) + " elements",
                 e.end);
          return Step::failed;
        }
      }
      r.leave();
      return Step::closed;
    }
    if (next_ == n) {
      // A parsed value knows its length and is refused by it; in the text
      // the first element too many is what stops reading.
      if (r.origin() == Origin::value)
        r.fail("invalid length " + std::to_string(size_) + ", expected fewer elements in array", 0);
      else
        r.fail("trailing characters", r.next_token_position(r.previous_end()));
      return Step::failed;
    }
    return info_.fields[next_++].read(r, record_, e) ? Step::open : Step::failed;
  }

  // Keys and aliases compare byte for byte.
  [[nodiscard]] std::optional<std::size_t> find(const std::string& key) const {
    for (std::size_t i = 0; i < info_.fields.size(); ++i) {
      const FieldInfo& f = info_.fields[i];
      if (key == f.key || (!f.alias.empty() && key == f.alias)) return i;
    }
    return std::nullopt;
  }

  void* record_;
  const RecordInfo& info_;
  bool array_;
  std::size_t size_;
  std::vector<bool> seen_;
  std::size_t next_ = 0;
};

}  // namespace

// How replies and events write a double: shortest round-trip digits; plain
// from 0.00001 up to 16 digits before the point (what a double holds whole),
// the exponent form beyond; a whole number keeps its ".0" either way.
std::string number_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc{}) return std::to_string(v);
  std::string sci(buf, end);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp >= -5 && exp < 16) {
    std::string text = plain_decimal(sci);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  std::string mantissa = sci.substr(0, e);
  // Every double this large is whole.
  if (exp > 0 && mantissa.find('.') == std::string::npos) mantissa += ".0";
  return mantissa + "e" + std::to_string(exp);
}

std::string Reader::found(const Event& e) {
  switch (e.type) {
    case Event::Type::null:
      return "null";
    case Event::Type::boolean:
      return e.boolean ? "boolean `true`" : "boolean `false`";
    case Event::Type::integer:
      return "integer `" + std::to_string(e.integer) + "`";
    case Event::Type::unsigned_integer:
      return "integer `" + std::to_string(e.unsigned_integer) + "`";
    case Event::Type::floating:
      return found_float(e.floating);
    case Event::Type::string:
      return found_string(*e.text);
    case Event::Type::start_array:
      return "sequence";
    case Event::Type::start_object:
      return "map";
    default:
      return "unexpected value";
  }
}

void Reader::skip_next() { expect(nullptr, &skip_value); }

bool read_skipped(Reader& r, const Event& e) { return skip_value(r, nullptr, e); }

void keep_while_reading(Reader& r, std::shared_ptr<void> value) { r.keep(std::move(value)); }

bool read_record(Reader& r, void* record, const RecordInfo& info, const Event& e) {
  if (!e.starts_container()) return r.invalid_type(e, "struct " + std::string(info.name));
  info.reset(record);
  return r.open(
      e, std::make_unique<RecordFrame>(record, info, e.type == Event::Type::start_array, e.size));
}

bool Reader::skipping() const {
  if (pending_) return pending_->read == &skip_value;
  return !frames_.empty() && dynamic_cast<const SkipFrame*>(frames_.back().get()) != nullptr;
}

}  // namespace vorlen::records
