/*
 * Decides whether a stored calibration still applies and builds the MLX tuning signatures that go
 * into that check. mismatch_reason() compares engine, chip and tuning in that order and words the
 * first difference; llama.cpp build numbers and load-mode flags are first reduced to one spelling,
 * so that a change of notation is not taken for a change of conditions. mlx_tuning_signature_of()
 * writes space-separated tokens in a fixed order, because the comparison goes position by
 * position. The live signature differs from the configured one in asking the running instance what
 * it applied.
 */
#include "settings/calibration_provenance.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"

namespace zv::settings {

namespace {

// Unlike std::isdigit, this is defined for negative char values and independent of the locale.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool same_engine(const std::string& stored, const std::string& current) {
  if (stored == current) return true;
  // Two spellings of one llama.cpp build agree: "b8500" and "version: 8500 (1a2b3c4)" both give
  // 8500. Versions without a build number have to be identical.
  const auto a = llama_build_number(stored);
  const auto b = llama_build_number(current);
  return a && b && *a == *b;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  std::vector<std::string> tokens;
  std::size_t pos = text.find_first_not_of(ws);
  while (pos != std::string_view::npos) {
    const std::size_t end = text.find_first_of(ws, pos);
    tokens.emplace_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // Skipping the whole run of white space leaves no empty tokens: "a", two spaces, "b" and a
    // trailing space give just "a" and "b".
    pos = end == std::string_view::npos ? end : text.find_first_not_of(ws, end);
  }
  return tokens;
}

std::optional<models::DrafterKind> drafter_kind(const models::MlxModelSpec* spec) {
  // A value returned from here also proves that spec is not null, which
  // live_mlx_tuning_signature() relies on when it dereferences spec.
  if (spec == nullptr || !spec->drafter) return std::nullopt;
  return spec->drafter->kind;
}

// Whether a start of the model would engage its drafter, when no running instance reports it.
bool drafter_would_engage(const models::MlxModelSpec& spec, bool mlx_speculative, const MlxEngineFacts& engine) {
  // The running instance's own flag wins, even over mlx_speculative being off. The caller must
  // pass a spec with a drafter, since the switch below dereferences it.
  if (auto instance = engine.instance(spec.id);
      instance && instance->state == ServerState::running && instance->drafter_engaged) {
    return *instance->drafter_engaged;
  }
  if (!mlx_speculative) return false;
  switch (spec.drafter->kind) {
    case models::DrafterKind::mlx_mtp: {
      const auto path = engine.resolve_mtp_drafter_path(spec);
      const auto version = engine.installed_mlx_vlm_version(spec.id);
      // The drafter must be found and complete and the installed version exactly the pinned one;
      // if either is missing the answer is no.
      return path && path->complete && version && *version == PINNED_MLX_VLM_VERSION;
    }
    case models::DrafterKind::dflash2: return engine.dflash_prerequisites(spec) == DflashPrerequisites::ready;
    case models::DrafterKind::llama_gguf: return false;
  }
  return false;
}

std::string with_drafter_engaged(const std::string& signature, bool engaged) {
  return fmt::format("{} drafter_engaged={}", signature, engaged);
}

}  // namespace

CalibrationProvenance CalibrationProvenance::from_json(const json::Object& o) {
  CalibrationProvenance p;
  p.engine_version = o.optional<std::string>("engine_version");
  p.chip = o.optional<std::string>("chip");
  p.tuning_signature = o.optional<std::string>("tuning_signature");
  return p;
}

void write_json(json::Writer& w, const CalibrationProvenance& p) {
  w.begin_object();
  w.field("engine_version", p.engine_version);
  w.field("chip", p.chip);
  w.field("tuning_signature", p.tuning_signature);
  w.end_object();
}

bool CalibrationProvenance::still_matches(const CalibrationProvenance& stored, const CalibrationProvenance& current) {
  return !mismatch_reason(stored, current).has_value();
}

std::optional<std::string> CalibrationProvenance::mismatch_reason(const CalibrationProvenance& stored,
                                                                  const CalibrationProvenance& current) {
  if (stored.engine_version && current.engine_version &&
      !same_engine(*stored.engine_version, *current.engine_version)) {
    return fmt::format("engine changed: measured on {}, now {}", *stored.engine_version, *current.engine_version);
  }
  if (stored.chip && current.chip && *stored.chip != *current.chip) {
    return fmt::format("{} changed: measured on {}, now {}", "chip", *stored.chip, *current.chip);
  }
  // False means both signatures are present, so both may be dereferenced below.
  if (!same_tuning_signature(stored.tuning_signature, current.tuning_signature)) {
    return fmt::format("model tuning changed: measured on {}, now {}", *stored.tuning_signature,
                       *current.tuning_signature);
  }
  return std::nullopt;
}

std::string_view CalibrationProvenance::unverifiable_note() {
  return "Measured before Zorvane recorded measurement conditions, so it can't be checked against this build — "
         "re-run Calibrate to confirm it still holds.";
}

std::optional<std::string> llama_build_number(std::string_view version) {
  if (version.starts_with('b')) {
    // all_of is true for an empty range, so a lone "b" would otherwise give an empty build number.
    if (version.size() == 1) return std::nullopt;
    const std::string_view digits = version.substr(1);
    if (std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::string(digits);
  }
  // The size check makes index 8 valid. The digits start at 9 and end at the first other
  // character, so what follows the number is ignored.
  if (version.size() > 8 && version.starts_with("version:") && version[8] == ' ') {
    const std::string_view rest = version.substr(9);
    std::size_t n = 0;
    while (n < rest.size() && is_ascii_digit(rest[n])) ++n;
    if (n > 0) return std::string(rest.substr(0, n));
  }
  return std::nullopt;
}

bool same_tuning_signature(const std::optional<std::string>& stored, const std::optional<std::string>& current) {
  if (!stored || !current) return true;
  if (*stored == *current) return true;
  return normalize_llama_load_mode_tokens(split_whitespace(*stored)) ==
         normalize_llama_load_mode_tokens(split_whitespace(*current));
}

std::vector<std::string> normalize_llama_load_mode_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size() + 2);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "--no-mmap") {
      out.emplace_back("-lm");
      out.emplace_back("none");
    } else if (tokens[i] == "--mlock") {
      out.emplace_back("-lm");
      out.emplace_back("mlock");
      // "--mlock --no-mmap" becomes "-lm mlock" alone. In the opposite order each flag is
      // rewritten by itself, giving "-lm none -lm mlock".
      if (i + 1 < tokens.size() && tokens[i + 1] == "--no-mmap") ++i;
    } else {
      out.push_back(tokens[i]);
    }
  }
  return out;
}

std::string mlx_tuning_signature_of(const MlxTuning& tuning, const std::vector<std::string>& extra_tokens,
                                    std::optional<bool> speculative) {
  std::string out = fmt::format("kv_bits={} scheme={} group={} start={}", util::display_f64(tuning.mlx_kv_bits),
                                tuning.mlx_kv_quant_scheme, tuning.mlx_kv_group_size, tuning.mlx_quantized_kv_start);
  for (const std::string& token : extra_tokens) {
    out += ' ';
    out += token;
  }
  // A flag given as false is still written out, so it differs from one not given.
  if (speculative) out += fmt::format(" speculative={}", *speculative);
  return out;
}

std::string configured_mlx_tuning_signature(const MlxTuning& effective, const models::MlxModelSpec* spec,
                                            bool mlx_speculative) {
  const std::optional<models::DrafterKind> kind = drafter_kind(spec);
  std::vector<std::string> extra;
  if (kind == models::DrafterKind::dflash2) {
    // Zero adds no token. A block of 8 and draft bits of 4 give "dflash_block=8 dflash_draft=w4".
    if (effective.mlx_dflash_block_tokens != 0) {
      extra.push_back(fmt::format("dflash_block={}", effective.mlx_dflash_block_tokens));
    }
    if (effective.mlx_dflash_draft_bits != 0) {
      extra.push_back(fmt::format("dflash_draft=w{}", effective.mlx_dflash_draft_bits));
    }
  }
  // Without a drafter the setting is left out, so switching it does not change that model's
  // signature.
  return mlx_tuning_signature_of(effective, extra, kind ? std::optional<bool>(mlx_speculative) : std::nullopt);
}

std::string live_mlx_tuning_signature(const MlxTuning& effective, const models::MlxModelSpec* spec,
                                      bool mlx_speculative, const MlxEngineFacts& engine, std::string_view model_id) {
  const bool has_drafter = drafter_kind(spec).has_value();
  std::optional<VoduredovaLoadReport> report;
  if (auto instance = engine.instance(model_id); instance && instance->state == ServerState::running) {
    report = instance->live_report;
  }
  // A report is taken only from a running instance. Its applied knobs then stand in place of the
  // configured dflash tokens, and the drafter counts as engaged when no off reason is given.
  if (report) {
    const std::string signature = mlx_tuning_signature_of(
        effective, report->knobs_applied, has_drafter ? std::optional<bool>(mlx_speculative) : std::nullopt);
    if (!has_drafter) return signature;
    return with_drafter_engaged(signature, !report->off_reason.has_value());
  }
  // Without a report the configured signature is used and engagement is predicted, though
  // drafter_would_engage() still prefers a running instance's own flag.
  const std::string signature = configured_mlx_tuning_signature(effective, spec, mlx_speculative);
  if (!has_drafter) return signature;
  return with_drafter_engaged(signature, drafter_would_engage(*spec, mlx_speculative, engine));
}

}  // namespace zv::settings
