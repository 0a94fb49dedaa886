// Typed reading of generic values: scalars with range checks, records and patches.
#include <algorithm>

#include "json/json.hpp"
#include "util/text.hpp"

namespace zv::json {

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + format_double(value.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + util::quoted_excerpt(value.get_ref<const std::string&>(), escape_string);
    case Value::value_t::object: return "map";
    case Value::value_t::array: return "sequence";
    default: return "value";
  }
}

void throw_invalid_type(const Value& value, std::string_view expected) {
  throw ReadError("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

void throw_invalid_value(const Value& value, std::string_view expected) {
  throw ReadError("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

void throw_invalid_length(std::size_t length, std::string_view expected) {
  throw ReadError("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

bool Reader<bool>::read(const Value& v, const Location&) {
  if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::string Reader<std::string>::read(const Value& v, const Location&) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

double Reader<double>::read(const Value& v, const Location&) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  throw_invalid_type(v, "f64");
}

std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) throw_invalid_value(v, expected);
    return n;
  }
  if (v.is_number_integer()) throw_invalid_value(v, expected);  // negative
  throw_invalid_type(v, expected);
}

std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) throw_invalid_value(v, expected);
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n < min || n > max) throw_invalid_value(v, expected);
    return n;
  }
  throw_invalid_type(v, expected);
}

util::u128 Reader<util::u128>::read(const Value& v, const Location& l) {
  constexpr std::string_view kExpected = "u128";
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) throw_invalid_value(v, kExpected);  // negative
  if (v.is_number_float() && l.doc != nullptr) {
    const auto wide = l.doc->wide_integers.find(l.pointer);
    if (wide != l.doc->wide_integers.end()) {
      if (auto value = util::parse_decimal_u128(wide->second)) return *value;
      throw ReadError("invalid value: integer `" + wide->second + "`, expected " + std::string(kExpected));
    }
  }
  throw_invalid_type(v, kExpected);
}

Object::Object(const Value& value, Location location, std::string_view expected)
    : value_(&value), location_(std::move(location)) {
  if (!value.is_object()) throw_invalid_type(value, expected);
  if (location_.doc != nullptr && !location_.doc->duplicate_keys.empty()) {
    auto it = location_.doc->duplicate_keys.find(location_.pointer);
    if (it != location_.doc->duplicate_keys.end()) duplicates_ = &it->second;
  }
}

Location Object::at(std::string_view key) const {
  if (location_.doc == nullptr) return Location{};
  return Location{location_.doc, pointer_append(location_.pointer, key)};
}

void check_depth(const Location& location, bool or_inside) {
  const std::string& at = location.pointer;
  for (const std::string& deep : location.doc->too_deep) {
    bool same = deep == at;
    bool inside = or_inside && deep.size() > at.size() && deep.starts_with(at) && deep[at.size()] == '/';
    if (same || inside) {
      throw ReadError("recursion limit exceeded");
    }
  }
}

const Value* Object::find(std::string_view key) const {
  if (duplicates_ != nullptr && std::find(duplicates_->begin(), duplicates_->end(), key) != duplicates_->end()) {
    throw ReadError("duplicate field `" + std::string(key) + "`");
  }
  const auto& obj = value_->get_ref<const Value::object_t&>();
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (location_.doc != nullptr && !location_.doc->too_deep.empty()) check_depth(at(key));
  return &it->second;
}

namespace {

std::string expected_names(const std::vector<std::string_view>& known) {
  if (known.empty()) return "there are no fields";
  if (known.size() == 1) return "expected `" + std::string(known[0]) + "`";
  if (known.size() == 2) return "expected `" + std::string(known[0]) + "` or `" + std::string(known[1]) + "`";
  std::string out = "expected one of ";
  for (std::size_t k = 0; k < known.size(); ++k) {
    if (k > 0) out += ", ";
    out += "`" + std::string(known[k]) + "`";
  }
  return out;
}

}  // namespace

void Object::refuse_unknown(const std::vector<std::string_view>& known) const {
  for (const auto& [key, unused] : value_->items()) {
    (void)unused;
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw ReadError("unknown field " + util::quoted_excerpt(key, '`') + ", " + expected_names(known));
    }
  }
}

void Object::refuse_unknown(std::initializer_list<std::string_view> known) const {
  refuse_unknown(std::vector<std::string_view>(known));
}

}  // namespace zv::json
