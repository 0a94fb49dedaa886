// Typed reading of generic values: scalars with range checks, records and patches.
#include <algorithm>

#include "json/json.hpp"
#include "util/text.hpp"

namespace zv::json {

// Turns generic JSON values into typed C++ values, or throws a ReadError that names both what was
// found and what was expected. The readers test the stored type first and then the range, so a
// wrong type and an out-of-range number give different messages, both worded through describe.
// Object wraps a map for field lookup, and Location links each step to its parent so that a path
// can be spelled out when needed. When a Location carries a document, that document also supplies
// the digits of wide integers and the record of repeated keys.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    // format_double keeps the fraction on whole numbers, so 2.0 shows as `2.0` and cannot be
    // mistaken for an integer in the message.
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
  // Must come before the is_number_integer test, which is also true for unsigned values: reading
  // 2^63 as int64 would turn it negative.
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
    // Compared as unsigned, so a number above the int64 range is refused before the cast below.
    // This needs max to be non-negative; with max 127, 200 throws and 127 passes.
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
  // An integer too wide for 64 bits is held as a float, so its exact digits come from the
  // document. A float without such digits, or a Location without a document, ends as an invalid
  // type.
  if (v.is_number_float() && l.doc != nullptr) {
    if (const std::string* wide = l.doc->wide_integer(v)) {
      if (auto value = util::parse_decimal_u128(*wide)) return *value;
      throw ReadError("invalid value: integer `" + *wide + "`, expected " + std::string(kExpected));
    }
  }
  throw_invalid_type(v, kExpected);
}

// Keeps a pointer to the value, not a copy, so the value must outlive this Object.
Object::Object(const Value& value, Location location, std::string_view expected)
    : value_(&value), location_(std::move(location)) {
  if (!value.is_object()) throw_invalid_type(value, expected);
}

Location Object::at(std::string_view key) const { return location_.member(key); }

// Null means the key is absent; a field holding JSON null still returns a pointer. A repeated key
// is reported only when it is looked up here.
const Value* Object::find(std::string_view key) const {
  const auto& obj = value_->get_ref<const Value::object_t&>();
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (location_.doc != nullptr) {
    if (location_.doc->repeated(it->first)) throw ReadError("duplicate field `" + std::string(key) + "`");
    check_depth(it->second, location_);
  }
  return &it->second;
}

std::string Location::pointer() const {
  std::vector<const Location*> way;
  // Parents are reached from the leaf upwards, hence the reversed walk below. The root adds no
  // step and gives an empty string; member `a` then index 2 gives `/a/2`.
  for (const Location* at = this; at->step_ != Step::none; at = at->parent_) way.push_back(at);
  std::string out;
  for (auto at = way.rbegin(); at != way.rend(); ++at) {
    out += '/';
    if ((*at)->step_ == Step::index) {
      out += std::to_string((*at)->index_);
      continue;
    }
    append_reference_token(out, (*at)->key_);
  }
  return out;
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
    // Throws at the first key not in the list, in the map's iteration order, so later unknown keys
    // go unmentioned.
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw ReadError("unknown field " + util::quoted_excerpt(key, '`') + ", " + expected_names(known));
    }
  }
}

void Object::refuse_unknown(std::initializer_list<std::string_view> known) const {
  refuse_unknown(std::vector<std::string_view>(known));
}

}  // namespace zv::json
