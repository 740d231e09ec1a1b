#include "records/record_reader.h"

namespace vorlen::records {

namespace {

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
  RecordFrame(void* record, const RecordInfo& info, bool array)
      : record_(record), info_(info), array_(array), seen_(info.fields.size(), false) {}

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
  std::vector<bool> seen_;
  std::size_t next_ = 0;
};

}  // namespace

void Reader::skip_next() { expect(nullptr, &skip_value); }

bool read_record(Reader& r, void* record, const RecordInfo& info, const Event& e) {
  if (!e.starts_container()) return r.invalid_type(e, "struct " + std::string(info.name));
  if (!r.enter(e)) return false;
  info.reset(record);
  r.push(std::make_unique<RecordFrame>(record, info, e.type == Event::Type::start_array));
  return true;
}

bool Reader::skipping() const {
  if (pending_) return pending_->read == &skip_value;
  return !frames_.empty() && dynamic_cast<const SkipFrame*>(frames_.back().get()) != nullptr;
}

}  // namespace vorlen::records
