/*
 * Turns a catalog body into typed records, or into one error that names the problem and its place.
 * parse_adapter_manifest_document parses the JSON, then the from_json functions and Reader
 * specialisations pull the records out through the helpers at the top. Those helpers tag a failure
 * with a JSON pointer, and the exception unwinds to the parse function. Only there is the pointer
 * turned into a line and column, by scanning the raw body again, so a successful read does no
 * position work. The first failure ends the read, and no partial document is returned.
 */
#include "models/adapter_manifest_fetch.hpp"

#include <fmt/format.h>

#include "json/raw_scan.hpp"

namespace zv::models {

namespace {

using json::Location;
using json::Object;
using json::ReadError;
using json::Value;

// A read error that already knows where it happened (the JSON pointer of the value, or of the object for
// missing and repeated members). The innermost reader attaches the place; outer readers pass it on.
class LocatedError : public ReadError {
 public:
  LocatedError(const std::string& message, std::string pointer) : ReadError(message), pointer_(std::move(pointer)) {}
  const std::string& pointer() const { return pointer_; }

 private:
  std::string pointer_;
};

// Nested records are read through here too, so an error deep in an entry passes several of these
// frames on its way out, and only the first one tags it.
template <class T>
T read_at(const Value& v, const Location& l) {
  try {
    return json::read_value<T>(v, l);
  } catch (const LocatedError&) {
    // LocatedError derives from ReadError, so this handler has to stand first. Otherwise each
    // outer level would put its own pointer in place of the inner one, and an error at
    // /entries/3/id would end up placed at the whole document.
    throw;
  } catch (const ReadError& e) {
    throw LocatedError(e.what(), l.pointer());
  }
}

// The lookup itself can fail, on a repeated key. That fault belongs to the object rather than to
// one value, so the object's pointer is attached. A null return means the member is absent; a JSON
// null comes back as a real pointer.
const Value* find_member(const Object& o, std::string_view key) {
  try {
    return o.find(key);
  } catch (const LocatedError&) {
    throw;
  } catch (const ReadError& e) {
    throw LocatedError(e.what(), o.location().pointer());
  }
}

// Absence is placed at the enclosing object, since there is no value to point at. A JSON null
// counts as present and is left to the reader of T.
template <class T>
T required(const Object& o, std::string_view key) {
  const Value* v = find_member(o, key);
  if (v == nullptr) throw LocatedError(fmt::format("missing field `{}`", key), o.location().pointer());
  return read_at<T>(*v, o.at(key));
}

// Absent or null leaves the member unset.
template <class T>
std::optional<T> optional(const Object& o, std::string_view key) {
  const Value* v = find_member(o, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return read_at<T>(*v, o.at(key));
}

// Absent takes the default; null is refused like any other wrong type.
template <class T>
T with_default(const Object& o, std::string_view key, T fallback) {
  const Value* v = find_member(o, key);
  if (v == nullptr) return fallback;
  return read_at<T>(*v, o.at(key));
}

// A sequence read element by element, so an error inside an element names that element.
template <class T>
std::vector<T> read_sequence(const Value& v, const Location& l) {
  if (!v.is_array()) {
    try {
      json::throw_invalid_type(v, "a sequence");
    } catch (const ReadError& e) {
      // Callers use this function directly, without a read_at around the member. Left untagged,
      // the error would be tagged by the enclosing record's read_at and point at the record
      // instead of the member.
      throw LocatedError(e.what(), l.pointer());
    }
  }
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.push_back(read_at<T>(v[i], l.element(i)));
  }
  return out;
}

template <class T>
std::vector<T> required_sequence(const Object& o, std::string_view key) {
  const Value* v = find_member(o, key);
  if (v == nullptr) throw LocatedError(fmt::format("missing field `{}`", key), o.location().pointer());
  return read_sequence<T>(*v, o.at(key));
}

// Absent gives an empty vector, but null is refused because it is not an array.
template <class T>
std::vector<T> sequence_with_default(const Object& o, std::string_view key) {
  const Value* v = find_member(o, key);
  if (v == nullptr) return {};
  return read_sequence<T>(*v, o.at(key));
}

// Exactly two numbers, each kept as a 32-bit float.
std::array<float, 2> read_float_pair(const Value& v, const Location& l) {
  try {
    if (!v.is_array()) json::throw_invalid_type(v, "an array of length 2");
    // Both checks come before the indexing below, which needs elements 0 and 1 to exist. [1.5] and
    // [1, 2, 3] stop here; [1.5, "x"] passes and then fails at its element 1.
    if (v.size() != 2) json::throw_invalid_length(v.size(), "an array of length 2");
  } catch (const ReadError& e) {
    throw LocatedError(e.what(), l.pointer());
  }
  return {read_at<float>(v[0], l.element(0)), read_at<float>(v[1], l.element(1))};
}

// ----------------------------------------------------------------------------------- error position

std::vector<std::string> pointer_tokens(std::string_view pointer) {
  // Splits on "/" and undoes the escapes: "/entries/0/a~1b" gives "entries", "0" and "a/b", while
  // "~0" becomes "~". An empty pointer gives no tokens and so stands for the root.
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < pointer.size()) {
    ++i;  // the "/"
    std::string token;
    while (i < pointer.size() && pointer[i] != '/') {
      if (pointer[i] == '~' && i + 1 < pointer.size()) {
        token.push_back(pointer[i + 1] == '1' ? '/' : '~');
        i += 2;
      } else {
        token.push_back(pointer[i++]);
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// The start of the member or element named by `token` inside the object or array starting at t[at] (the later
// of two equal keys, as the reader keeps), or npos.
std::size_t child_start(std::string_view t, std::size_t at, const std::string& token) {
  // The caller must ensure that t[at] exists and opens an object or array; position_of checks this
  // before each call.
  const std::string_view container = t.substr(at);
  std::string_view child;
  if (container.front() == '{') {
    for (const auto& member : json::raw::object_members(container)) {
      if (member.key == token) child = member.value;
    }
  } else {
    const auto elements = json::raw::array_elements(container);
    for (std::size_t index = 0; index < elements.size(); ++index) {
      // Comparing as text means a token that is not a plain index, such as "01", simply matches
      // nothing, with no number conversion that could fail.
      if (std::to_string(index) == token) child = elements[index];
    }
  }
  // Null data marks "not found", as `child` was never assigned. The subtraction is valid only
  // because the scanner's views point into the same buffer as `t`.
  return child.data() == nullptr ? std::string_view::npos : static_cast<std::size_t>(child.data() - t.data());
}

// " at line L column C" for the last byte of the value at `pointer`.
std::string position_of(std::string_view text, const std::string& pointer) {
  // Each token moves `at` to the start of a child value. For {"a":[1,"x"]} and "/a/1" it goes 0,
  // 5, 8; the value ends before offset 11, so byte 10 is reported.
  std::size_t at = json::raw::skip_ws(text, 0);
  for (const std::string& token : pointer_tokens(pointer)) {
    // When the pointer cannot be followed further, the walk stops at the innermost value reached,
    // so the message still gets a place, only a coarser one.
    if (at >= text.size() || (text[at] != '{' && text[at] != '[')) break;
    const std::size_t child = child_start(text, at, token);
    if (child == std::string_view::npos) break;
    at = child;
  }
  const std::size_t end = json::raw::skip_value(text, at);
  // `end` is one past the value, hence the step back. At 0 the unsigned subtraction would wrap, so
  // it is guarded.
  const json::TextPosition last = json::text_position(text, end > 0 ? end - 1 : 0);
  return fmt::format(" at line {} column {}", last.line, last.column + 1);
}

}  // namespace

std::string_view to_string(ManifestEngineId engine) { return engine == ManifestEngineId::llama ? "llama" : "mlx"; }

// The match is exact and case-sensitive: "MLX" is refused.
Result<ManifestEngineId> parse_manifest_engine_id(std::string_view text) {
  if (text == "llama") return ManifestEngineId::llama;
  if (text == "mlx") return ManifestEngineId::mlx;
  return fail(fmt::format("unknown variant `{}`, expected `llama` or `mlx`", text));
}

EngineAsset EngineAsset::from_json(const Object& o) {
  EngineAsset a;
  a.filename = required<std::string>(o, "filename");
  a.sha256 = required<std::string>(o, "sha256");
  a.size_bytes = required<std::uint64_t>(o, "size_bytes");
  return a;
}

EngineChannel EngineChannel::from_json(const Object& o) {
  EngineChannel c;
  c.tag = required<std::string>(o, "tag");
  c.download_base = required<std::string>(o, "download_base");
  // Either archive may be absent or null, and a channel with neither is still accepted here.
  c.macos_aarch64 = optional<EngineAsset>(o, "macos_aarch64");
  c.macos_x86_64 = optional<EngineAsset>(o, "macos_x86_64");
  return c;
}

SharedAssetRef SharedAssetRef::from_json(const Object& o) {
  SharedAssetRef s;
  s.content_sha256 = required<std::string>(o, "content_sha256");
  s.filename = required<std::string>(o, "filename");
  s.source_repo_id = required<std::string>(o, "source_repo_id");
  return s;
}

// Only filename and kind may be left out. risk_tier has a default in the struct, but a document
// without it is refused.
ManifestDrafterSpec ManifestDrafterSpec::from_json(const Object& o) {
  ManifestDrafterSpec d;
  d.display_name = required<std::string>(o, "display_name");
  d.repo_id = required<std::string>(o, "repo_id");
  d.filename = optional<std::string>(o, "filename");
  d.size_bytes = required<std::uint64_t>(o, "size_bytes");
  d.required_ram_bytes = required<std::uint64_t>(o, "required_ram_bytes");
  d.storage = required<ManifestDrafterStorage>(o, "storage");
  d.risk_tier = required<DrafterRiskTier>(o, "risk_tier");
  d.kind = optional<DrafterKind>(o, "kind");
  return d;
}

MoeStreamConfig MoeStreamConfig::from_json(const Object& o) {
  MoeStreamConfig m;
  m.cache_gib = required<std::uint32_t>(o, "cache_gib");
  m.io_threads = required<std::uint32_t>(o, "io_threads");
  {
    // read_float_pair takes a value that is already found, so the presence check made by
    // `required` is repeated here. The order of the two numbers is not checked.
    const Value* v = find_member(o, "decode_tok_s_range");
    if (v == nullptr) throw LocatedError("missing field `decode_tok_s_range`", o.location().pointer());
    m.decode_tok_s_range = read_float_pair(*v, o.at("decode_tok_s_range"));
  }
  if (const Value* v = find_member(o, "decode_tok_s_with_drafter_range"); v != nullptr && !v->is_null()) {
    m.decode_tok_s_with_drafter_range = read_float_pair(*v, o.at("decode_tok_s_with_drafter_range"));
  }
  return m;
}

// Members are read in this fixed order, so of several faults the first in this list is reported,
// wherever it stands in the text. An entry with no id and a numeric family reports the id.
AdapterManifestEntry AdapterManifestEntry::from_json(const Object& o) {
  AdapterManifestEntry e;
  e.schema_version = required<std::string>(o, "schema_version");
  e.content_version = required<std::string>(o, "content_version");
  e.id = required<std::string>(o, "id");
  e.gguf_architecture = required<std::string>(o, "gguf_architecture");
  e.repo_id = required<std::string>(o, "repo_id");
  e.display_name = required<std::string>(o, "display_name");
  e.gguf_filename = required<std::string>(o, "gguf_filename");
  e.mmproj_filename = optional<std::string>(o, "mmproj_filename");
  e.size_bytes = required<std::uint64_t>(o, "size_bytes");
  e.required_ram_bytes = required<std::uint64_t>(o, "required_ram_bytes");
  e.context_length = required<std::uint64_t>(o, "context_length");
  e.kv_bytes_per_token = optional<std::uint64_t>(o, "kv_bytes_per_token");
  e.quantization = required<std::string>(o, "quantization");
  e.params_string = required<std::string>(o, "params_string");
  e.family = required<std::string>(o, "family");
  e.engine = optional<ManifestEngineId>(o, "engine");
  e.role = required<ModelRole>(o, "role");
  e.reasoning_capable = required<bool>(o, "reasoning_capable");
  e.engine_channel = optional<EngineChannel>(o, "engine_channel");
  e.drafter = optional<ManifestDrafterSpec>(o, "drafter");
  e.moe_stream = optional<MoeStreamConfig>(o, "moe_stream");
  // This list must be present even when it is empty, unlike shared_assets below.
  e.required_core_capabilities = required_sequence<std::string>(o, "required_core_capabilities");
  e.dir_name = optional<std::string>(o, "dir_name");
  e.vision = with_default<bool>(o, "vision", false);
  e.prefill_step_size = optional<std::uint64_t>(o, "prefill_step_size");
  e.default_sampling = optional<MlxSamplingDefaults>(o, "default_sampling");
  e.memory_limit_bytes = optional<std::uint64_t>(o, "memory_limit_bytes");
  e.shared_assets = sequence_with_default<SharedAssetRef>(o, "shared_assets");
  return e;
}

bool is_llama_entry(const AdapterManifestEntry& entry) {
  // An unset engine equals neither value, so both tests fall through and the last line decides by
  // fields. An unset engine with both engine_channel and prefill_step_size then belongs to neither
  // catalog.
  if (entry.engine == ManifestEngineId::llama) return entry.engine_channel.has_value();
  if (entry.engine == ManifestEngineId::mlx) return false;
  return entry.engine_channel.has_value() && !entry.prefill_step_size.has_value();
}

// Mirrors is_llama_entry. Change the two together, so that no entry can satisfy both.
bool is_mlx_entry(const AdapterManifestEntry& entry) {
  if (entry.engine == ManifestEngineId::mlx) return entry.prefill_step_size.has_value();
  if (entry.engine == ManifestEngineId::llama) return false;
  return entry.prefill_step_size.has_value() && !entry.engine_channel.has_value();
}

AdapterManifestDocument AdapterManifestDocument::from_json(const Object& o) {
  AdapterManifestDocument d;
  d.schema_version = required<std::string>(o, "schema_version");
  d.entries = required_sequence<AdapterManifestEntry>(o, "entries");
  return d;
}

Result<AdapterManifestDocument> parse_adapter_manifest_document(std::string_view body) {
  json::ParseOptions options;
  options.defer_too_deep = true;  // a deeply nested member the reader skips must not refuse the document
  auto doc = json::parse_document(body, options);
  // A failure of the parser itself is returned with its own message; position_of is applied only
  // to errors raised while reading records.
  if (!doc) return std::move(doc).take_error();
  try {
    // The Location is built on the address of `doc`, so `doc` has to stay alive for the whole
    // read.
    return read_at<AdapterManifestDocument>(doc->root, Location(&*doc));
  } catch (const LocatedError& e) {
    return fail(e.what() + position_of(body, e.pointer()));
  } catch (const ReadError& e) {
    return fail(e.what() + position_of(body, ""));
  }
}

}  // namespace zv::models

namespace zv::json {

models::ManifestEngineId Reader<models::ManifestEngineId>::read(const Value& v, const Location&) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  auto parsed = models::parse_manifest_engine_id(v.get_ref<const std::string&>());
  // Thrown without a place; the read_at that led here adds the pointer.
  if (!parsed) throw ReadError(parsed.error());
  return *parsed;
}

// {"own_directory": "<dir>"} or "same_dir_as_base_model".
models::ManifestDrafterStorage Reader<models::ManifestDrafterStorage>::read(const Value& v, const Location& l) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "same_dir_as_base_model") return models::DrafterStorage::same_dir_as_base_model();
    // The name is known but its directory is missing, so this gets its own message instead of
    // "unknown variant".
    if (s == "own_directory") throw ReadError("invalid type: unit variant, expected newtype variant");
    throw ReadError(fmt::format("unknown variant `{}`, expected `own_directory` or `same_dir_as_base_model`", s));
  }
  if (!v.is_object()) throw_invalid_type(v, "enum ManifestDrafterStorage");
  const Object o(v, l, "enum ManifestDrafterStorage");
  // Must come before begin() is dereferenced, since an empty object has no first member.
  if (v.size() != 1) throw_invalid_type(v, "map with a single key");
  const auto& [key, inner] = *v.get_ref<const Value::object_t&>().begin();
  if (key == "same_dir_as_base_model") throw ReadError("invalid type: newtype variant, expected unit variant");
  if (key != "own_directory") {
    throw ReadError(fmt::format("unknown variant `{}`, expected `own_directory` or `same_dir_as_base_model`", key));
  }
  (void)o.find("own_directory");  // refuses the key given twice
  // The string reader is called directly, not through read_at, so a non-string directory is placed
  // at the storage value as a whole.
  return models::DrafterStorage::own(Reader<std::string>::read(inner, o.at("own_directory")));
}

// Uses helpers from the unnamed namespace in zv::models, which are visible only in this
// translation unit, so this reader has to stay beside them. The first three members are required;
// the others stay unset when absent or null.
models::MlxSamplingDefaults Reader<models::MlxSamplingDefaults>::read(const Value& v, const Location& l) {
  const Object o(v, l, "struct MlxSamplingDefaults");
  models::MlxSamplingDefaults s;
  s.temperature = models::required<double>(o, "temperature");
  s.top_p = models::required<double>(o, "top_p");
  s.top_k = models::required<std::uint32_t>(o, "top_k");
  s.presence_penalty = models::optional<double>(o, "presence_penalty");
  s.min_p = models::optional<double>(o, "min_p");
  s.repetition_penalty = models::optional<double>(o, "repetition_penalty");
  return s;
}

}  // namespace zv::json
