// Strict, non-recursive JSON parser producing the generic Value tree.
#include <algorithm>
#include <cstring>

#include "json/json.hpp"
#include "json/member_spans.hpp"
#include "json/number_text.hpp"
#include "json/raw_scan.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::json {
namespace {

// Appends a key as a JSON pointer reference token: "~" -> "~0", "/" -> "~1".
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

class ParseFailure {
 public:
  ParseFailure(std::string what, std::size_t offset) : what_(std::move(what)), offset_(offset) {}
  const std::string& what() const { return what_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string what_;
  std::size_t offset_;
};

// One open object or array.
struct Frame {
  Value* container;
  bool is_object;
  std::size_t begin;
  std::size_t next_index = 0;  // arrays: index of the next element
  std::string key;             // objects: key of the member being read
  // The object whose spanned member this container is the value of, when it is one.
  const Value::object_t* span_owner = nullptr;
};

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
  [[noreturn]] void fail(const std::string& what) { throw ParseFailure(what, i_); }

  void skip_ws() { i_ = raw::skip_ws(s_, i_); }

  // The pointer of the innermost open container. Each container's reference token is its parent's current
  // key or the index of its parent's last element, so no frame keeps one of its own.
  std::string current_pointer() const {
    std::string p;
    for (std::size_t k = 1; k < stack_.size(); ++k) {  // the root has no reference token
      const Frame& parent = stack_[k - 1];
      p += '/';
      if (parent.is_object) {
        append_reference_token(p, parent.key);
      } else {
        p += std::to_string(parent.next_index - 1);
      }
    }
    return p;
  }

  static std::string escape_token(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    append_reference_token(out, key);
    return out;
  }

  // The slot a new value goes into: the root, the next array element or the current object member.
  Value* slot_for_new_value(std::string* token) {
    if (stack_.empty()) {
      return &doc_.root;
    }
    Frame& top = stack_.back();
    if (top.is_object) {
      auto& obj = top.container->get_ref<Value::object_t&>();
      auto [it, inserted] = obj.try_emplace(top.key);
      if (!inserted) {
        auto& dups = doc_.duplicate_keys[current_pointer()];
        if (std::find(dups.begin(), dups.end(), top.key) == dups.end()) dups.push_back(top.key);
        it->second = Value();
        if (!doc_.wide_integers.empty()) forget_wide_integers_at(current_pointer() + '/' + escape_token(top.key));
      }
      if (token) *token = escape_token(top.key);
      return &it->second;
    }
    auto& arr = top.container->get_ref<Value::array_t&>();
    arr.emplace_back();
    if (token) *token = std::to_string(top.next_index);
    ++top.next_index;
    return &arr.back();
  }

  // The earlier value of a repeated key is gone from the tree: so are the texts of its wide integers.
  void forget_wide_integers_at(const std::string& pointer) {
    std::erase_if(doc_.wide_integers, [&](const auto& entry) {
      const std::string& at = entry.first;
      return at.starts_with(pointer) && (at.size() == pointer.size() || at[pointer.size()] == '/');
    });
  }

  void read_key_and_colon(Frame& top) {
    if (i_ >= s_.size()) fail("EOF while parsing an object");
    if (s_[i_] != '"') fail("key must be a string");
    const std::size_t key_begin = i_;
    ++i_;
    top.key.clear();
    read_string_body(top.key);
    if (options_.record_spans) doc_.key_spans[current_pointer() + '/' + escape_token(top.key)] = Span{key_begin, i_};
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
      std::string token;
      slot_for_new_value(&token);  // stays null
      std::string pointer = current_pointer();
      pointer += '/';
      pointer += token;
      doc_.too_deep.push_back(std::move(pointer));
      skip_nested_value();
      if (span_owner != nullptr) (*spans_)[span_owner] = Span{begin, i_};
      return;
    }
    ++i_;
    Value* slot = slot_for_new_value(nullptr);
    *slot = is_object ? Value::object() : Value::array();
    stack_.push_back(Frame{slot, is_object, begin, 0, {}, span_owner});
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
    if (options_.record_spans) {
      doc_.spans[current_pointer()] = Span{stack_.back().begin, i_};
    }
    if (stack_.back().span_owner != nullptr) (*spans_)[stack_.back().span_owner] = Span{stack_.back().begin, i_};
    stack_.pop_back();
  }

  // Parses one value; a container only opens here and is completed by the loop in run().
  // The object whose member's value starts here, when that member's name is the spanned one.
  const Value::object_t* span_owner() {
    if (spans_ == nullptr || stack_.empty() || !stack_.back().is_object) return nullptr;
    if (stack_.back().key != span_key_) return nullptr;
    return &stack_.back().container->get_ref<Value::object_t&>();
  }

  void parse_value_start() {
    do {
      pending_value_ = false;
      if (i_ >= s_.size()) fail("EOF while parsing a value");
      char c = s_[i_];
      const Value::object_t* owner = span_owner();
      const std::size_t begin = i_;
      std::string token;
      std::string* spanned = options_.record_spans ? &token : nullptr;
      switch (c) {
        case '{': open_container(true, owner); continue;
        case '[': open_container(false, owner); continue;
        case '"': {
          ++i_;
          std::string text;
          read_string_body(text);
          *slot_for_new_value(spanned) = std::move(text);
          break;
        }
        case 't':
          expect_literal("true");
          *slot_for_new_value(spanned) = true;
          break;
        case 'f':
          expect_literal("false");
          *slot_for_new_value(spanned) = false;
          break;
        case 'n':
          expect_literal("null");
          *slot_for_new_value(spanned) = nullptr;
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            bool wide = false;
            Value number = read_number(wide);
            std::string wide_token;
            if (wide && spanned == nullptr) spanned = &wide_token;
            *slot_for_new_value(spanned) = std::move(number);
            if (wide) {
              doc_.wide_integers[stack_.empty() ? std::string() : current_pointer() + '/' + *spanned] =
                  std::string(s_.substr(begin, i_ - begin));
            }
          } else {
            fail("expected value");
          }
      }
      if (owner != nullptr) (*spans_)[owner] = Span{begin, i_};
      if (options_.record_spans) {
        doc_.scalar_spans[stack_.empty() ? std::string() : current_pointer() + '/' + token] = Span{begin, i_};
      }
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
  bool pending_value_ = false;
};

std::string with_position(std::string_view text, const ParseFailure& f) {
  TextPosition at = text_position(text, f.offset());
  if (f.offset() < text.size()) ++at.column;  // the column of the offending character, counted from 1
  return f.what() + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

Result<Document> parse_with(std::string_view text, const ParseOptions& options, std::string_view span_key,
                            MemberSpans* spans) {
  Document doc;
  try {
    Parser parser(text, options, doc, span_key, spans);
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

}  // namespace zv::json
