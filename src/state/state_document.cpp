#include "state/state_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "util/utf8.hpp"

namespace zv::state {
namespace {

std::set<std::string> read_set(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr) return {};
  auto items = json::read_value<std::vector<std::string>>(*v, o.at(key));
  return std::set<std::string>(items.begin(), items.end());
}

template <class T>
T value_or_default(const json::Object& o, std::string_view key) {
  return o.value_or<T>(key, T{});
}

template <class T>
std::optional<T> optional_member(const json::Object& o, std::string_view key) {
  return o.optional<T>(key);
}

// Reads one member of the document; an error that no record placed more closely is placed in the member's
// own value (which has a position when it is an object or an array).
template <class Read>
auto member(const json::Object& o, std::string_view key, Read read) {
  return read_placed(o.at(key), [&] { return read(o, key); });
}

PersistedState read_document(const json::Object& o, std::uint64_t now_ms) {
  PersistedState s;
  const json::Value* disabled = o.find("disabled_models");
  // "killed_models" is an older name of the same member: every repeat is reported under the current name, at
  // the later of the two.
  const json::Value* killed = nullptr;
  try {
    killed = o.find("killed_models");
  } catch (const json::ReadError&) {
    throw LocatedReadError("duplicate field `disabled_models`", "/killed_models", LocatedReadError::At::key);
  }
  if (disabled != nullptr && killed != nullptr) {
    throw LocatedReadError("duplicate field `disabled_models`", "/disabled_models|/killed_models",
                           LocatedReadError::At::key);
  }
  if (disabled != nullptr) {
    s.disabled_models = deserialize_disabled_models(*disabled, o.at("disabled_models"), now_ms);
  } else if (killed != nullptr) {
    s.disabled_models = deserialize_disabled_models(*killed, o.at("killed_models"), now_ms);
  }
  s.pinned_models = member(o, "pinned_models", read_set);
  s.vadud1 = member(o, "vadud1", value_or_default<Vadud1State>);
  s.reasoning_effort_overrides =
      member(o, "reasoning_effort_overrides", value_or_default<std::map<std::string, std::string>>);
  s.mlx_thinking_history_hidden = member(o, "mlx_thinking_history_hidden", read_set);
  s.mlx_calibration = member(o, "mlx_calibration", value_or_default<std::map<std::string, MlxCalibrationRecord>>);
  s.llama_calibration = member(o, "llama_calibration", value_or_default<std::map<std::string, LlamaCalibrationRecord>>);
  s.llama_calibration_failures =
      member(o, "llama_calibration_failures", value_or_default<std::map<std::string, LlamaCalibrationFailure>>);
  s.gateway_key = member(o, "gateway_key", optional_member<std::string>);
  s.model_status_flags =
      member(o, "cf_model_status_flags", value_or_default<std::map<std::string, std::vector<ModelStatusFlag>>>);
  s.vision_check_status =
      member(o, "vision_check_status", value_or_default<std::map<std::string, CredentialCheckResult>>);
  s.guard_settings = member(o, "guard_settings", value_or_default<settings::GuardSettings>);
  s.llama_tuning = member(o, "llama_tuning", value_or_default<settings::LlamaTuning>);
  s.mlx_tuning = member(o, "mlx_tuning", value_or_default<settings::MlxTuning>);
  s.llama_tuning_overrides =
      member(o, "llama_tuning_overrides", value_or_default<std::map<std::string, settings::LlamaTuningPatch>>);
  s.mlx_tuning_overrides =
      member(o, "mlx_tuning_overrides", value_or_default<std::map<std::string, settings::MlxTuningPatch>>);
  s.last_update_check_at_ms = member(o, "last_update_check_at_ms", optional_member<std::uint64_t>);
  s.last_update_result = member(o, "last_update_result", optional_member<PersistedUpdateResult>);
  s.adapter_manifest_last_fetch_at_ms = member(o, "adapter_manifest_last_fetch_at_ms", optional_member<std::uint64_t>);
  s.adapter_manifest_last_fetch_result =
      member(o, "adapter_manifest_last_fetch_result", optional_member<PersistedAdapterManifestFetchResult>);
  s.invariant_prefix_recurring =
      member(o, "invariant_prefix_recurring", value_or_default<std::map<std::string, PersistedInvariantPrefixEntry>>);
  s.invariant_prefix_salt = member(o, "invariant_prefix_salt", optional_member<std::uint64_t>);
  s.guard_defaults_version = member(o, "guard_defaults_version", value_or_default<std::uint32_t>);
  s.llama_tuning_defaults_version = member(o, "llama_tuning_defaults_version", value_or_default<std::uint32_t>);
  return s;
}

void write_set(json::Writer& w, std::string_view key, const std::set<std::string>& set) {
  w.key(key);
  w.begin_array();
  for (const auto& item : set) w.string(item);
  w.end_array();
}

// Where reading stopped, as the end of a span: of the value at the pointer, or of the member's key (the later
// of several pointers joined by "|").
std::optional<std::size_t> stop_offset(const json::Document& doc, const std::string& pointers,
                                       LocatedReadError::At at) {
  auto end_of = [&](const std::string& pointer) -> std::optional<std::size_t> {
    const auto& first = at == LocatedReadError::At::key ? doc.key_spans : doc.spans;
    if (auto found = first.find(pointer); found != first.end()) return found->second.end;
    if (at == LocatedReadError::At::key) return std::nullopt;
    if (auto found = doc.scalar_spans.find(pointer); found != doc.scalar_spans.end()) return found->second.end;
    return std::nullopt;
  };
  std::optional<std::size_t> end;
  std::size_t from = 0;
  while (from <= pointers.size()) {
    const auto bar = std::min(pointers.find('|', from), pointers.size());
    if (auto here = end_of(pointers.substr(from, bar - from))) end = std::max(end.value_or(0), *here);
    from = bar + 1;
  }
  return end;
}

// " at line L column C" of the last character read; empty when the place is not in the text. Only called for a
// document that failed to read, so its second parse is no burden.
std::string position_of(std::string_view text, const LocatedReadError& error) {
  auto doc = json::parse_document(text, json::ParseOptions{.record_spans = true});
  if (!doc) return {};
  const auto end = stop_offset(*doc, error.pointer(), error.at());
  if (!end) return {};
  const auto at = json::text_position(text, *end);
  return fmt::format(" at line {} column {}", at.line, at.column);
}

// A member given twice: reading stopped at its second key, in the object at `pointer` or in its parent (the
// error is placed in the member being read when the repeat is found).
std::optional<LocatedReadError> repeated_member(const json::ReadError& e, const std::string& pointer) {
  constexpr std::string_view kPrefix = "duplicate field `";
  const std::string_view what = e.what();
  if (!what.starts_with(kPrefix) || !what.ends_with('`')) return std::nullopt;
  const auto key = what.substr(kPrefix.size(), what.size() - kPrefix.size() - 1);
  const std::string parent = pointer.substr(0, pointer.rfind('/') == std::string::npos ? 0 : pointer.rfind('/'));
  return LocatedReadError(std::string(what),
                          json::pointer_append(pointer, key) + "|" + json::pointer_append(parent, key),
                          LocatedReadError::At::key);
}

}  // namespace

Result<PersistedState> read_state_document(std::string_view text, std::uint64_t now_ms) {
  // A deeply nested member the reader skips (a later version's, a hand edit) must not make the file unreadable:
  // an unreadable file is set aside and every setting starts again from its default.
  auto doc = json::parse_document(text, json::ParseOptions{.defer_too_deep = true});
  if (!doc) return std::move(doc).take_error();
  try {
    const json::Object o(doc->root, json::Location(&*doc), "struct PersistedState");
    return read_document(o, now_ms);
  } catch (const LocatedReadError& e) {
    if (auto repeated = repeated_member(e, e.pointer()); repeated && e.at() == LocatedReadError::At::value) {
      if (auto at = position_of(text, *repeated); !at.empty()) return fail(e.what() + at);
    }
    return fail(e.what() + position_of(text, e));
  } catch (const json::ReadError& e) {
    if (auto repeated = repeated_member(e, "")) return fail(e.what() + position_of(text, *repeated));
    return fail(e.what());
  }
}

Result<std::string> write_state_document(const PersistedState& s) {
  try {
    json::Writer w(true);
    w.begin_object();
    w.field("disabled_models", s.disabled_models);
    write_set(w, "pinned_models", s.pinned_models);
    w.field("vadud1", s.vadud1);
    w.field("reasoning_effort_overrides", s.reasoning_effort_overrides);
    write_set(w, "mlx_thinking_history_hidden", s.mlx_thinking_history_hidden);
    w.field("mlx_calibration", s.mlx_calibration);
    w.field("llama_calibration", s.llama_calibration);
    w.field("llama_calibration_failures", s.llama_calibration_failures);
    w.field("gateway_key", s.gateway_key);
    w.field("cf_model_status_flags", s.model_status_flags);
    w.field("vision_check_status", s.vision_check_status);
    w.field("guard_settings", s.guard_settings);
    w.field("llama_tuning", s.llama_tuning);
    w.field("mlx_tuning", s.mlx_tuning);
    w.field("llama_tuning_overrides", s.llama_tuning_overrides);
    w.field("mlx_tuning_overrides", s.mlx_tuning_overrides);
    w.field("last_update_check_at_ms", s.last_update_check_at_ms);
    w.field("last_update_result", s.last_update_result);
    w.field("adapter_manifest_last_fetch_at_ms", s.adapter_manifest_last_fetch_at_ms);
    w.field("adapter_manifest_last_fetch_result", s.adapter_manifest_last_fetch_result);
    w.field("invariant_prefix_recurring", s.invariant_prefix_recurring);
    w.field("invariant_prefix_salt", s.invariant_prefix_salt);
    w.field("guard_defaults_version", s.guard_defaults_version);
    w.field("llama_tuning_defaults_version", s.llama_tuning_defaults_version);
    w.end_object();
    // Text that is not UTF-8 would make the file unreadable at the next start: never write it.
    if (!util::is_valid_utf8(w.str())) return fail("the document holds text that is not valid UTF-8");
    return w.take();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zv::state
