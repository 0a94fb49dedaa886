/*
 * Turns the model records into JSON and back, and derives the short aliases clients use for a
 * model id. Enum parsing goes through one helper that returns a Result; the JSON readers turn its
 * error into a ReadError exception. The name tables serve both directions, so printing and parsing
 * stay in step. Alias building takes readable chunks of the id first and falls back to a hash of
 * the whole id when no ASCII letter or digit is left. Apart from constant tables there is no
 * shared state.
 */
#include "models/provider_shared.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::models {

namespace {

template <std::size_t N>
std::string expected_variants(const std::array<std::string_view, N>& names) {
  if constexpr (N == 2) {
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("`{}`", names[i]);
    }
    return out;
  }
}

// Finds `text` among the variant names; the error names the value found and the accepted ones.
template <class E, std::size_t N>
Result<E> parse_variant(std::string_view text, const std::array<std::string_view, N>& names) {
  // The position in the table becomes the enumerator's value, so a table must list its names in
  // the order of the enum. The match is exact and case-sensitive.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", text, expected_variants(names)));
}

// These tables are indexed by enumerator value without a bounds check. Reordering one, or adding
// an enumerator without its name, would make printing and parsing use the wrong text.
constexpr std::array<std::string_view, 2> kModelRoleNames = {"primary", "support_only"};
constexpr std::array<std::string_view, 3> kDrafterKindNames = {"dflash2", "mlx_mtp", "llama_gguf"};
constexpr std::array<std::string_view, 3> kDrafterKindDisplay = {"Dflash2", "MlxMtp", "LlamaGguf"};
constexpr std::array<std::string_view, 2> kRiskTierNames = {"experimental", "mature"};
constexpr std::array<std::string_view, 2> kArchitectureKinds = {"dense", "moe"};

// An absent value becomes an explicit null, so the key is still present in the output.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

template <class T>
json::Value optional_number(const std::optional<T>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}

}  // namespace

// Goes through the shortest decimal text that identifies the float, so 0.1f is written as 0.1. A
// direct cast to double would expose the float's rounding error and give 0.10000000149011612.
double float_for_json(float value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

std::string_view to_string(ModelRole role) { return kModelRoleNames[static_cast<std::size_t>(role)]; }
Result<ModelRole> parse_model_role(std::string_view text) { return parse_variant<ModelRole>(text, kModelRoleNames); }

std::string_view to_string(DrafterKind kind) { return kDrafterKindNames[static_cast<std::size_t>(kind)]; }
std::string_view display_name(DrafterKind kind) { return kDrafterKindDisplay[static_cast<std::size_t>(kind)]; }
Result<DrafterKind> parse_drafter_kind(std::string_view text) {
  return parse_variant<DrafterKind>(text, kDrafterKindNames);
}

std::string_view to_string(DrafterRiskTier tier) { return kRiskTierNames[static_cast<std::size_t>(tier)]; }
Result<DrafterRiskTier> parse_drafter_risk_tier(std::string_view text) {
  return parse_variant<DrafterRiskTier>(text, kRiskTierNames);
}

// An unspecified licence gets no "name" key at all, unlike the other two states.
json::Value to_json(const LicenseStatus& license) {
  json::Value v = json::Value::object();
  switch (license.state) {
    case LicenseStatus::State::confirmed:
      v["name"] = license.name;
      v["state"] = "confirmed";
      break;
    case LicenseStatus::State::unconfirmed:
      v["name"] = license.name;
      v["state"] = "unconfirmed";
      break;
    case LicenseStatus::State::unspecified: v["state"] = "unspecified"; break;
  }
  return v;
}

// For "dense" the remaining keys are ignored. For "moe" both parameter counts are required, while
// the expert counts may be absent. An unknown kind throws a ReadError that lists the accepted
// names.
Architecture Architecture::from_json(const json::Object& o) {
  const std::string kind = o.required<std::string>("kind");
  auto parsed = parse_variant<Kind>(kind, kArchitectureKinds);
  if (!parsed) throw json::ReadError(parsed.error());
  if (*parsed == Kind::dense) return dense();
  Architecture a;
  a.kind = Kind::moe;
  a.active_params_b = o.required<float>("active_params_b");
  a.total_params_b = o.required<float>("total_params_b");
  a.total_experts = o.optional<std::uint32_t>("total_experts");
  a.active_experts = o.optional<std::uint32_t>("active_experts");
  return a;
}

// Streams the same keys in the same order as the to_json overload below assigns them; a change to
// one needs the same change in the other.
void write_json(json::Writer& w, const Architecture& a) {
  w.begin_object();
  if (a.kind == Architecture::Kind::dense) {
    w.field("kind", "dense");
  } else {
    w.field("kind", "moe");
    w.key("active_params_b").number(float_for_json(a.active_params_b));
    w.key("total_params_b").number(float_for_json(a.total_params_b));
    w.field("total_experts", a.total_experts);
    w.field("active_experts", a.active_experts);
  }
  w.end_object();
}

json::Value to_json(const Architecture& a) {
  json::Value v = json::Value::object();
  if (a.kind == Architecture::Kind::dense) {
    v["kind"] = "dense";
    return v;
  }
  v["kind"] = "moe";
  v["active_params_b"] = float_for_json(a.active_params_b);
  v["total_params_b"] = float_for_json(a.total_params_b);
  v["total_experts"] = optional_number(a.total_experts);
  v["active_experts"] = optional_number(a.active_experts);
  return v;
}

// The two kinds have different shapes: without recorded conditions only "kind" and "backfilled"
// are written, and the other fields of the record are dropped.
json::Value to_json(const MeasuredUnder& m) {
  json::Value v = json::Value::object();
  if (m.kind == MeasuredUnder::Kind::conditions_not_recorded) {
    v["kind"] = "conditions_not_recorded";
    v["backfilled"] = m.backfilled;
    return v;
  }
  v["kind"] = "conditions";
  v["basis"] = m.basis;
  v["engine_tag"] = m.engine_tag;
  v["drafter"] = optional_text(m.drafter);
  v["machine"] = m.machine;
  v["thermal"] = optional_text(m.thermal);
  v["depth_tokens"] = optional_number(m.depth_tokens);
  v["date"] = m.date;
  return v;
}

json::Value to_json(const Model& row) {
  json::Value v = json::Value::object();
  v["name"] = row.name;
  v["claude_alias"] = row.claude_alias;
  v["codex_alias"] = row.codex_alias;
  v["context_length"] = optional_number(row.context_length);
  v["size_bytes"] = row.size_bytes;
  v["parameter_size"] = row.parameter_size;
  v["quantization"] = row.quantization;
  v["vision"] = row.vision;
  v["supports_thinking"] = row.supports_thinking;
  v["thinking_enabled"] = row.thinking_enabled;
  v["disabled"] = row.disabled;
  v["disabled_reason"] = optional_text(row.disabled_reason);
  v["disabled_at_ms"] = row.disabled_at_ms ? json::to_value(*row.disabled_at_ms) : json::Value(nullptr);
  v["vision_verified"] = row.vision_verified ? *row.vision_verified : json::Value(nullptr);
  v["label"] = optional_text(row.label);
  v["is_embedding"] = row.is_embedding;
  v["supports_tools"] = row.supports_tools;
  v["reasoning_effort_override"] = optional_text(row.reasoning_effort_override);
  v["model_id"] = optional_text(row.model_id);
  v["role"] = std::string(to_string(row.role));
  v["license_status"] = row.license_status ? to_json(*row.license_status) : json::Value(nullptr);
  return v;
}

}  // namespace zv::models

namespace zv::json {

namespace {
// Bridges the Result-based parsers to the exception-based readers. The type check comes first
// because the string reference below is only valid for a JSON string.
template <class E>
E read_enum(const Value& v, Result<E> (*parse)(std::string_view)) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  auto parsed = parse(v.get_ref<const std::string&>());
  if (!parsed) throw ReadError(parsed.error());
  return *parsed;
}
}  // namespace

models::ModelRole Reader<models::ModelRole>::read(const Value& v, const Location&) {
  return read_enum(v, &models::parse_model_role);
}
models::DrafterKind Reader<models::DrafterKind>::read(const Value& v, const Location&) {
  return read_enum(v, &models::parse_drafter_kind);
}
models::DrafterRiskTier Reader<models::DrafterRiskTier>::read(const Value& v, const Location&) {
  return read_enum(v, &models::parse_drafter_risk_tier);
}

}  // namespace zv::json

namespace zv::models {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// UTF-8 text as UTF-16 code units; a malformed byte counts as U+FFFD.
std::u16string utf16_units(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = util::decode_utf8(text, i);
    // Code points above U+FFFF need a surrogate pair, and the hash counts each half as its own
    // unit. U+1F600 leaves 0xF600 after the subtraction, giving 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

// Keeps the first eight ASCII letters and digits after the last slash, lower-cased, then splits
// them: a digit run stays whole, a letter run is cut into pairs. "org/Qwen3.6-27B" compacts to
// "qwen3627" and yields "qw-en-3627". Returns nullopt when nothing survives, as with an id ending
// in a slash.
std::optional<std::string> readable_alias_chunks(std::string_view id) {
  while (!id.empty() && id.front() == '@') id.remove_prefix(1);
  if (const auto slash = id.rfind('/'); slash != std::string_view::npos) id = id.substr(slash + 1);

  std::string compact;
  for (char c : id) {
    if (compact.size() == 8) break;
    if (!is_ascii_alnum(c)) continue;
    compact.push_back(util::ascii_lower(c));
  }
  if (compact.empty()) return std::nullopt;

  std::string chunks;
  auto add_chunk = [&](std::string_view chunk) {
    if (!chunks.empty()) chunks.push_back('-');
    chunks.append(chunk);
  };
  std::size_t run_start = 0;
  while (run_start < compact.size()) {
    const bool digits = is_ascii_digit(compact[run_start]);
    std::size_t run_end = run_start;
    while (run_end < compact.size() && is_ascii_digit(compact[run_end]) == digits) ++run_end;
    const std::string_view run(compact.data() + run_start, run_end - run_start);
    if (digits) {
      add_chunk(run);
    } else {
      // An odd-length letter run ends in a single-letter chunk: "gemma" becomes "ge-mm-a".
      for (std::size_t i = 0; i < run.size(); i += 2) add_chunk(run.substr(i, 2));
    }
    run_start = run_end;
  }
  return chunks;
}

std::string legacy_hash_alias_body(std::string_view text) {
  std::uint32_t h = 0;  // a signed 32-bit value, kept as its bit pattern so the wrap-around is defined
  for (char16_t unit : utf16_units(text)) h = h * 31u + unit;

  // Widening to 64 bits before negating matters for the lowest 32-bit value, whose magnitude does
  // not fit in a signed 32-bit integer.
  const auto signed_h = static_cast<std::int64_t>(static_cast<std::int32_t>(h));
  std::uint64_t magnitude = static_cast<std::uint64_t>(signed_h < 0 ? -signed_h : signed_h);
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string digits;
  if (magnitude == 0) digits = "0";
  while (magnitude > 0) {
    digits.insert(digits.begin(), kAlphabet[magnitude % 36]);
    magnitude /= 36;
  }
  // The largest magnitude, 2^31, is below 36^6, so the padded result is exactly six characters
  // long. "a" hashes to 97, which is "2p" in base 36, and returns "00002p"; empty text returns
  // "000000".
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return digits;
}

// The hash fallback leaves the suffix out, so such an id gets the same base for every suffix.
std::string readable_alias_base(std::string_view id, std::string_view suffix) {
  if (auto chunks = readable_alias_chunks(id)) return fmt::format("claude-{}-{}", *chunks, suffix);
  return "claude-" + legacy_hash_alias_body(id);
}

// Only built-in GGUF ids with the suffix "gg" are checked for clashes. The first id in the table
// with a given base keeps it, and later ones get four hash characters appended. Reordering
// BUILTIN_GGUF_IDS can therefore change aliases already in use.
std::string readable_alias(std::string_view id, std::string_view suffix) {
  std::string base = readable_alias_base(id, suffix);
  if (suffix != "gg") return base;
  for (std::size_t position = 1; position < BUILTIN_GGUF_IDS.size(); ++position) {
    if (BUILTIN_GGUF_IDS[position] != id) continue;
    for (std::size_t earlier = 0; earlier < position; ++earlier) {
      if (readable_alias_base(BUILTIN_GGUF_IDS[earlier], "gg") == base) {
        // The full id goes into the hash because the base is the same for all clashing ids and
        // could not tell them apart.
        const std::string hash = legacy_hash_alias_body(base + "#" + std::string(id));
        return base + "-" + hash.substr(0, 4);
      }
    }
    break;
  }
  return base;
}

// Same chunks as the "claude-" form but without that prefix, and with no clash check: ids that
// share their first eight kept characters get the same result for the same suffix.
std::string readable_native_alias(std::string_view id, std::string_view suffix) {
  if (auto chunks = readable_alias_chunks(id)) return fmt::format("{}-{}", *chunks, suffix);
  return legacy_hash_alias_body(id);
}

bool is_editors_choice(std::string_view id) {
  for (std::string_view choice : EDITORS_CHOICE) {
    if (choice == id) return true;
  }
  return false;
}

}  // namespace zv::models
