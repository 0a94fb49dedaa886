/*
 * Turns the records of the state document into JSON and back, and maps their enums to the names
 * stored in the file. Each from_json takes its members from a json::Object inside read_placed,
 * which is given the location of the object being read, and the matching write_json emits the same
 * member names in a fixed order, so the two must be changed together. Most enum names sit in
 * tables used for writing, for reading and for the error that lists the accepted names. The Reader
 * specialisations at the end do the same for values that are not plain records: a flag, an engine
 * and a disable reason.
 */
#include "state/state_records.hpp"

#include <array>
#include <span>

namespace zv::state {
namespace {

// Indexed by the enumerator's numeric value in both directions, so the order must follow
// DisableReason. The strings are stored in the file: renaming one makes documents that hold the
// old name unreadable.
constexpr std::array<std::string_view, 3> DISABLE_REASON_NAMES = {"manual", "auto_failure_escalation",
                                                                  "auto_daily_cap_exceeded"};
// Same rule as above, for ModelStatusFlagKind. Each name is the single member that wraps a stored
// flag.
constexpr std::array<std::string_view, 3> FLAG_KIND_NAMES = {"PlanRestricted", "RemovedFromCatalog", "WrongTaskType"};

// serde's wording: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Being noreturn, it can end a function that returns a value. For a disable reason "x" the text
// is: unknown variant `x`, expected one of `manual`, `auto_failure_escalation`,
// `auto_daily_cap_exceeded`.
[[noreturn]] void throw_unknown_variant(const std::string& name, std::span<const std::string_view> names) {
  throw json::ReadError("unknown variant `" + name + "`, expected " + one_of(names));
}

}  // namespace

// ---------------------------------------------------------------------------------------------- DisableReason

std::string_view disable_reason_name(DisableReason reason) {
  // The index is not checked, so the reason must be one of the named enumerators.
  return DISABLE_REASON_NAMES[static_cast<std::size_t>(reason)];
}

// Wording for people, kept apart from the stored names so that it can change without touching the
// file format. A value outside the enum reads as a manual disable.
std::string_view disable_reason_display(DisableReason reason) {
  switch (reason) {
    case DisableReason::manual: return "disabled by you";
    case DisableReason::auto_failure_escalation: return "repeated failures";
    case DisableReason::auto_daily_cap_exceeded: return "daily cap exceeded";
  }
  return "disabled by you";
}

// Compares exactly, case included: "manual" is found at index 0 and becomes the first enumerator,
// while "Manual" gives none.
std::optional<DisableReason> disable_reason_from_name(std::string_view name) {
  for (std::size_t i = 0; i < DISABLE_REASON_NAMES.size(); ++i) {
    if (DISABLE_REASON_NAMES[i] == name) return static_cast<DisableReason>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------- DisabledEntry

DisabledEntry DisabledEntry::from_json(const json::Object& o) {
  return read_placed(o.location(), [&] {
    DisabledEntry e;
    e.reason = o.required<DisableReason>("reason");
    e.disabled_at_ms = o.required<util::u128>("disabled_at_ms");
    // An entry without this member counts as having had no attempts, whereas the reason and the
    // time above must be present.
    e.probation_attempts = o.value_or<std::uint32_t>("probation_attempts", 0);
    e.last_probation_attempt_ms = o.optional<util::u128>("last_probation_attempt_ms");
    e.llama_context_override = o.optional<std::uint64_t>("llama_context_override");
    return e;
  });
}

void write_json(json::Writer& w, const DisabledEntry& e) {
  w.begin_object();
  w.field("reason", disable_reason_name(e.reason));
  w.field("disabled_at_ms", e.disabled_at_ms);
  w.field("probation_attempts", e.probation_attempts);
  w.field("last_probation_attempt_ms", e.last_probation_attempt_ms);
  w.field("llama_context_override", e.llama_context_override);
  w.end_object();
}

// Accepts two shapes: an object from model name to entry, or the older plain list of names. With
// now_ms at 1000, the list ["a", "b"] becomes two entries, both manual and both dated 1000.
std::map<std::string, DisabledEntry> deserialize_disabled_models(const json::Value& value,
                                                                 const json::Location& location, std::uint64_t now_ms) {
  return read_placed(location, [&] {
    if (value.is_array()) {
      std::map<std::string, DisabledEntry> out;
      for (const auto& item : value) {
        // One item that is not a string refuses the whole list; it is not skipped.
        if (!item.is_string()) json::throw_invalid_type(item, "a string");
        DisabledEntry entry;
        entry.reason = DisableReason::manual;
        // The list form carries no times, so the moment of reading stands in for the moment of
        // disabling.
        entry.disabled_at_ms = now_ms;
        // A name listed twice collapses into one entry without an error; both would have held the
        // same values anyway.
        out.emplace(item.get<std::string>(), entry);
      }
      return out;
    }
    // Anything else, null included, is refused here.
    if (!value.is_object()) json::throw_invalid_type(value, "a map");
    return json::read_value<std::map<std::string, DisabledEntry>>(value, location);
  });
}

// ---------------------------------------------------------------------------------------------- CredentialCheckResult

CredentialCheckResult CredentialCheckResult::from_json(const json::Object& o) {
  return read_placed(o.location(), [&] {
    CredentialCheckResult r;
    r.checked_at_ms = o.required<util::u128>("checked_at_ms");
    r.ok = o.required<bool>("ok");
    r.message = o.optional<std::string>("message");
    return r;
  });
}

void write_json(json::Writer& w, const CredentialCheckResult& r) {
  w.begin_object();
  w.field("checked_at_ms", r.checked_at_ms);
  w.field("ok", r.ok);
  w.field("message", r.message);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------- ModelStatusFlag

std::string_view model_status_flag_kind_name(ModelStatusFlagKind kind) {
  // As with disable_reason_name, the index is unchecked and relies on the table's order.
  return FLAG_KIND_NAMES[static_cast<std::size_t>(kind)];
}

ModelStatusFlag ModelStatusFlag::plan_restricted(std::string detail, util::u128 restricted_at_ms) {
  return ModelStatusFlag{ModelStatusFlagKind::plan_restricted, std::move(detail), restricted_at_ms};
}
// This kind has no detail: the empty string only fills the field and is left out when the flag is
// written.
ModelStatusFlag ModelStatusFlag::removed_from_catalog(util::u128 detected_at_ms) {
  return ModelStatusFlag{ModelStatusFlagKind::removed_from_catalog, {}, detected_at_ms};
}
ModelStatusFlag ModelStatusFlag::wrong_task_type(std::string detail, util::u128 flagged_at_ms) {
  return ModelStatusFlag{ModelStatusFlagKind::wrong_task_type, std::move(detail), flagged_at_ms};
}

namespace {
// All kinds share the field at_ms in memory, but each stores it under its own member name. The
// writer and the Reader both ask here, which keeps a written flag readable.
std::string_view flag_time_member(ModelStatusFlagKind kind) {
  switch (kind) {
    case ModelStatusFlagKind::plan_restricted: return "restricted_at_ms";
    case ModelStatusFlagKind::removed_from_catalog: return "detected_at_ms";
    case ModelStatusFlagKind::wrong_task_type: return "flagged_at_ms";
  }
  return "detected_at_ms";
}
}  // namespace

// The kind is the name of the only member and the fields sit inside it. A plan_restricted flag
// with detail "x" and time 5 becomes {"PlanRestricted": {"detail": "x", "restricted_at_ms": 5}}.
void write_json(json::Writer& w, const ModelStatusFlag& f) {
  w.begin_object();
  w.key(model_status_flag_kind_name(f.kind));
  w.begin_object();
  // Must match the condition in the Reader, which requires a detail for the other two kinds.
  if (f.kind != ModelStatusFlagKind::removed_from_catalog) w.field("detail", f.detail);
  w.field(flag_time_member(f.kind), f.at_ms);
  w.end_object();
  w.end_object();
}

// ---------------------------------------------------------------------------------------------- Vadud1State

std::string_view vadud1_engine_name(Vadud1Engine engine) { return engine == Vadud1Engine::mlx ? "mlx" : "llama_cpp"; }

Vadud1State Vadud1State::from_json(const json::Object& o) {
  return read_placed(o.location(), [&] {
    Vadud1State s;
    s.active_claude_alias = o.optional<std::string>("active_claude_alias");
    s.active_engine = o.optional<Vadud1Engine>("active_engine");
    s.owned_local_model_id = o.optional<std::string>("owned_local_model_id");
    // The one member that has to be present; the other four may be absent and are then empty.
    s.auto_pinned = o.required<bool>("auto_pinned");
    s.last_switch_error = o.optional<std::string>("last_switch_error");
    return s;
  });
}

void write_json(json::Writer& w, const Vadud1State& s) {
  w.begin_object();
  w.field("active_claude_alias", s.active_claude_alias);
  // The enum is written through its stored name, and a missing engine becomes an explicit null, so
  // the member appears either way.
  w.key("active_engine");
  if (s.active_engine) {
    w.string(vadud1_engine_name(*s.active_engine));
  } else {
    w.null();
  }
  w.field("owned_local_model_id", s.owned_local_model_id);
  w.field("auto_pinned", s.auto_pinned);
  w.field("last_switch_error", s.last_switch_error);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------- check results

PersistedUpdateResult PersistedUpdateResult::from_json(const json::Object& o) {
  return read_placed(o.location(), [&] {
    PersistedUpdateResult r;
    r.available = o.required<bool>("available");
    r.current_version = o.required<std::string>("current_version");
    r.latest_version = o.optional<std::string>("latest_version");
    r.notes = o.optional<std::string>("notes");
    r.download_url = o.optional<std::string>("download_url");
    // A 64-bit time, as in the manifest fetch result; the disable, check, flag and prefix records
    // hold 128-bit ones.
    r.checked_at_ms = o.required<std::uint64_t>("checked_at_ms");
    return r;
  });
}

void write_json(json::Writer& w, const PersistedUpdateResult& r) {
  w.begin_object();
  w.field("available", r.available);
  w.field("current_version", r.current_version);
  w.field("latest_version", r.latest_version);
  w.field("notes", r.notes);
  w.field("download_url", r.download_url);
  w.field("checked_at_ms", r.checked_at_ms);
  w.end_object();
}

namespace {
// Each item must be an array of exactly two strings, so [["a", "why"]] gives one pair of "a" and
// "why". An inner array of three stops the read with: invalid length 3, expected a tuple of size
// 2.
std::vector<std::pair<std::string, std::string>> read_rejected(const json::Value& v) {
  if (!v.is_array()) json::throw_invalid_type(v, "a sequence");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& pair : v) {
    if (!pair.is_array()) json::throw_invalid_type(pair, "a tuple of size 2");
    if (pair.size() != 2) {
      throw json::ReadError("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    }
    out.emplace_back(json::read_value<std::string>(pair[0]), json::read_value<std::string>(pair[1]));
  }
  return out;
}
}  // namespace

PersistedAdapterManifestFetchResult PersistedAdapterManifestFetchResult::from_json(const json::Object& o) {
  return read_placed(o.location(), [&] {
    PersistedAdapterManifestFetchResult r;
    r.checked_at_ms = o.required<std::uint64_t>("checked_at_ms");
    r.reached_endpoint = o.required<bool>("reached_endpoint");
    r.applied_ids = o.required<std::vector<std::string>>("applied_ids");
    // Looked up by hand because the pairs need read_rejected, so the error for an absent member is
    // raised here too. A null that is present goes on to read_rejected and is refused there as not
    // being an array.
    const json::Value* rejected = o.find("rejected");
    if (rejected == nullptr) throw json::ReadError("missing field `rejected`");
    r.rejected = read_rejected(*rejected);
    r.error = o.optional<std::string>("error");
    return r;
  });
}

void write_json(json::Writer& w, const PersistedAdapterManifestFetchResult& r) {
  w.begin_object();
  w.field("checked_at_ms", r.checked_at_ms);
  w.field("reached_endpoint", r.reached_endpoint);
  w.field("applied_ids", r.applied_ids);
  // Each pair is written as an array of two strings, the only form read_rejected takes back. With
  // nothing rejected an empty array is still written, since the member is required on reading.
  w.key("rejected");
  w.begin_array();
  for (const auto& [id, reason] : r.rejected) {
    w.begin_array();
    w.string(id);
    w.string(reason);
    w.end_array();
  }
  w.end_array();
  w.field("error", r.error);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------- recurring prefixes

PersistedInvariantPrefixEntry PersistedInvariantPrefixEntry::from_json(const json::Object& o) {
  return read_placed(o.location(), [&] {
    PersistedInvariantPrefixEntry e;
    e.engine = o.required<std::string>("engine");
    e.model_id = o.required<std::string>("model_id");
    e.fingerprint_hex = o.required<std::string>("fingerprint_hex");
    e.last_seen_unix_ms = o.required<util::u128>("last_seen_unix_ms");
    // Entries stored without this member count as scheme 1. The writer emits it for each entry, so
    // the default matters only for documents that lack it.
    e.key_scheme = o.value_or<std::uint8_t>("key_scheme", 1);
    return e;
  });
}

void write_json(json::Writer& w, const PersistedInvariantPrefixEntry& e) {
  w.begin_object();
  w.field("engine", e.engine);
  w.field("model_id", e.model_id);
  w.field("fingerprint_hex", e.fingerprint_hex);
  w.field("last_seen_unix_ms", e.last_seen_unix_ms);
  w.field("key_scheme", e.key_scheme);
  w.end_object();
}

}  // namespace zv::state

namespace zv::json {

// Reads the shape that write_json gives a flag: an object whose single member names the kind and
// holds the fields. For example, {"RemovedFromCatalog": {"detected_at_ms": 7}} gives that kind
// with at_ms 7 and an empty detail.
state::ModelStatusFlag Reader<state::ModelStatusFlag>::read(const Value& v, const Location& l) {
  // A flag that is not an object is placed in the list that holds it; a broken flag in the flag itself.
  const Location& list = l.parent() != nullptr ? *l.parent() : l;
  return state::read_placed(v.is_object() ? l : list, [&] {
    // A bare string is refused whatever it says; the branches differ only in the message. A known
    // kind lacks its fields, and an unknown one gets the list of accepted names.
    if (v.is_string()) {
      const auto name = v.get<std::string>();
      for (std::size_t i = 0; i < state::FLAG_KIND_NAMES.size(); ++i) {
        if (state::FLAG_KIND_NAMES[i] == name) {
          throw ReadError("invalid type: unit variant, expected struct variant ModelStatusFlag::" + name);
        }
      }
      state::throw_unknown_variant(name, state::FLAG_KIND_NAMES);
    }
    if (!v.is_object()) throw_invalid_type(v, "variant identifier");
    // Exactly one member may choose the kind. The check also guarantees that begin() below has an
    // element to refer to, as an empty object would have none.
    if (v.size() != 1) throw_invalid_value(v, "map with a single key");
    // Bound by reference into the parsed value, so neither the name nor the body is copied.
    const auto& [name, body] = *v.get_ref<const Value::object_t&>().begin();
    std::optional<state::ModelStatusFlagKind> kind;
    for (std::size_t i = 0; i < state::FLAG_KIND_NAMES.size(); ++i) {
      if (state::FLAG_KIND_NAMES[i] == name) kind = static_cast<state::ModelStatusFlagKind>(i);
    }
    if (!kind) state::throw_unknown_variant(name, state::FLAG_KIND_NAMES);
    const Object o(body, l.member(name), "struct variant ModelStatusFlag::" + name);
    // A second read_placed with the body's own location, because from here on an error belongs to
    // the inner object and not to the wrapper around it.
    return state::read_placed(o.location(), [&] {
      state::ModelStatusFlag flag;
      flag.kind = *kind;
      if (*kind != state::ModelStatusFlagKind::removed_from_catalog) flag.detail = o.required<std::string>("detail");
      // The member name depends on the kind, so a time stored under another kind's name does not
      // count and the required one is still missing.
      flag.at_ms = o.required<util::u128>(state::flag_time_member(*kind));
      return flag;
    });
  });
}

// The local list serves only the error text. It has to agree with the comparisons below and with
// vadud1_engine_name, which writes these names.
state::Vadud1Engine Reader<state::Vadud1Engine>::read(const Value& v, const Location&) {
  static constexpr std::array<std::string_view, 2> names = {"mlx", "llama_cpp"};
  if (!v.is_string()) throw_invalid_type(v, "enum Vadud1Engine");
  const auto name = v.get<std::string>();
  if (name == "mlx") return state::Vadud1Engine::mlx;
  if (name == "llama_cpp") return state::Vadud1Engine::llama_cpp;
  state::throw_unknown_variant(name, names);
}

// The location goes unused here; DisabledEntry::from_json calls this inside its own read_placed,
// which has the record's location.
state::DisableReason Reader<state::DisableReason>::read(const Value& v, const Location&) {
  if (!v.is_string()) throw_invalid_type(v, "enum DisableReason");
  const auto name = v.get<std::string>();
  // The lookup and the error below draw on the same table, so a name added there is accepted and
  // listed at once.
  if (auto reason = state::disable_reason_from_name(name)) return *reason;
  state::throw_unknown_variant(name, state::DISABLE_REASON_NAMES);
}

}  // namespace zv::json
