#pragma once
// One reader and one writer for every record of the program.
//
// A record is described by a table of its fields in declaration order: JSON
// key, optional alias, presence, and the kind, which follows from the
// member's C++ type. The reader walks that table over the parser's event
// stream (not over a parsed document), so it sees duplicate keys, knows where
// in the text it stopped, and skips unknown values without building them.
// A value that is already parsed (a command's arguments) is fed to the same
// reader as events, so every value follows the same rules and messages.
// The writer walks the same table: member order for saved files and replies,
// sorted keys for free values.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "records/loose.h"

namespace vorlen::records {

// required: a missing key is an error, and so is a missing array element.
// optional: a missing key is absent; in the array form the element is needed.
// defaulted: missing key or element takes the record's default value.
enum class Presence { required, optional, defaulted };

class Reader;
struct Event;

// Reads one value whose first event is `event` into `target`. False when
// reading failed; the reader then holds the message.
using ReadFn = bool (*)(Reader& reader, void* target, const Event& event);

// Appends a value's pretty text at nesting `depth` (see append_pretty).
using AppendFn = void (*)(std::string& out, const void* record, int depth);

struct FieldInfo {
  std::string_view key;
  std::string_view alias;  // empty: none; read only, never written
  Presence presence;
  ReadFn read;  // target: the whole record
  nlohmann::ordered_json (*write_ordered)(const void* record);
  nlohmann::json (*write_sorted)(const void* record);
  AppendFn append_pretty;  // the field's value only
};

struct RecordInfo {
  std::string_view name;  // "AuthData": expectation text "struct AuthData"
  std::span<const FieldInfo> fields;
  void (*reset)(void* record);  // every field to the record's default
};

struct ListInfo {
  void* (*append)(void* list);  // appends a default element and returns it
  ReadFn read_element;
};

struct MapInfo {
  void* (*slot)(void* map, std::string&& key);  // a fresh entry, replacing any
  ReadFn read_value;
};

// The steps every kind is built from.
bool read_string(Reader& reader, std::string& out, const Event& event);
bool read_u64(Reader& reader, std::uint64_t& out, const Event& event);
bool read_u32(Reader& reader, std::uint32_t& out, const Event& event);
bool read_bool(Reader& reader, bool& out, const Event& event);
bool read_f64(Reader& reader, double& out, const Event& event);
bool read_free_value(Reader& reader, nlohmann::json& out, const Event& event);
bool read_record(Reader& reader, void* record, const RecordInfo& info, const Event& event);
bool read_list(Reader& reader, void* list, const ListInfo& info, const Event& event);
bool read_map(Reader& reader, void* map, const MapInfo& info, const Event& event);
bool read_string_set(Reader& reader, std::unordered_set<std::string>& out, const Event& event);
// Skips the value whose first event is `event`, however deep.
bool read_skipped(Reader& reader, const Event& event);
// Holds `value` until reading ends: a value read only to be dropped.
void keep_while_reading(Reader& reader, std::shared_ptr<void> value);
// A string that must be one of `names`: `index` is its place there.
bool read_name(Reader& reader, std::size_t& index, std::span<const std::string_view> names,
               const Event& event);
[[nodiscard]] bool is_null(const Event& event);
[[nodiscard]] bool is_string(const Event& event);
[[nodiscard]] bool is_unsigned(const Event& event);
[[nodiscard]] bool is_object(const Event& event);

// Reads the whole text as one value: nothing but whitespace may follow it.
// Gives the message of the first error, with " at line {} column {}".
[[nodiscard]] std::optional<std::string> read_text_into(std::string_view text, void* target,
                                                        ReadFn read);
// Reads an already parsed value (a command's argument) by the same rules.
// Gives the message of the first error, without a position.
[[nodiscard]] std::optional<std::string> read_value_into(const nlohmann::ordered_json& value,
                                                         void* target, ReadFn read);
[[nodiscard]] std::optional<std::string> read_value_into(const nlohmann::json& value, void* target,
                                                         ReadFn read);

// Text forms. Invalid UTF-8 in a string is replaced, so these never throw.
// The compact form writes doubles as number_text (records/record_reader.h) does.
[[nodiscard]] std::string dump_pretty(const nlohmann::ordered_json& value);
[[nodiscard]] std::string dump_compact(const nlohmann::ordered_json& value);
[[nodiscard]] std::string dump_compact(const nlohmann::json& value);

// The pretty text without a document: append_pretty(out, value, depth)
// appends what dump_pretty(to_ordered(value)) gives, as it stands at nesting
// `depth` of an enclosing document (the first line not indented, the lines
// after it indented for that depth). Large saved files are written this way:
// building the document first costs several times the writing. Strings that
// need escaping, and numbers other than integers, go through nlohmann::json.
void append_indent(std::string& out, int depth);
void append_json_string(std::string& out, std::string_view text);
void append_json_u64(std::string& out, std::uint64_t value);
// Falls back to the document's own text, indented for `depth`.
void append_dumped(std::string& out, const nlohmann::ordered_json& value, int depth);

// A list as dump_pretty writes it: "[]" when empty, else one element a line.
template <class List, class AppendElement>
void append_list(std::string& out, const List& list, int depth, AppendElement append_element) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  bool first = true;
  for (const auto& element : list) {
    if (!first) out += ",\n";
    first = false;
    append_indent(out, depth + 1);
    append_element(out, element, depth + 1);
  }
  out += '\n';
  append_indent(out, depth);
  out += ']';
}

// A record's fields in table order, one a line.
void append_object(std::string& out, std::span<const FieldInfo> fields, const void* record,
                   int depth);

// ---- kinds -------------------------------------------------------------

template <class T>
struct Codec;

// Specialised for each record with `name`, `fields` and, when the default
// record is not T{}, `defaults()`.
template <class T>
struct RecordTable;

template <class T>
concept Record = requires {
  RecordTable<T>::name;
  RecordTable<T>::fields;
};

// Specialised for each enum a record holds, with `names`: the text of each
// value, in the order of the values (0, 1, ...).
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

template <class J>
concept JsonType = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v, const Event& e) { return read_string(r, v, e); }
  template <JsonType J>
  static J write(const std::string& v) {
    return J(v);
  }
  static void append(std::string& out, const std::string& v, int) { append_json_string(out, v); }
};

template <>
struct Codec<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& v, const Event& e) { return read_u64(r, v, e); }
  template <JsonType J>
  static J write(std::uint64_t v) {
    return J(v);
  }
  static void append(std::string& out, std::uint64_t v, int) { append_json_u64(out, v); }
};

template <>
struct Codec<std::uint32_t> {
  static bool read(Reader& r, std::uint32_t& v, const Event& e) { return read_u32(r, v, e); }
  template <JsonType J>
  static J write(std::uint32_t v) {
    return J(static_cast<std::uint64_t>(v));
  }
  static void append(std::string& out, std::uint32_t v, int) { append_json_u64(out, v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v, const Event& e) { return read_bool(r, v, e); }
  template <JsonType J>
  static J write(bool v) {
    return J(v);
  }
  static void append(std::string& out, bool v, int) { out += v ? "true" : "false"; }
};

// Written as null when not finite.
template <>
struct Codec<double> {
  static bool read(Reader& r, double& v, const Event& e) { return read_f64(r, v, e); }
  template <JsonType J>
  static J write(double v) {
    if (!std::isfinite(v)) return J(nullptr);
    return J(v);
  }
  static void append(std::string& out, double v, int depth) {
    append_dumped(out, write<nlohmann::ordered_json>(v), depth);
  }
};

// A free value: any JSON, held as read.
template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& r, nlohmann::json& v, const Event& e) {
    return read_free_value(r, v, e);
  }
  template <JsonType J>
  static J write(const nlohmann::json& v) {
    if constexpr (std::same_as<J, nlohmann::json>) {
      return v;
    } else {
      return J(v);
    }
  }
  static void append(std::string& out, const nlohmann::json& v, int depth) {
    append_dumped(out, write<nlohmann::ordered_json>(v), depth);
  }
};

// An enum travels as the text of its value.
template <NamedEnum E>
struct Codec<E> {
  static constexpr std::span<const std::string_view> names{EnumNames<E>::names};
  static std::string_view name(E v) { return names[static_cast<std::size_t>(v)]; }

  static bool read(Reader& r, E& v, const Event& e) {
    std::size_t index = 0;
    if (!read_name(r, index, names, e)) return false;
    v = static_cast<E>(index);
    return true;
  }
  template <JsonType J>
  static J write(E v) {
    return J(std::string(name(v)));
  }
  static void append(std::string& out, E v, int) { append_json_string(out, name(v)); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v, const Event& e) {
    if (is_null(e)) {
      v.reset();
      return true;
    }
    v.emplace();
    return Codec<T>::read(r, *v, e);
  }
  template <JsonType J>
  static J write(const std::optional<T>& v) {
    return v ? Codec<T>::template write<J>(*v) : J(nullptr);
  }
  static void append(std::string& out, const std::optional<T>& v, int depth) {
    if (v)
      Codec<T>::append(out, *v, depth);
    else
      out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void* append(void* list) {
    auto& v = *static_cast<std::vector<T>*>(list);
    v.emplace_back();
    return &v.back();
  }
  static bool read_element(Reader& r, void* element, const Event& e) {
    return Codec<T>::read(r, *static_cast<T*>(element), e);
  }
  static constexpr ListInfo info{&append, &read_element};

  static bool read(Reader& r, std::vector<T>& v, const Event& e) {
    v.clear();
    return read_list(r, &v, info, e);
  }
  template <JsonType J>
  static J write(const std::vector<T>& v) {
    J out = J::array();
    for (const auto& x : v) out.push_back(Codec<T>::template write<J>(x));
    return out;
  }
  static void append(std::string& out, const std::vector<T>& v, int depth) {
    append_list(out, v, depth,
                [](std::string& o, const T& x, int d) { Codec<T>::append(o, x, d); });
  }
};

// A set of strings travels as a list; written sorted so that files are stable.
template <>
struct Codec<std::unordered_set<std::string>> {
  static bool read(Reader& r, std::unordered_set<std::string>& v, const Event& e) {
    return read_string_set(r, v, e);
  }
  template <JsonType J>
  static J write(const std::unordered_set<std::string>& v) {
    std::vector<std::string> sorted(v.begin(), v.end());
    std::sort(sorted.begin(), sorted.end());
    J out = J::array();
    for (auto& s : sorted) out.push_back(J(std::move(s)));
    return out;
  }
  static void append(std::string& out, const std::unordered_set<std::string>& v, int depth) {
    std::vector<std::string_view> sorted(v.begin(), v.end());
    std::sort(sorted.begin(), sorted.end());
    append_list(out, sorted, depth,
                [](std::string& o, std::string_view x, int) { append_json_string(o, x); });
  }
};

// A map from any string to T; a key met twice keeps its later value.
template <class T>
struct Codec<std::unordered_map<std::string, T>> {
  using Map = std::unordered_map<std::string, T>;
  static void* slot(void* map, std::string&& key) {
    auto& entry = (*static_cast<Map*>(map))[std::move(key)];
    entry = T{};
    return &entry;
  }
  static bool read_value(Reader& r, void* value, const Event& e) {
    return Codec<T>::read(r, *static_cast<T*>(value), e);
  }
  static constexpr MapInfo info{&slot, &read_value};

  static bool read(Reader& r, Map& v, const Event& e) {
    v.clear();
    return read_map(r, &v, info, e);
  }
  template <JsonType J>
  static J write(const Map& v) {
    std::vector<const typename Map::value_type*> entries;
    for (const auto& entry : v) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    J out = J::object();
    for (auto* entry : entries) out[entry->first] = Codec<T>::template write<J>(entry->second);
    return out;
  }
  static void append(std::string& out, const Map& v, int depth) {
    append_dumped(out, write<nlohmann::ordered_json>(v), depth);
  }
};

// A member read leniently (records/loose.h). Its records must hold Loose
// members only, and be read from a parsed value (no duplicate keys), so that
// reading never fails.
template <class T>
struct Codec<Loose<T>> {
  static bool fits(const Event& e) {
    if constexpr (std::same_as<T, std::string>) {
      return is_string(e);
    } else if constexpr (std::same_as<T, std::uint64_t>) {
      return is_unsigned(e);  // no fraction, no sign, at most 64 bits
    } else {
      static_assert(Record<T>, "a loose member is a string, a u64 or a record");
      return is_object(e);  // never the array form
    }
  }
  static bool read(Reader& r, Loose<T>& v, const Event& e) {
    v.present = true;
    if (!fits(e)) return read_skipped(r, e);
    return Codec<T>::read(r, v.value.emplace(), e);
  }
  template <JsonType J>
  static J write(const Loose<T>& v) {
    return Codec<std::optional<T>>::template write<J>(v.value);
  }
  static void append(std::string& out, const Loose<T>& v, int depth) {
    Codec<std::optional<T>>::append(out, v.value, depth);
  }
};

template <Record R>
struct Codec<R> {
  static void reset(void* record) {
    if constexpr (requires { RecordTable<R>::defaults(); }) {
      *static_cast<R*>(record) = RecordTable<R>::defaults();
    } else {
      *static_cast<R*>(record) = R{};
    }
  }
  static constexpr RecordInfo info{RecordTable<R>::name, RecordTable<R>::fields, &reset};

  static bool read(Reader& r, R& v, const Event& e) { return read_record(r, &v, info, e); }
  template <JsonType J>
  static J write(const R& v) {
    J out = J::object();
    for (const FieldInfo& f : RecordTable<R>::fields) {
      if constexpr (std::same_as<J, nlohmann::json>) {
        out[std::string(f.key)] = f.write_sorted(&v);
      } else {
        out[std::string(f.key)] = f.write_ordered(&v);
      }
    }
    return out;
  }
  static void append(std::string& out, const R& v, int depth) {
    append_object(out, RecordTable<R>::fields, &v, depth);
  }
};

// ---- tables --------------------------------------------------------------

template <auto Member>
struct MemberOf;
template <class R, class M, M R::*P>
struct MemberOf<P> {
  using RecordType = R;
  using Type = M;
};

// One row of a record table: field<&Rec::member>("key", Presence::..., "alias").
template <auto Member>
constexpr FieldInfo field(std::string_view key, Presence presence, std::string_view alias = {}) {
  using R = typename MemberOf<Member>::RecordType;
  using M = typename MemberOf<Member>::Type;
  return FieldInfo{
      key,
      alias,
      presence,
      [](Reader& r, void* record, const Event& e) {
        return Codec<M>::read(r, static_cast<R*>(record)->*Member, e);
      },
      [](const void* record) {
        return Codec<M>::template write<nlohmann::ordered_json>(
            static_cast<const R*>(record)->*Member);
      },
      [](const void* record) {
        return Codec<M>::template write<nlohmann::json>(static_cast<const R*>(record)->*Member);
      },
      [](std::string& out, const void* record, int depth) {
        Codec<M>::append(out, static_cast<const R*>(record)->*Member, depth);
      },
  };
}

// A row without a member, for a key the files still carry: written as T's
// default value; a value read for it must be a valid T, and is dropped.
template <class T>
constexpr FieldInfo dropped(std::string_view key, Presence presence) {
  return FieldInfo{
      key,
      {},
      presence,
      [](Reader& r, void*, const Event& e) {
        auto value = std::make_shared<T>();
        T& target = *value;
        keep_while_reading(r, std::move(value));
        return Codec<T>::read(r, target, e);
      },
      [](const void*) { return Codec<T>::template write<nlohmann::ordered_json>(T{}); },
      [](const void*) { return Codec<T>::template write<nlohmann::json>(T{}); },
      [](std::string& out, const void*, int depth) { Codec<T>::append(out, T{}, depth); },
  };
}

// ---- entry points --------------------------------------------------------

template <class T>
bool read_erased(Reader& r, void* target, const Event& e) {
  return Codec<T>::read(r, *static_cast<T*>(target), e);
}

// Reads a T from the whole text (a saved file, a service reply).
template <class T>
[[nodiscard]] tl::expected<T, std::string> read_text(std::string_view text) {
  T out{};
  if (auto error = read_text_into(text, &out, &read_erased<T>)) return tl::unexpected(*error);
  return out;
}

// Reads a T from an already parsed value, in the value's member order.
template <class T>
[[nodiscard]] tl::expected<T, std::string> read_value(const nlohmann::ordered_json& value) {
  T out{};
  if (auto error = read_value_into(value, &out, &read_erased<T>)) return tl::unexpected(*error);
  return out;
}

// Reads a parsed reply into a record of Loose members; never fails. A reply
// that is no object reads as T{}.
template <class T>
[[nodiscard]] T read_loose(const nlohmann::json& value) {
  Loose<T> out;
  if (read_value_into(value, &out, &read_erased<Loose<T>>) || !out.value) return T{};
  return std::move(*out.value);
}

// Member order: saved files and replies.
template <class T>
[[nodiscard]] nlohmann::ordered_json to_ordered(const T& value) {
  return Codec<T>::template write<nlohmann::ordered_json>(value);
}

// Sorted keys at every level: free values.
template <class T>
[[nodiscard]] nlohmann::json to_value(const T& value) {
  return Codec<T>::template write<nlohmann::json>(value);
}

// The text of dump_pretty(to_ordered(value)) at nesting `depth`, appended.
template <class T>
void append_pretty(std::string& out, const T& value, int depth = 0) {
  Codec<T>::append(out, value, depth);
}

}  // namespace vorlen::records
