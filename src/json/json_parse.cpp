// Strict, non-recursive JSON parser producing the generic Value tree.
#include <algorithm>
#include <cstring>
#include <functional>

#include "json/json.hpp"
#include "json/member_spans.hpp"
#include "json/number_text.hpp"
#include "json/raw_scan.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::json {

void append_reference_token(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

namespace {

class ParseFailure {
 public:
  ParseFailure(std::string what, std::size_t offset) : what_(std::move(what)), offset_(offset) {}
  const std::string& what() const { return what_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string what_;
  std::size_t offset_;
};

// The place of the root, when it is not a container: the root Value itself moves with its Document.
const char kRootPlace = 0;

NodeKey container_key(const Value& container) {
  if (container.is_object()) return &container.get_ref<const Value::object_t&>();
  return &container.get_ref<const Value::array_t&>();
}

template <class Map>
void move_fact(Map& facts, NodeKey from, NodeKey to) {
  if (auto node = facts.extract(from)) {
    node.key() = to;
    facts.insert(std::move(node));
  }
}

}  // namespace

namespace detail {

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options, Document& doc, std::string_view span_key,
         MemberSpans* spans)
      : s_(text), options_(options), doc_(doc), span_key_(span_key), spans_(spans) {}

  void run() {
    skip_ws();
    parse_value_start();
    while (true) {
      if (stack_.empty()) {
        skip_ws();
        if (i_ < s_.size()) fail("trailing characters");
        finish();
        return;
      }
      Frame& top = stack_.back();
      skip_ws();
      if (i_ >= s_.size()) fail(top.is_object ? "EOF while parsing an object" : "EOF while parsing a list");
      char c = s_[i_];
      if (top.is_object) {
        if (c == '}') {
          ++i_;
          close_container();
          continue;
        }
        if (c != ',') fail("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') fail("trailing comma");
        read_key_and_colon(top);
        parse_value_start();
      } else {
        if (c == ']') {
          ++i_;
          close_container();
          continue;
        }
        if (c != ',') fail("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') fail("trailing comma");
        parse_value_start();
      }
    }
  }

 private:
  static constexpr std::uint32_t kNoStep = SkippedValues::kNoStep;

  // One open object or array.
  struct Frame {
    Value* container;  // the Value holding it, where its parent put it
    bool is_object;
    std::size_t begin;
    std::size_t next_index = 0;  // arrays: index of the next element
    std::string key;             // objects: key of the member being read
    Span key_span{};             // objects, with record_spans: where that key was written
    // The object whose spanned member this container is the value of, when it is one.
    const Value::object_t* span_owner = nullptr;
    bool holds_too_deep = false;
    // The step of the path that leads to it, made when a skipped value inside it first needed one.
    std::uint32_t step = kNoStep;
  };

  // What is noted of a value by its place. An element's Value moves while its array grows, so what is noted of an
  // element waits, beside the array's frame, until the array closes and the element's place is final.
  enum class Fact : std::uint8_t { wide_integer, skipped, holder, scalar_span };
  struct PendingFact {
    std::size_t frame;  // the array's place on the stack
    std::size_t index;
    Fact fact;
    Span span;  // of the value: its text for a wide integer
  };

  [[noreturn]] void fail(const std::string& what) { throw ParseFailure(what, i_); }

  void skip_ws() { i_ = raw::skip_ws(s_, i_); }

  void finish() {
    settle_skipped_values();
    TreeRoot root;
    if (doc_.root.is_object()) root.object = &doc_.root.get_ref<const Value::object_t&>();
    if (doc_.root.is_array()) root.array = &doc_.root.get_ref<const Value::array_t&>();
    doc_.duplicate_keys.root_ = root;
    doc_.spans.root_ = root;
    doc_.scalar_spans.root_ = root;
    doc_.key_spans.root_ = root;
    doc_.wide_integers.root_ = root;
  }

  void settle_skipped_values() {
    SkippedValues& deep = doc_.too_deep;
    deep.skipped_.sort();
    deep.holders_.sort();
    if (deep.carried_.empty()) return;
    std::vector<NodeKey> skipped;
    std::vector<NodeKey> holders;
    for (const auto& [place, earlier] : deep.carried_) {
      if (deep.skipped_.contains(place)) skipped.push_back(earlier);
      if (deep.holders_.contains(place)) holders.push_back(earlier);
    }
    for (NodeKey earlier : skipped) deep.skipped_.add(earlier);
    for (NodeKey earlier : holders) deep.holders_.add(earlier);
    deep.skipped_.sort();
    deep.holders_.sort();
    deep.carried_.clear();
  }

  // Notes a fact of the value just put at `place`: the root, the member being read or the last element.
  void note(Value* place, Fact fact, Span span = {}) {
    if (stack_.empty()) return record(&kRootPlace, fact, span);
    const Frame& top = stack_.back();
    if (top.is_object) return record(place, fact, span);
    pending_.push_back(PendingFact{stack_.size() - 1, top.next_index - 1, fact, span});
  }

  void record(NodeKey place, Fact fact, Span span) {
    switch (fact) {
      case Fact::wide_integer: doc_.wide_integers.facts_[place] = s_.substr(span.begin, span.end - span.begin); break;
      case Fact::skipped: doc_.too_deep.skipped_.add(place); break;
      case Fact::holder: doc_.too_deep.holders_.add(place); break;
      case Fact::scalar_span: doc_.scalar_spans.facts_[place] = span; break;
    }
  }

  // The array on top of the stack is complete: its elements' places are final.
  void settle_pending_facts() {
    const auto& elements = stack_.back().container->get_ref<const Value::array_t&>();
    while (!pending_.empty() && pending_.back().frame == stack_.size() - 1) {
      PendingFact& pending = pending_.back();
      record(&elements[pending.index], pending.fact, pending.span);
      pending_.pop_back();
    }
  }

  // A key given again: it is noted as repeated in its object, and the value it had is kept aside with what was
  // noted of it. A value skipped for nesting too deep, or holding one, also leaves that mark where the later value
  // goes, which is refused when read as the earlier would have been; the earlier values are marked as that place
  // is once the parse is over.
  void keep_earlier_value(Value::object_t& object, Value::object_t::value_type& member) {
    const std::string& key = member.first;
    std::vector<Value*>& earlier_values = doc_.earlier_by_member_[&key];
    if (earlier_values.empty()) doc_.duplicate_keys.facts_[&object].push_back(key);
    Value* place = &member.second;
    Value& earlier = doc_.earlier_values_.emplace_back(std::move(*place));
    *place = Value();
    earlier_values.push_back(&earlier);
    move_fact(doc_.wide_integers.facts_, place, &earlier);
    move_fact(doc_.scalar_spans.facts_, place, &earlier);
    doc_.too_deep.carried_.emplace_back(place, &earlier);
  }

  // The slot a new value goes into: the root, the next array element or the current object member.
  Value* slot_for_new_value() {
    if (stack_.empty()) {
      return &doc_.root;
    }
    Frame& top = stack_.back();
    if (top.is_object) {
      auto& obj = top.container->get_ref<Value::object_t&>();
      auto [it, inserted] = obj.try_emplace(top.key);
      if (!inserted) keep_earlier_value(obj, *it);
      if (options_.record_spans) doc_.key_spans.facts_[&it->first] = top.key_span;
      return &it->second;
    }
    auto& arr = top.container->get_ref<Value::array_t&>();
    arr.emplace_back();
    ++top.next_index;
    return &arr.back();
  }

  // The path steps, made only for the values skipped for nesting too deep, whose pointers are written out on
  // demand. The root's step comes first.
  std::uint32_t root_step() {
    auto& steps = doc_.too_deep.steps_;
    if (steps.empty()) steps.push_back(SkippedValues::Step{kNoStep, 0});
    return 0;
  }
  // A text within the size limit holds fewer elements and keys than the token's 31 bits count.
  std::uint32_t add_step(std::uint32_t parent, const Frame& holder) {
    SkippedValues& deep = doc_.too_deep;
    std::uint32_t token = static_cast<std::uint32_t>(holder.next_index - 1);
    if (holder.is_object) {
      token = static_cast<std::uint32_t>(deep.keys_.size()) | SkippedValues::kKeyToken;
      deep.keys_.push_back(holder.key);
    }
    deep.steps_.push_back(SkippedValues::Step{parent, token});
    return static_cast<std::uint32_t>(deep.steps_.size() - 1);
  }
  // The step that leads to the container of frame `k`; the frames below it that have none get theirs first.
  std::uint32_t frame_step(std::size_t k) {
    std::size_t from = k;
    while (from > 0 && stack_[from].step == kNoStep) --from;
    if (stack_[from].step == kNoStep) stack_[from].step = root_step();
    for (std::size_t j = from + 1; j <= k; ++j) stack_[j].step = add_step(stack_[j - 1].step, stack_[j - 1]);
    return stack_[k].step;
  }
  // The step that leads to the value just put in place.
  std::uint32_t step_of_new_value() {
    if (stack_.empty()) return root_step();
    return add_step(frame_step(stack_.size() - 1), stack_.back());
  }

  void read_key_and_colon(Frame& top) {
    if (i_ >= s_.size()) fail("EOF while parsing an object");
    if (s_[i_] != '"') fail("key must be a string");
    const std::size_t key_begin = i_;
    ++i_;
    top.key.clear();
    read_string_body(top.key);
    if (options_.record_spans) top.key_span = Span{key_begin, i_};
    skip_ws();
    if (i_ >= s_.size()) fail("EOF while parsing an object");
    if (s_[i_] != ':') fail("expected `:`");
    ++i_;
    skip_ws();
  }

  void open_container(bool is_object, const Value::object_t* span_owner) {
    std::size_t begin = i_;
    if (stack_.size() >= options_.max_depth) {
      if (!options_.defer_too_deep) fail("recursion limit exceeded");
      Value* place = slot_for_new_value();  // stays null
      doc_.too_deep.order_.push_back(step_of_new_value());
      note(place, Fact::skipped);
      // Every open container holds it; one already marked was marked with all those below it.
      for (auto frame = stack_.rbegin(); frame != stack_.rend() && !frame->holds_too_deep; ++frame) {
        frame->holds_too_deep = true;
      }
      skip_nested_value();
      if (span_owner != nullptr) (*spans_)[span_owner] = Span{begin, i_};
      return;
    }
    ++i_;
    Value* slot = slot_for_new_value();
    *slot = is_object ? Value::object() : Value::array();
    stack_.push_back(Frame{.container = slot, .is_object = is_object, .begin = begin, .span_owner = span_owner});
    skip_ws();
    if (i_ >= s_.size()) fail(is_object ? "EOF while parsing an object" : "EOF while parsing a list");
    if (is_object) {
      if (s_[i_] == '}') {
        ++i_;
        close_container();
        return;
      }
      read_key_and_colon(stack_.back());
    } else {
      if (s_[i_] == ']') {
        ++i_;
        close_container();
        return;
      }
    }
    pending_value_ = true;
  }

  // Skips one object or array without building it, checking only what finding its end needs.
  void skip_nested_value() {
    std::string closers;  // the closing bracket each open container expects
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        std::string ignored;
        read_string_body(ignored);
        continue;
      }
      if (c == '{' || c == '[') {
        closers += c == '{' ? '}' : ']';
      } else if (c == '}' || c == ']') {
        if (c != closers.back()) fail(c == '}' ? "expected `,` or `]`" : "expected `,` or `}`");
        closers.pop_back();
        if (closers.empty()) {
          ++i_;
          return;
        }
      }
      ++i_;
    }
    fail("EOF while parsing a value");
  }

  void close_container() {
    const Frame& top = stack_.back();
    if (!top.is_object) settle_pending_facts();
    if (options_.record_spans) doc_.spans.facts_[container_key(*top.container)] = Span{top.begin, i_};
    if (top.span_owner != nullptr) (*spans_)[top.span_owner] = Span{top.begin, i_};
    Value* place = top.container;
    const bool holds_too_deep = top.holds_too_deep;
    stack_.pop_back();
    if (holds_too_deep) note(place, Fact::holder);
  }

  // The object whose member's value starts here, when that member's name is the spanned one.
  const Value::object_t* span_owner() {
    if (spans_ == nullptr || stack_.empty() || !stack_.back().is_object) return nullptr;
    if (stack_.back().key != span_key_) return nullptr;
    return &stack_.back().container->get_ref<Value::object_t&>();
  }

  // Parses one value; a container only opens here and is completed by the loop in run().
  void parse_value_start() {
    do {
      pending_value_ = false;
      if (i_ >= s_.size()) fail("EOF while parsing a value");
      char c = s_[i_];
      const Value::object_t* owner = span_owner();
      const std::size_t begin = i_;
      Value* place = nullptr;
      switch (c) {
        case '{': open_container(true, owner); continue;
        case '[': open_container(false, owner); continue;
        case '"': {
          ++i_;
          std::string text;
          read_string_body(text);
          place = slot_for_new_value();
          *place = std::move(text);
          break;
        }
        case 't':
          expect_literal("true");
          place = slot_for_new_value();
          *place = true;
          break;
        case 'f':
          expect_literal("false");
          place = slot_for_new_value();
          *place = false;
          break;
        case 'n':
          expect_literal("null");
          place = slot_for_new_value();
          *place = nullptr;
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            bool wide = false;
            Value number = read_number(wide);
            place = slot_for_new_value();
            *place = std::move(number);
            if (wide) note(place, Fact::wide_integer, Span{begin, i_});
          } else {
            fail("expected value");
          }
      }
      if (owner != nullptr) (*spans_)[owner] = Span{begin, i_};
      if (options_.record_spans) note(place, Fact::scalar_span, Span{begin, i_});
    } while (pending_value_);
  }

  void expect_literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) {
        i_ += k;
        fail("EOF while parsing a value");
      }
      if (s_[i_ + k] != word[k]) {
        i_ += k;
        fail("expected ident");
      }
    }
    i_ += word.size();
  }

  // `wide`: the number is an integer too wide for 64 bits, held as a float.
  Value read_number(bool& wide) {
    const std::size_t start = i_;
    const NumberScan scan = scan_number_text(s_, start);
    i_ = scan.end;
    if (scan.ran_out) fail("EOF while parsing a value");
    if (!scan.ok) fail("invalid number");
    const auto number = number_value(s_, scan, start);
    if (!number) {
      i_ = start;
      fail("number out of range");
    }
    switch (number->type) {
      case NumberValue::Type::Unsigned: return Value(number->u);
      case NumberValue::Type::Signed: return Value(number->i);
      case NumberValue::Type::Float: break;
    }
    wide = !scan.is_float && number->d != 0;  // "-0" is a float of its own
    return Value(number->d);
  }

  std::uint32_t read_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      int h = util::hex_digit_value(s_[i_]);
      if (h < 0) fail("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++i_;
    }
    return v;
  }

  // Reads after the opening quote up to and including the closing quote.
  void read_string_body(std::string& out) {
    while (true) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t n = util::utf8_sequence_length(s_, i_);
        if (n == 0) fail("invalid UTF-8 in string");
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      // Escape.
      ++i_;
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = read_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              fail("unexpected end of hex escape");
            }
            i_ += 2;
            std::uint32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          util::append_utf8(out, cp);
          break;
        }
        default: --i_; fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  const ParseOptions& options_;
  Document& doc_;
  std::string_view span_key_;
  MemberSpans* spans_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
  std::vector<PendingFact> pending_;
  bool pending_value_ = false;
};

}  // namespace detail

namespace {

std::string with_position(std::string_view text, const ParseFailure& f) {
  TextPosition at = text_position(text, f.offset());
  if (f.offset() < text.size()) ++at.column;  // the column of the offending character, counted from 1
  return f.what() + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

Result<Document> parse_with(std::string_view text, const ParseOptions& options, std::string_view span_key,
                            MemberSpans* spans) {
  Document doc;
  try {
    detail::Parser parser(text, options, doc, span_key, spans);
    parser.run();
  } catch (const ParseFailure& f) {
    return fail(with_position(text, f));
  }
  return doc;
}

}  // namespace

Result<Document> parse_document(std::string_view text, const ParseOptions& options) {
  return parse_with(text, options, {}, nullptr);
}

Result<Document> parse_document(std::string_view text, const ParseOptions& options, std::string_view span_key,
                                MemberSpans& spans) {
  return parse_with(text, options, span_key, &spans);
}

Result<Value> parse(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::move(doc).take_error();
  return std::move(doc->root);
}

TextPosition text_position(std::string_view text, std::size_t offset) {
  TextPosition at;
  std::size_t line_start = 0;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t k = 0; k < end; ++k) {
    if (text[k] == '\n') {
      ++at.line;
      line_start = k + 1;
    }
  }
  at.column = end - line_start;
  return at;
}

std::string next_pointer_token(std::string_view& pointer) {
  pointer.remove_prefix(1);
  const std::size_t end = std::min(pointer.find('/'), pointer.size());
  std::string token(pointer.substr(0, end));
  pointer.remove_prefix(end);
  for (std::size_t at = 0; (at = token.find('~', at)) != std::string::npos; ++at) {
    if (at + 1 < token.size()) token.replace(at, 2, token[at + 1] == '1' ? "/" : "~");
  }
  return token;
}

std::string field_path(std::string_view pointer) {
  std::string out;
  while (!pointer.empty()) {
    const std::string token = next_pointer_token(pointer);
    const bool index = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos;
    if (index) {
      out += "[" + token + "]";
    } else {
      if (!out.empty()) out += '.';
      out += token;
    }
  }
  return out;
}

std::string pointer_append(std::string_view pointer, std::string_view key) {
  std::string out;
  out.reserve(pointer.size() + key.size() + 1);
  out.append(pointer);
  out += '/';
  append_reference_token(out, key);
  return out;
}

std::string pointer_append(std::string_view pointer, std::size_t index) {
  std::string out(pointer);
  out += '/';
  out += std::to_string(index);
  return out;
}

namespace detail {

NodeKey follow_pointer(const TreeRoot& root, std::string_view pointer, bool to_member_key) {
  const Value::object_t* object = root.object;
  const Value::array_t* array = root.array;
  const Value* at = nullptr;
  const std::string* key = nullptr;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    const std::string token = next_pointer_token(pointer);
    key = nullptr;
    if (object != nullptr) {
      const auto member = object->find(token);
      if (member == object->end()) return nullptr;
      at = &member->second;
      key = &member->first;
    } else if (array != nullptr) {
      const bool digits = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || (token.size() > 1 && token[0] == '0') || token.size() > 19) return nullptr;
      const std::size_t index = std::stoull(token);
      if (index >= array->size()) return nullptr;
      at = &(*array)[index];
    } else {
      return nullptr;
    }
    object = at->is_object() ? &at->get_ref<const Value::object_t&>() : nullptr;
    array = at->is_array() ? &at->get_ref<const Value::array_t&>() : nullptr;
  }
  if (to_member_key) return key;
  if (object != nullptr) return object;
  if (array != nullptr) return array;
  return at != nullptr ? static_cast<NodeKey>(at) : &kRootPlace;
}

}  // namespace detail

std::string SkippedValues::operator[](std::size_t i) const {
  std::vector<const Step*> way;
  for (std::uint32_t at = order_.at(i); steps_[at].parent != kNoStep; at = steps_[at].parent)
    way.push_back(&steps_[at]);
  std::string out;
  for (auto step = way.rbegin(); step != way.rend(); ++step) {
    out += '/';
    const std::uint32_t token = (*step)->token;
    if ((token & kKeyToken) != 0) {
      append_reference_token(out, keys_[token & ~kKeyToken]);
    } else {
      out += std::to_string(token);
    }
  }
  return out;
}

namespace detail {

bool NodeSet::contains(NodeKey key) const {
  return std::binary_search(keys_.begin(), keys_.end(), key, std::less<NodeKey>());
}

void NodeSet::sort() {
  std::sort(keys_.begin(), keys_.end(), std::less<NodeKey>());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

}  // namespace detail

NodeKey Document::place_of(const Value& value) const {
  return &value == &root ? static_cast<NodeKey>(&kRootPlace) : static_cast<NodeKey>(&value);
}

const std::vector<std::string>* Document::repeated_keys(const Value& object) const {
  if (duplicate_keys.facts_.empty() || !object.is_object()) return nullptr;
  const auto found = duplicate_keys.facts_.find(&object.get_ref<const Value::object_t&>());
  return found == duplicate_keys.facts_.end() ? nullptr : &found->second;
}

bool Document::repeated(const std::string& key) const {
  return !earlier_by_member_.empty() && earlier_by_member_.contains(&key);
}

bool Document::skipped_too_deep(const Value& value, bool or_inside) const {
  if (too_deep.empty()) return false;
  const NodeKey place = place_of(value);
  return too_deep.skipped_.contains(place) || (or_inside && too_deep.holders_.contains(place));
}

const std::string* Document::wide_integer(const Value& value) const {
  if (wide_integers.facts_.empty()) return nullptr;
  const auto found = wide_integers.facts_.find(place_of(value));
  return found == wide_integers.facts_.end() ? nullptr : &found->second;
}

Value* Document::earlier_value(const Value& object, std::string_view key, std::size_t occurrence) {
  if (earlier_by_member_.empty() || !object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Value::object_t&>();
  const auto member = members.find(key);
  if (member == members.end()) return nullptr;
  const auto earlier = earlier_by_member_.find(&member->first);
  if (earlier == earlier_by_member_.end() || occurrence >= earlier->second.size()) return nullptr;
  return earlier->second[occurrence];
}

}  // namespace zv::json
