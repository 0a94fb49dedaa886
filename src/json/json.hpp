#pragma once
// The strict JSON layer every component reads and writes through.
//
// Reading: our own strict parser (RFC 8259, whole input, invalid UTF-8 refused, no recursion) builds a generic
// `Value`. Containers may nest `ParseOptions::max_depth` (128) deep; deeper input is refused with "recursion
// limit exceeded", so no later recursive walk over a Value can exhaust the stack. Record readers (`read<T>`)
// parse with `defer_too_deep`: a too-deep value is then skipped without being built, and only reading it (a
// member the record asks for, or a generic Value holding it) fails, so records skip deep members they ignore. Integers
// stay integers (negative -> int64, otherwise uint64; beyond 64 bits -> double, their text kept beside the tree for
// the 128-bit reader); "1" and "1.0" stay different. A key
// given twice keeps the later value in the generic tree and is noted in `Document::duplicate_keys`, so record readers
// can refuse it while maps keep the later entry. With `ParseOptions::record_spans`, the raw text of every object and
// array is remembered (used where the bytes as sent must travel on unchanged). All these facts are kept by node, and
// the path to a value is written out only when an error names it, so that no bookkeeping grows faster than the text.
//
// Writing: generic objects list their keys in byte order (nlohmann::json's std::map). Records keep their
// declared order by writing through `Writer`. Floats use the shortest round-trip digits in the familiar
// serde/ryu layout: "1.0", "0.1", "0.00001", "1e-7", "1e20", "1.5e300"; non-finite floats are written as null.
// Non-ASCII text is written as raw UTF-8, "/" is not escaped, control characters as \n, \t, ... or \u00XX.
//
// Record reading: a record type T opts in with
//     static constexpr std::string_view json_name = "GuardSettings";
//     static T from_json(const zv::json::Object& o);
// and is then readable through read_value<T>, Object::required<T>, vectors, maps and optionals of it.
// Inside the layer, read failures are thrown as ReadError; the public entry points return Result.
// Error texts follow the usual serde wording: "missing field `x`", "duplicate field `x`",
// "unknown field `x`, expected one of `a`, `b`", "invalid type: string \"x\", expected u32",
// "invalid value: integer `-1`, expected u32"; parse errors end in " at line L column C".

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/uint128.hpp"

namespace zv::json {

using Value = nlohmann::json;

// ---------------------------------------------------------------------------------------------------- parsing

struct Span {
  std::size_t begin = 0;  // byte offset of the first byte of the value
  std::size_t end = 0;    // one past its last byte
};

struct ParseOptions {
  bool record_spans = false;
  std::size_t max_depth = 128;
  // Skip values nested deeper than max_depth (a null stands in their place, noted in Document::too_deep)
  // instead of refusing the document. Only for readers that consult too_deep (the record readers do).
  bool defer_too_deep = false;
};

// What the parser notes beside the tree is kept by node, never under a path written out. An object or an array is
// known by the address of its member map or element vector, any other value by the address of the Value in its
// parent's map or vector (a member's stays put as its object grows, an element's once its array is complete); the
// root, when it is not a container, by a key of its own. These stay put when the Value holding a container moves
// (a Document or its root moved elsewhere) and while the tree is not changed.
using NodeKey = const void*;

class Document;
namespace detail {
class Parser;
}

// The root of a parsed tree as the facts below follow JSON pointers from it: its object or its array (none for
// another value), which the tree keeps wherever the root Value is moved.
struct TreeRoot {
  const Value::object_t* object = nullptr;
  const Value::array_t* array = nullptr;
};

// Facts of one kind, by node, as the readers look them up (through Document's methods). Tests and diagnostics may
// also ask by JSON pointer: the pointer is then followed through the tree, one step at a time, to its node.
template <class Fact>
class NodeFacts {
 public:
  using Map = std::unordered_map<NodeKey, Fact>;
  // What a pointer names: the node at it, or, for the spans of keys, the key of the member at it.
  enum class Named { node, member_key };

  explicit NodeFacts(Named named = Named::node) : named_(named) {}

  bool empty() const { return facts_.empty(); }
  std::size_t size() const { return facts_.size(); }
  // end() when the pointer leads nowhere or its node has no fact.
  typename Map::const_iterator find(std::string_view pointer) const;
  typename Map::const_iterator end() const { return facts_.end(); }
  const Fact& at(std::string_view pointer) const;  // throws std::out_of_range when find() finds none

 private:
  friend class Document;
  friend class detail::Parser;
  Map facts_;
  TreeRoot root_;
  Named named_;
};

namespace detail {
// A set of node keys gathered by a parse and sorted at its end: adding one appends it, finding one is a binary search.
class NodeSet {
 public:
  bool empty() const { return keys_.empty(); }
  bool contains(NodeKey key) const;
  void add(NodeKey key) { keys_.push_back(key); }
  void sort();  // once every key is added

 private:
  std::vector<NodeKey> keys_;
};
}  // namespace detail

// The values skipped for nesting too deep, and the values holding them.
class SkippedValues {
 public:
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }
  // The JSON pointer of the i-th skipped value in the order of the text, written out when asked for.
  std::string operator[](std::size_t i) const;

 private:
  friend class Document;
  friend class detail::Parser;
  static constexpr std::uint32_t kNoStep = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t kKeyToken = 1u << 31;
  // One step of a path from the root, below the step `parent`: an index, or (with kKeyToken) the number of a key.
  struct Step {
    std::uint32_t parent;
    std::uint32_t token;
  };
  std::vector<Step> steps_;
  std::vector<std::string> keys_;
  std::vector<std::uint32_t> order_;  // the step that leads to each skipped value
  // By the key of the place the value takes in its parent: a later value of a repeated key takes the same place,
  // and is refused as the earlier one would have been.
  detail::NodeSet skipped_;
  detail::NodeSet holders_;
  // The places of replaced values -> where the earlier values went, which are marked as those places are.
  std::vector<std::pair<NodeKey, NodeKey>> carried_;
};

class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  // A copy of the tree would have nodes of its own, unknown to the facts.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Value root;
  // Every object in which a key was given more than once -> the repeated keys, in the order they were first
  // repeated.
  NodeFacts<std::vector<std::string>> duplicate_keys;
  // Only with ParseOptions::record_spans: every object and array -> its raw text span; every other value -> its
  // raw text span; every object member -> the span of its key (quotes included) where it was given last.
  NodeFacts<Span> spans;
  NodeFacts<Span> scalar_spans;
  NodeFacts<Span> key_spans{NodeFacts<Span>::Named::member_key};
  // Only with ParseOptions::defer_too_deep: the values skipped for nesting too deep.
  SkippedValues too_deep;
  // Every integer (no fraction, no exponent) too wide for 64 bits, which the tree holds as a float -> its text as
  // written.
  NodeFacts<std::string> wide_integers;

  // The lookups of the readers, by a node of this document's tree (or an earlier value, below).
  // The keys repeated in `object`, or nullptr.
  const std::vector<std::string>* repeated_keys(const Value& object) const;
  // Whether the member whose key (as the object's map holds it) is `key` was given more than once in its object.
  bool repeated(const std::string& key) const;
  // Whether `value` stands for a value skipped for nesting too deep; `or_inside`: or holds one.
  bool skipped_too_deep(const Value& value, bool or_inside = false) const;
  // The text of a wide integer.
  const std::string* wide_integer(const Value& value) const;
  // The earlier values of a repeated key, which the tree no longer holds: the value given at the `occurrence`-th
  // place (from 0) of the member `key` of `object`, when a later one replaced it; nullptr otherwise. What was noted of
  // the values inside it is kept as for the tree's values; it is itself skipped for its depth, or holds such a
  // value, when any value of that key is.
  Value* earlier_value(const Value& object, std::string_view key, std::size_t occurrence);

 private:
  friend class detail::Parser;
  // The key of the place a value takes: its own address, or the root's key.
  NodeKey place_of(const Value& value) const;
  // Earlier values of repeated keys, by the member's key as its object's map holds it, in the order given: the
  // members given more than once.
  std::deque<Value> earlier_values_;
  std::unordered_map<const std::string*, std::vector<Value*>> earlier_by_member_;
};

namespace detail {
// The node a JSON pointer leads to from the root (`to_member_key`: the key of the member it names, as its object's
// map holds it); nullptr when it leads nowhere.
NodeKey follow_pointer(const TreeRoot& root, std::string_view pointer, bool to_member_key);
}  // namespace detail

template <class Fact>
typename NodeFacts<Fact>::Map::const_iterator NodeFacts<Fact>::find(std::string_view pointer) const {
  if (facts_.empty()) return facts_.end();
  const NodeKey node = detail::follow_pointer(root_, pointer, named_ == Named::member_key);
  return node == nullptr ? facts_.end() : facts_.find(node);
}

template <class Fact>
const Fact& NodeFacts<Fact>::at(std::string_view pointer) const {
  const auto found = find(pointer);
  if (found == facts_.end()) throw std::out_of_range("no fact at " + std::string(pointer));
  return found->second;
}

Result<Document> parse_document(std::string_view text, const ParseOptions& options = {});
// A generic value; a repeated key keeps its later value.
Result<Value> parse(std::string_view text);

// Where a byte offset falls in a text: the line it is on (counted from 1) and the number of bytes before it on
// that line. Refusals end with " at line L column C" built from it.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition text_position(std::string_view text, std::size_t offset);

// One past the last byte of the innermost object or array at or above `pointer` in a JSON text, where a refusal
// of the value at `pointer` is reported; one past the text's last byte that is not white space when no object or
// array holds it (or the text does not parse), 0 for a blank text.
std::size_t enclosing_end(std::string_view text, std::string_view pointer);

// A JSON pointer written the way clients name a field: "/messages/0/content" -> "messages[0].content".
std::string field_path(std::string_view pointer);
// The next reference token of a JSON pointer, decoded ("~1" -> "/", "~0" -> "~"); `pointer` loses it.
std::string next_pointer_token(std::string_view& pointer);

// Appends a key as a JSON pointer's reference token, escaped: "~" -> "~0", "/" -> "~1".
void append_reference_token(std::string& out, std::string_view key);
// Appends "/" and the escaped reference token to a JSON pointer.
std::string pointer_append(std::string_view pointer, std::string_view key);
std::string pointer_append(std::string_view pointer, std::size_t index);

// ---------------------------------------------------------------------------------------------------- writing

std::string format_double(double value);                              // the JSON text of one float, as described above
std::string escape_string(std::string_view text);                     // quoted and escaped JSON string
void append_escaped_string(std::string& out, std::string_view text);  // escape_string, appended to out

std::string dump(const Value& value);         // compact
std::size_t dump_chars(const Value& value);   // the characters (code points) of dump(value), without making it
std::size_t dump_size(const Value& value);    // the bytes of dump(value), without making it
std::string dump_pretty(const Value& value);  // two-space indent, "key": value, empty {} and [] on one line
void dump_to(std::string& out, const Value& value);

// Streaming writer for records written in their declared member order.
class Writer {
 public:
  explicit Writer(bool pretty = false);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);

  Writer& null();
  Writer& boolean(bool value);
  Writer& integer(std::int64_t value);
  Writer& unsigned_integer(std::uint64_t value);
  Writer& wide_unsigned_integer(util::u128 value);
  Writer& number(double value);
  Writer& string(std::string_view value);
  Writer& value(const Value& value);        // a generic value (byte-order keys), pretty when the writer is
  Writer& raw(std::string_view json_text);  // an already serialised compact fragment, copied as it is

  template <class T>
  Writer& field(std::string_view name, const T& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  std::string out_;
  bool pretty_;
  struct Level {
    bool is_object;
    bool empty;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// write(w, x): the one overload set the writer and records use. Records define
//     void write_json(Writer& w, const Record& r);
// found by argument-dependent lookup.
inline void write(Writer& w, bool v) { w.boolean(v); }
inline void write(Writer& w, std::string_view v) { w.string(v); }
inline void write(Writer& w, const std::string& v) { w.string(v); }
inline void write(Writer& w, const char* v) { w.string(v); }
inline void write(Writer& w, double v) { w.number(v); }
inline void write(Writer& w, float v) { w.number(static_cast<double>(v)); }
inline void write(Writer& w, const Value& v) { w.value(v); }
inline void write(Writer& w, std::nullptr_t) { w.null(); }
inline void write(Writer& w, util::u128 v) { w.wide_unsigned_integer(v); }
template <std::signed_integral T>
void write(Writer& w, T v) {
  w.integer(static_cast<std::int64_t>(v));
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void write(Writer& w, T v) { w.unsigned_integer(static_cast<std::uint64_t>(v)); }
template <class T>
void write(Writer& w, const std::optional<T>& v);
template <class T>
void write(Writer& w, const std::vector<T>& v);
template <class T>
void write(Writer& w, const std::map<std::string, T>& v);
template <class T>
requires requires(Writer& w, const T& t) { write_json(w, t); }
void write(Writer& w, const T& v) { write_json(w, v); }

template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& item : v) write(w, item);
  w.end_array();
}
template <class T>
void write(Writer& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [k, item] : v) {
    w.key(k);
    write(w, item);
  }
  w.end_object();
}

template <class T>
Writer& Writer::field(std::string_view name, const T& v) {
  key(name);
  write(*this, v);
  return *this;
}

// A record or any writable value as compact text, or pretty text.
template <class T>
std::string to_string(const T& v, bool pretty = false) {
  Writer w(pretty);
  write(w, v);
  return w.take();
}
// A record or any writable value as a generic Value (keys then in byte order).
template <class T>
Value to_value(const T& v) {
  return parse(to_string(v)).value();
}

// ---------------------------------------------------------------------------------------------------- reading

class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a value sits: the document it came from (for the facts kept beside its tree) and the way to it from the
// root. The way is a link to the location of what holds the value and the one step from there, a key or an index,
// so that the location of a member or an element costs that step alone; the JSON pointer is written out only when
// asked for (an error that names the field). A location refers to the one it was made from and to the key it was
// given: it must not outlive either.
class Location {
 public:
  Location() = default;
  explicit Location(const Document* document) : doc(document) {}

  Location member(std::string_view key) const { return Location(doc, this, key); }
  Location element(std::size_t index) const { return Location(doc, this, index); }
  // The location this one was made from; nullptr for the root.
  const Location* parent() const { return parent_; }
  std::string pointer() const;

  const Document* doc = nullptr;

 private:
  Location(const Document* document, const Location* parent, std::string_view key)
      : doc(document), parent_(parent), key_(key), step_(Step::key) {}
  Location(const Document* document, const Location* parent, std::size_t index)
      : doc(document), parent_(parent), index_(index), step_(Step::index) {}

  enum class Step : std::uint8_t { none, key, index };
  const Location* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  Step step_ = Step::none;
};

// serde-style description of a value for "invalid type" texts: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`. A long string is quoted by an excerpt
// (util::quoted_excerpt): `string "aaa…" (1048576 characters)`.
std::string describe(const Value& value);
[[noreturn]] void throw_invalid_type(const Value& value, std::string_view expected);
[[noreturn]] void throw_invalid_value(const Value& value, std::string_view expected);
// "invalid length N, expected <expected>" for a sequence of N elements.
[[noreturn]] void throw_invalid_length(std::size_t length, std::string_view expected);

template <class T>
struct Reader;  // Reader<T>::read(const Value&, const Location&) -> T, throws ReadError

// Throws "recursion limit exceeded" when `value`, read from `location.doc`, stands for a value skipped for nesting
// too deep, or, with `or_inside`, when it holds such a value.
inline void check_depth(const Value& value, const Location& location, bool or_inside = false) {
  if (location.doc != nullptr && location.doc->skipped_too_deep(value, or_inside)) {
    throw ReadError("recursion limit exceeded");
  }
}

template <class T>
T read_value(const Value& value, const Location& location = {}) {
  check_depth(value, location);
  return Reader<T>::read(value, location);
}

// A JSON object read as a record.
class Object {
 public:
  // Throws "invalid type: ..., expected {expected}" for a non-object.
  Object(const Value& value, Location location, std::string_view expected);

  const Value& value() const { return *value_; }
  const Location& location() const { return location_; }
  Location at(std::string_view key) const;

  // nullptr when absent; throws "duplicate field `key`" when the document saw this key twice in this object
  // (keys a record never asks for may repeat, as they are skipped).
  const Value* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  template <class T>
  T required(std::string_view key) const {  // absent -> "missing field `key`"
    const Value* v = find(key);
    if (v == nullptr) throw ReadError("missing field `" + std::string(key) + "`");
    return read_value<T>(*v, at(key));
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {  // absent or null -> nullopt
    const Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read_value<T>(*v, at(key));
  }
  template <class T>
  T value_or(std::string_view key, T fallback) const {  // absent -> fallback; present (even null) is read as T
    const Value* v = find(key);
    if (v == nullptr) return fallback;
    return read_value<T>(*v, at(key));
  }

  // For patches: refuses the first key not in `known` with
  // "unknown field `k`, expected one of `a`, `b`" (serde's wording for 1, 2 and more names); a long key is
  // quoted by an excerpt.
  void refuse_unknown(std::initializer_list<std::string_view> known) const;
  void refuse_unknown(const std::vector<std::string_view>& known) const;

 private:
  const Value* value_;
  Location location_;
};

template <class T>
concept Record = requires(const Object& o) {
  { T::from_json(o) } -> std::same_as<T>;
  { T::json_name } -> std::convertible_to<std::string_view>;
};

template <>
struct Reader<Value> {
  static Value read(const Value& v, const Location& l) {
    check_depth(v, l, /*or_inside=*/true);
    return v;
  }
};
template <>
struct Reader<bool> {
  static bool read(const Value& v, const Location&);
};
template <>
struct Reader<std::string> {
  static std::string read(const Value& v, const Location&);
};
template <>
struct Reader<double> {
  static double read(const Value& v, const Location&);  // integers are accepted as floats
};
// The whole unsigned 128-bit range, exactly. An integer wider than 64 bits is read from its text, so only a value
// read with its document (a Location that names it) reaches past 64 bits.
template <>
struct Reader<util::u128> {
  static util::u128 read(const Value& v, const Location& l);
};
template <>
struct Reader<float> {
  static float read(const Value& v, const Location& l) { return static_cast<float>(Reader<double>::read(v, l)); }
};

// Exact integer read with a range check; floats are refused. `expected` is "u8", "u16", "u32", "u64", "i32", ...
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);

template <std::integral T>
requires(!std::same_as<T, bool>) struct Reader<T> {
  static constexpr std::string_view name() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return "i8";
      else if constexpr (sizeof(T) == 2)
        return "i16";
      else if constexpr (sizeof(T) == 4)
        return "i32";
      else
        return "i64";
    } else {
      if constexpr (sizeof(T) == 1)
        return "u8";
      else if constexpr (sizeof(T) == 2)
        return "u16";
      else if constexpr (sizeof(T) == 4)
        return "u32";
      else
        return "u64";
    }
  }
  static T read(const Value& v, const Location&) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name()));
    } else {
      return static_cast<T>(read_unsigned(v, std::numeric_limits<T>::max(), name()));
    }
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(const Value& v, const Location& l) {
    if (v.is_null()) return std::nullopt;
    return Reader<T>::read(v, l);
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::vector<T> read(const Value& v, const Location& l) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      out.push_back(read_value<T>(v[i], l.element(i)));
    }
    return out;
  }
};

// Maps keep the later of two equal keys (the generic tree already holds only the later one).
template <class T>
struct Reader<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Value& v, const Location& l) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [k, item] : v.items()) {
      out.emplace(k, read_value<T>(item, l.member(k)));
    }
    return out;
  }
};

template <Record T>
struct Reader<T> {
  static T read(const Value& v, const Location& l) {
    return T::from_json(Object(v, l, "struct " + std::string(T::json_name)));
  }
};

// Entry points that never throw.
template <class T>
Result<T> read(const Document& doc) {
  try {
    return read_value<T>(doc.root, Location(&doc));
  } catch (const ReadError& e) {
    return fail(e.what());
  }
}
template <class T>
Result<T> read(std::string_view text) {
  auto doc = parse_document(text, ParseOptions{.defer_too_deep = true});
  if (!doc) return std::move(doc).take_error();
  return read<T>(*doc);
}
// From a generic value alone (duplicate keys can no longer be seen).
template <class T>
Result<T> read_from_value(const Value& value) {
  try {
    return read_value<T>(value, Location{});
  } catch (const ReadError& e) {
    return fail(e.what());
  }
}

}  // namespace zv::json
