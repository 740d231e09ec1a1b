#pragma once
// A member of a service reply that is read leniently: a value of another kind
// counts as absent, and reading it never fails. Replies the program only
// looks into (the sign-in) are read this way, by the one record reader.

#include <optional>

namespace vorlen {

template <class T>
struct Loose {
  bool present = false;    // the key stood in the reply, with any value
  std::optional<T> value;  // only a value of T's kind; a record only from an object
};

}  // namespace vorlen
