#pragma once
// What every fuzz target shares: a broken invariant prints what broke and aborts, so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

namespace zv::fuzz {

[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

// Equal values of equal JSON kinds: an unsigned 5, a signed 5 and a float 5.0 are three different values here,
// where nlohmann's own comparison calls them equal.
inline bool same_value(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  const auto kind = [](const json::Value& v) {
    // A non-negative integer may come back unsigned after a write and a read: that is the same integer.
    return v.type() == T::number_integer && v.get<std::int64_t>() >= 0 ? T::number_unsigned : v.type();
  };
  if (kind(a) != kind(b)) return false;
  switch (a.type()) {
    case T::object: {
      if (a.size() != b.size()) return false;
      auto ib = b.begin();
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case T::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
  }
}

}  // namespace zv::fuzz
