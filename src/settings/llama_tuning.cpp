/*
 * Reads, writes, validates and merges the tuning passed to llama-server. As with the guard
 * settings, one table of rows drives JSON and merging, here with a flag for the two key orders.
 * Small check functions each return one message or none, and both `validate` and the patch merge
 * collect from them. The merge checks the patch's own values first and the whole merged tuning
 * second, because the batch rule depends on two members that may come from different sides. The
 * bound of the cache RAM member is not a constant but is computed from the model catalog.
 */
#include "settings/llama_tuning.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

#include "models/llama_catalog.hpp"
#include "util/text.hpp"

namespace zv::settings {

namespace {

// One row per member in declaration order. The patch declares `llama_cache_ram_disabled` last.
template <class F>
void for_each_llama_member(bool patch_order, F&& f) {
  using T = LlamaTuning;
  using P = LlamaTuningPatch;
  f("llama_flash_attn", &T::llama_flash_attn, &P::llama_flash_attn);
  f("llama_cache_type_k", &T::llama_cache_type_k, &P::llama_cache_type_k);
  f("llama_cache_type_v", &T::llama_cache_type_v, &P::llama_cache_type_v);
  f("llama_spec_type", &T::llama_spec_type, &P::llama_spec_type);
  f("swa_full", &T::swa_full, &P::swa_full);
  f("llama_ubatch_size", &T::llama_ubatch_size, &P::llama_ubatch_size);
  f("llama_mlock", &T::llama_mlock, &P::llama_mlock);
  f("llama_no_mmap", &T::llama_no_mmap, &P::llama_no_mmap);
  f("llama_load_mode", &T::llama_load_mode, &P::llama_load_mode);
  f("llama_slot_save", &T::llama_slot_save, &P::llama_slot_save);
  f("llama_cache_reuse", &T::llama_cache_reuse, &P::llama_cache_reuse);
  f("llama_cache_ram_mib", &T::llama_cache_ram_mib, &P::llama_cache_ram_mib);
  f("llama_batch_size", &T::llama_batch_size, &P::llama_batch_size);
  f("llama_kv_unified", &T::llama_kv_unified, &P::llama_kv_unified);
  f("llama_threads", &T::llama_threads, &P::llama_threads);
  f("llama_cache_idle_slots", &T::llama_cache_idle_slots, &P::llama_cache_idle_slots);
  // Exactly one of this row and its twin at the end runs, so the member is visited once in either
  // order. A change to one must be made to the other.
  if (!patch_order) f("llama_cache_ram_disabled", &T::llama_cache_ram_disabled, &P::llama_cache_ram_disabled);
  f("llama_spec_draft_n_max", &T::llama_spec_draft_n_max, &P::llama_spec_draft_n_max);
  f("llama_spec_ngram_size_m", &T::llama_spec_ngram_size_m, &P::llama_spec_ngram_size_m);
  if (patch_order) f("llama_cache_ram_disabled", &T::llama_cache_ram_disabled, &P::llama_cache_ram_disabled);
}

std::string join(std::span<const std::string_view> values) { return fmt::format("{}", fmt::join(values, ", ")); }

// An exact match: case and surrounding spaces count, so callers trim first where spaces are
// allowed.
bool is_one_of(std::string_view value, std::span<const std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The message of a numeric member above its maximum; `unset_meaning` is what 0 stands for.
std::optional<std::string> check_at_most(std::string_view key, std::string_view unset_meaning, std::uint32_t max,
                                         std::uint32_t value) {
  // Zero passes along with the range, as it is below each maximum. For a maximum of 8192, both 0
  // and 8192 are accepted and 8193 is refused.
  if (value <= max) return std::nullopt;
  return fmt::format("{} must be 0 ({}) or between {} and {} — got {}", key, unset_meaning, 1, max, value);
}

std::optional<std::string> check_ubatch(std::uint32_t v) {
  return check_at_most("llama_ubatch_size", "unset, use llama-server's own default", 8192, v);
}
std::optional<std::string> check_cache_reuse(std::uint32_t v) {
  return check_at_most("llama_cache_reuse", "disabled, llama.cpp's own default", 8192, v);
}
// Range only. The merge uses it on a lone patch value, where the ubatch size to divide by is not
// settled yet; `check_batch` adds the multiple rule.
std::optional<std::string> check_batch_range(std::uint32_t v) {
  return check_at_most("llama_batch_size", "unset, use llama-server's own default", 8192, v);
}
std::optional<std::string> check_threads(std::uint32_t v) {
  return check_at_most("llama_threads", "unset, use llama-server's own auto-detect", 1024, v);
}
std::optional<std::string> check_draft_n_max(std::uint32_t v) {
  return check_at_most("llama_spec_draft_n_max", "unset, use llama-server's own default of 3", 256, v);
}
std::optional<std::string> check_ngram_size_m(std::uint32_t v) {
  return check_at_most("llama_spec_ngram_size_m", "unset, use llama-server's own default of 48", 256, v);
}

// The batch rule of a whole tuning: the range first; only a batch size within range must be a whole multiple of
// the effective ubatch size (512, llama-server's own, when unset).
std::optional<std::string> check_batch(std::uint32_t batch, std::uint32_t ubatch) {
  // An unset batch size is valid with any ubatch size.
  if (batch == 0) return std::nullopt;
  if (auto m = check_batch_range(batch)) return m;
  // Replacing 0 also keeps the remainder below from dividing by zero. With ubatch unset, a batch
  // of 2048 leaves no remainder and passes, 1000 leaves 488 and is refused, and so is 256, being
  // smaller than one ubatch.
  const std::uint32_t effective_ubatch = ubatch == 0 ? 512 : ubatch;
  if (batch % effective_ubatch == 0) return std::nullopt;
  return fmt::format(
      "llama_batch_size {} must be an exact multiple of the effective llama_ubatch_size {} — llama.cpp's own "
      "internal n_batch % n_ubatch == 0 assertion would otherwise abort the server at load (confirmed via a string "
      "scan of this machine's own libllama.dylib)",
      batch, effective_ubatch);
}

void add(SettingsMessages& out, std::optional<std::string> message) {
  if (message) out.push_back(std::move(*message));
}

}  // namespace

// Applies no bounds and does not refuse unknown keys itself; `validate` is a separate step for the
// caller.
LlamaTuning LlamaTuning::from_json(const json::Object& o) {
  LlamaTuning t;
  for_each_llama_member(false, [&](std::string_view key, auto member, auto) {
    using V = std::remove_reference_t<decltype(t.*member)>;
    // The fallback is the member's present value, which at this point is the struct's default.
    t.*member = o.value_or<V>(key, t.*member);
  });
  return t;
}

void write_json(json::Writer& w, const LlamaTuning& t) {
  w.begin_object();
  for_each_llama_member(false, [&](std::string_view key, auto member, auto) { w.field(key, t.*member); });
  w.end_object();
}

LlamaTuningPatch LlamaTuningPatch::from_json(const json::Object& o) {
  std::vector<std::string_view> keys;
  // Patch order here, so the accepted keys are listed in the order in which the patch is written.
  for_each_llama_member(true, [&](std::string_view key, auto, auto) { keys.push_back(key); });
  o.refuse_unknown(keys);
  LlamaTuningPatch p;
  for_each_llama_member(true, [&](std::string_view key, auto, auto patch_member) {
    using V = typename std::remove_reference_t<decltype(p.*patch_member)>::value_type;
    p.*patch_member = o.optional<V>(key);
  });
  return p;
}

void write_json(json::Writer& w, const LlamaTuningPatch& p) {
  w.begin_object();
  for_each_llama_member(true, [&](std::string_view key, auto, auto patch_member) {
    // An unset member is left out, while one set to 0, false or an empty text is written, so the
    // difference between "no change" and "set to zero" survives.
    if (const auto& v = p.*patch_member) w.field(key, *v);
  });
  w.end_object();
}

std::optional<std::string> validate_one_of(std::string_view member, std::string_view value,
                                           std::span<const std::string_view> allowed) {
  if (is_one_of(value, allowed)) return std::nullopt;
  return fmt::format(
      "{} must be one of {} — got {}, which llama-server would reject at startup, surfacing as an opaque "
      "model-load failure",
      member, join(allowed), util::quoted_excerpt(value, '\''));
}

// Splits at commas, trims each piece, then tests for empty pieces, unknown names and a combined
// "none", in that order. It returns at the first failure, so a list with several faults yields one
// message.
std::optional<std::string> validate_spec_type_list(std::string_view value) {
  constexpr std::string_view key = "llama_spec_type";
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs at least once, so `pieces` is not empty afterwards. An empty text gives one empty piece,
  // and "a," gives "a" and an empty one; both are refused below. After a trailing comma `start`
  // equals the length, which `substr` still permits.
  while (true) {
    const std::size_t comma = value.find(',', start);
    pieces.push_back(util::trim_ascii_ws(
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (std::any_of(pieces.begin(), pieces.end(), [](std::string_view p) { return p.empty(); })) {
    return fmt::format("{} must not contain an empty entry — got {}", key, util::quoted_excerpt(value, '\''));
  }
  for (std::string_view piece : pieces) {
    if (!is_one_of(piece, LLAMA_SPEC_TYPE_VALUES)) {
      return fmt::format(
          "{} must be one of {} (or a comma-separated list of them) — got {} in {}, which llama-server would "
          "reject at startup, surfacing as an opaque model-load failure",
          key, join(LLAMA_SPEC_TYPE_VALUES), util::quoted_excerpt(piece, '\''), util::quoted_excerpt(value, '\''));
    }
  }
  // The size test exempts a lone "none". Repeating it, as in "none,none", counts as a combination
  // and is refused.
  if (pieces.size() > 1 && std::find(pieces.begin(), pieces.end(), "none") != pieces.end()) {
    return fmt::format("{} cannot combine 'none' with another technique — got {}", key,
                       util::quoted_excerpt(value, '\''));
  }
  return std::nullopt;
}

// Turns the largest model's RAM need into an upper bound in MiB: rounded up to a power of two and
// at least 32768. A need of 48 GiB is 49152 MiB and gives 65536; 16 GiB is 16384 MiB and gives the
// floor.
std::uint32_t llama_cache_ram_ceiling_from_bytes(std::uint64_t largest_required_ram_bytes) {
  constexpr std::uint32_t kFloor = 32768;
  const std::uint64_t mib64 = largest_required_ram_bytes / 1'048'576;
  // Clamps before narrowing; a bare cast would keep the low 32 bits and could turn a huge need
  // into a tiny ceiling.
  const auto mib =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(mib64, std::numeric_limits<std::uint32_t>::max()));
  if (mib < 2) return kFloor;
  // Beyond 2^31 MiB no 32-bit power of two is large enough: the ceiling saturates.
  if (mib > (std::uint32_t{1} << 31)) return std::numeric_limits<std::uint32_t>::max();
  // `std::bit_ceil` is undefined when its result does not fit the type, so the saturating return
  // has to come first. Exactly 2^31 is a power of two already and comes through unchanged.
  return std::max(std::bit_ceil(mib), kFloor);
}

namespace {

// Walks the ids of the built-in catalog and asks `find_spec` for the spec to use for each, falling
// back to the built-in row when it returns null. Entries known only to the lookup, under other
// ids, do not count. With no rows, the largest need stays 0 and the floor results.
template <class FindSpec>
std::uint32_t cache_ram_ceiling_over_catalog(FindSpec&& find_spec) {
  std::uint64_t largest = 0;
  for (const models::LlamaModelSpec& row : models::LLAMA_CATALOG) {
    const models::LlamaModelSpec* spec = find_spec(row.id);
    largest = std::max(largest, spec != nullptr ? spec->required_ram_bytes : row.required_ram_bytes);
  }
  return llama_cache_ram_ceiling_from_bytes(largest);
}

}  // namespace

std::uint32_t llama_cache_ram_mib_max() {
  return cache_ram_ceiling_over_catalog([](std::string_view id) { return models::llama_catalog::find_spec(id); });
}

std::uint32_t llama_cache_ram_mib_max(const models::CatalogIndex& index) {
  return cache_ram_ceiling_over_catalog(
      [&](std::string_view id) { return models::llama_catalog::find_spec(index, id); });
}

// Measures against the overload without an index. The ceiling is worked out anew on each call with
// a nonzero value, so the catalog is walked each time.
std::optional<std::string> validate_llama_cache_ram_mib(std::uint32_t value) {
  if (value == 0) return std::nullopt;
  const std::uint32_t ceiling = llama_cache_ram_mib_max();
  if (value <= ceiling) return std::nullopt;
  return fmt::format(
      "llama_cache_ram_mib must be 0 (unset, use llama-server's own 8192 MiB default) or between {} and {} — got {}", 1,
      ceiling, value);
}

SettingsMessages LlamaTuning::validate() const {
  SettingsMessages out;
  add(out, validate_one_of("llama_flash_attn", llama_flash_attn, LLAMA_FLASH_ATTN_VALUES));
  // An empty load mode means unset and is exempt. The other texts have no such exemption here: an
  // empty `llama_spec_type`, for one, is refused by its list check.
  if (!llama_load_mode.empty()) {
    add(out, validate_one_of("llama_load_mode", llama_load_mode, LLAMA_LOAD_MODE_VALUES));
  }
  add(out, validate_one_of("llama_cache_type_k", llama_cache_type_k, LLAMA_CACHE_TYPE_VALUES));
  add(out, validate_one_of("llama_cache_type_v", llama_cache_type_v, LLAMA_CACHE_TYPE_VALUES));
  add(out, validate_spec_type_list(llama_spec_type));
  add(out, check_ubatch(llama_ubatch_size));
  add(out, check_cache_reuse(llama_cache_reuse));
  add(out, validate_llama_cache_ram_mib(llama_cache_ram_mib));
  // The one rule that spans two members. It needs the final ubatch size, which is why it belongs
  // to the whole tuning.
  add(out, check_batch(llama_batch_size, llama_ubatch_size));
  add(out, check_threads(llama_threads));
  add(out, check_draft_n_max(llama_spec_draft_n_max));
  add(out, check_ngram_size_m(llama_spec_ngram_size_m));
  return out;
}

// Copies each member the patch sets, by presence, and checks nothing, so the result may break the
// rules. The order of the walk does not matter, as no row depends on another.
LlamaTuning apply_llama_tuning_patch_unchecked(const LlamaTuning& base, const LlamaTuningPatch& patch) {
  LlamaTuning merged = base;
  for_each_llama_member(true, [&](std::string_view, auto member, auto patch_member) {
    if (const auto& v = patch.*patch_member) merged.*member = *v;
  });
  return merged;
}

Checked<LlamaTuning> merge_and_validate_llama_tuning_patch(const LlamaTuning& base, const LlamaTuningPatch& patch) {
  SettingsMessages out;
  if (patch.llama_flash_attn) {
    add(out, validate_one_of("llama_flash_attn", *patch.llama_flash_attn, LLAMA_FLASH_ATTN_VALUES));
  }
  // A present but empty mode is let through and then merged, which is how a patch clears the mode
  // of the base.
  if (patch.llama_load_mode && !patch.llama_load_mode->empty()) {
    add(out, validate_one_of("llama_load_mode", *patch.llama_load_mode, LLAMA_LOAD_MODE_VALUES));
  }
  if (patch.llama_cache_type_k) {
    add(out, validate_one_of("llama_cache_type_k", *patch.llama_cache_type_k, LLAMA_CACHE_TYPE_VALUES));
  }
  if (patch.llama_cache_type_v) {
    add(out, validate_one_of("llama_cache_type_v", *patch.llama_cache_type_v, LLAMA_CACHE_TYPE_VALUES));
  }
  if (patch.llama_spec_type) add(out, validate_spec_type_list(*patch.llama_spec_type));
  if (patch.llama_ubatch_size) add(out, check_ubatch(*patch.llama_ubatch_size));
  if (patch.llama_cache_reuse) add(out, check_cache_reuse(*patch.llama_cache_reuse));
  if (patch.llama_cache_ram_mib) add(out, validate_llama_cache_ram_mib(*patch.llama_cache_ram_mib));
  // The multiple rule waits for the merged tuning. With a base ubatch of 1024, a patch batch of
  // 1536 passes here, then leaves a remainder of 512 and is refused by `validate`.
  if (patch.llama_batch_size) add(out, check_batch_range(*patch.llama_batch_size));
  if (patch.llama_threads) add(out, check_threads(*patch.llama_threads));
  if (patch.llama_spec_draft_n_max) add(out, check_draft_n_max(*patch.llama_spec_draft_n_max));
  if (patch.llama_spec_ngram_size_m) add(out, check_ngram_size_m(*patch.llama_spec_ngram_size_m));
  // Returning before the merge keeps a bad patch value from being reported a second time by
  // `validate`.
  if (!out.empty()) return Checked<LlamaTuning>::refused(std::move(out));

  LlamaTuning merged = apply_llama_tuning_patch_unchecked(base, patch);
  // Also refuses for base values the patch left alone: a patch that only raises ubatch to 1024
  // fails if the base batch size is 512.
  SettingsMessages messages = merged.validate();
  if (!messages.empty()) return Checked<LlamaTuning>::refused(std::move(messages));
  return Checked<LlamaTuning>::accepted(std::move(merged));
}

}  // namespace zv::settings
