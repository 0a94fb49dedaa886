#include "engine/mlx/mlx_stderr_protocol.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <charconv>
#include <cmath>

#include "settings/calibration_provenance.hpp"
#include "util/text.hpp"

namespace zv::engine::mlx {

namespace {

// Decimal digits with at most one leading "+", nothing else, no overflow.
std::optional<std::uint64_t> strict_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> strict_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text after the first `key`, up to its second occurrence or the end.
std::optional<std::string_view> between_key(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + key.size());
  if (const auto next = rest.find(key); next != std::string_view::npos) rest = rest.substr(0, next);
  return rest;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && util::ws_length_at(text, i) > 0) i += util::ws_length_at(text, i);
    const auto start = i;
    while (i < text.size() && util::ws_length_at(text, i) == 0) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::string_view> word_with_prefix(const std::vector<std::string_view>& list, std::string_view prefix) {
  for (auto w : list) {
    if (w.starts_with(prefix)) return w.substr(prefix.size());
  }
  return std::nullopt;
}

// "elapsed=" value: longer than the key, ending in "s".
std::optional<double> seconds_value(std::optional<std::string_view> value) {
  if (!value || value->empty() || !value->ends_with('s')) return std::nullopt;
  return strict_float(value->substr(0, value->size() - 1));
}

// "<float> tok/s" with the float before the unit.
std::optional<double> rate_before_tok_s(std::string_view text) {
  text = util::trim_ws(text);
  if (!text.ends_with("tok/s")) return std::nullopt;
  return strict_float(util::trim_ws(text.substr(0, text.size() - 5)));
}

}  // namespace

std::optional<std::string_view> text_after_key(std::string_view line, std::string_view key) {
  auto rest = between_key(line, key);
  if (!rest) return std::nullopt;
  for (std::size_t i = 0; i < rest->size(); ++i) {
    const char c = (*rest)[i];
    if (c == ')' || c == '/' || util::ws_length_at(*rest, i) > 0) return rest->substr(0, i);
  }
  return rest;
}

std::uint64_t request_key_of(std::string_view request_id) {
  std::uint64_t hash = 0x14650fb0739d0383ULL;
  for (unsigned char byte : request_id) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<stream::PrefillProgressSample> parse_prefill_progress_line(std::string_view line) {
  stream::PrefillProgressSample sample;
  if (auto id = text_after_key(line, "request=")) sample.request_id = request_key_of(*id);
  if (auto progress = between_key(line, "Prefill progress:")) {
    auto tokens = between_key(*progress, "tokens=");
    if (!tokens) return std::nullopt;
    const auto slash = tokens->find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto processed = strict_unsigned(tokens->substr(0, slash));
    if (!processed) return std::nullopt;
    const auto after = words(tokens->substr(slash + 1));
    if (after.empty()) return std::nullopt;
    sample.processed_tokens = *processed;
    sample.total_tokens = strict_unsigned(after.front());
    return sample;
  }
  const bool completed = line.find("Prefill completed:") != std::string_view::npos;
  if (!completed && line.find("Prefill started:") == std::string_view::npos) return std::nullopt;
  auto n = text_after_key(line, "prompt_tokens=");
  auto prompt = n ? strict_unsigned(*n) : std::nullopt;
  if (!prompt) return std::nullopt;
  sample.processed_tokens = completed ? *prompt : 0;
  sample.total_tokens = *prompt;
  sample.completed = completed;
  return sample;
}

std::optional<DflashCompletion> parse_dflash_completion(std::string_view line) {
  constexpr std::string_view kMarker = "[dflash] decode ";
  const auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> segments;
  auto rest = line.substr(at + kMarker.size());
  for (;;) {
    const auto bar = rest.find(" | ");
    segments.push_back(util::trim_ws(rest.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 3);
  }
  DflashCompletion out;
  if (segments[0].ends_with("tok/s"))
    out.decode_rate = strict_float(util::trim_ws(segments[0].substr(0, segments[0].size() - 5)));
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> decode_tokens;
  std::optional<double> logical;
  std::optional<double> real;
  std::optional<double> restored;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto s = segments[i];
    bool matched = false;
    for (auto [prefix, slot] : std::array<std::pair<std::string_view, std::optional<double>*>, 3>{
             {{"prefill logical", &logical}, {"prefill real", &real}, {"prefill restored", &restored}}}) {
      if (!s.starts_with(prefix)) continue;
      if (auto rate = rate_before_tok_s(s.substr(prefix.size()))) {
        *slot = rate;
        matched = true;
      }
      break;
    }
    if (matched) continue;
    if (s.starts_with("prompt:")) {
      auto body = util::trim_ws(s.substr(7));
      prompt =
          body.ends_with("tokens") ? strict_unsigned(util::trim_ws(body.substr(0, body.size() - 6))) : std::nullopt;
    } else if (s.ends_with(" tokens")) {
      decode_tokens = strict_unsigned(util::trim_ws(s.substr(0, s.size() - 7)));
    }
  }
  if (!prompt || !decode_tokens || !logical || !real || !restored || !(*logical > 0)) return std::nullopt;
  out.prompt_tokens = *prompt;
  out.decode_tokens = *decode_tokens;
  out.logical_rate = *logical;
  if (std::fabs(*real + *restored - *logical) <= 0.2) {
    const double share = std::round(*restored / *logical * static_cast<double>(*prompt));
    if (share > 0 && !std::isnan(share)) {
      out.restored_tokens = std::min(*prompt, share >= 1.8e19 ? *prompt : static_cast<std::uint64_t>(share));
    }
  }
  out.prefill_seconds = static_cast<double>(*prompt) / *logical;
  if (out.decode_rate && *out.decode_rate > 0)
    out.decode_seconds = static_cast<double>(*decode_tokens) / *out.decode_rate;
  return out;
}

std::optional<DecodeTiming> extract_decode_timing_from_log_lines(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    if (line.find("Decode completed:") == std::string_view::npos) {
      if (auto dflash = parse_dflash_completion(line)) {
        if (!dflash->decode_seconds) return std::nullopt;
        return DecodeTiming{dflash->decode_tokens, *dflash->decode_seconds, *dflash->decode_rate};
      }
      continue;
    }
    const auto list = words(line);
    auto tokens = word_with_prefix(list, "generated_tokens=");
    auto generated = tokens ? strict_unsigned(*tokens) : std::nullopt;
    auto elapsed = seconds_value(word_with_prefix(list, "elapsed="));
    auto rate_text = word_with_prefix(list, "rate=");
    auto rate = rate_text ? strict_float(*rate_text) : std::nullopt;
    if (generated && elapsed && rate) return DecodeTiming{*generated, *elapsed, *rate};
  }
  return std::nullopt;
}

std::optional<PrefillTiming> extract_prefill_timing_from_log_lines(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    if (line.find("Prefill completed:") == std::string_view::npos) {
      if (auto dflash = parse_dflash_completion(line)) {
        return PrefillTiming{dflash->prompt_tokens, dflash->restored_tokens, dflash->prefill_seconds,
                             dflash->logical_rate};
      }
      continue;
    }
    const auto list = words(line);
    auto prompt_text = word_with_prefix(list, "prompt_tokens=");
    auto cached_text = word_with_prefix(list, "cached_tokens=");
    auto prompt = prompt_text ? strict_unsigned(*prompt_text) : std::nullopt;
    auto cached = cached_text ? strict_unsigned(*cached_text) : std::nullopt;
    auto elapsed = seconds_value(word_with_prefix(list, "elapsed="));
    auto rate_text = word_with_prefix(list, "rate=");
    auto rate = rate_text ? strict_float(*rate_text) : std::nullopt;
    if (prompt && cached && elapsed && rate) return PrefillTiming{*prompt, *cached, *elapsed, *rate};
  }
  return std::nullopt;
}

void EngagedWitness::observe(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kPhrases = {"[gdn-prework] engaged", "[verify-token-tile] engaged",
                                                               "[verify-mxfp4-shared] engaged",
                                                               "hd-256 causal vector attention engaged"};
  for (auto phrase : kPhrases) {
    if (line.find(phrase) == std::string_view::npos) continue;
    std::lock_guard lock(mutex_);
    if (!line_) line_ = std::string(line);
    return;
  }
}

std::optional<std::string> EngagedWitness::text() const {
  std::lock_guard lock(mutex_);
  return line_;
}

std::optional<bool> dflash_patch_applied_from_stderr(const std::vector<std::string>& lines, std::string_view marker) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto at = it->find(marker);
    if (at == std::string::npos) continue;
    auto parsed = json::parse(util::trim_ws(std::string_view(*it).substr(at + marker.size())));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto applied = parsed->find("applied");
    if (applied == parsed->end() || !applied->is_boolean()) return std::nullopt;
    return applied->get<bool>();
  }
  return std::nullopt;
}

void write_json(json::Writer& w, const DflashMetricsReadback& m) {
  w.begin_object();
  w.field("draft_load_dtype", m.draft_load_dtype);
  w.field("draft_quant", m.draft_quant);
  w.end_object();
}

DflashMetricsReadback dflash_metrics_readback_from_json(const json::Value& value) {
  DflashMetricsReadback out;
  if (!value.is_object()) return out;
  auto server = value.find("server");
  if (server == value.end() || !server->is_object()) return out;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = server->find(key);
    if (it == server->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.draft_load_dtype = text("draft_load_dtype");
  out.draft_quant = text("draft_quant");
  return out;
}

bool dflash_runtime_engaged_from_metrics(const json::Value& value) {
  if (!value.is_object()) return false;
  auto last = value.find("last_request");
  if (last == value.end() || last->is_null() || !last->is_object()) return false;
  if (auto per = last->find("tokens_per_cycle"); per != last->end() && per->is_number() && per->get<double>() > 0) {
    return true;
  }
  auto cycles = last->find("cycles");
  if (cycles == last->end()) return false;
  if (cycles->is_number_unsigned()) return cycles->get<std::uint64_t>() > 0;
  if (cycles->is_number_integer()) return cycles->get<std::int64_t>() > 0;
  return false;
}

std::optional<std::string> model_id_from_engine_command_line(std::string_view command_line) {
  constexpr std::string_view kFlag = "--model";
  std::size_t at = 0;
  for (;; ++at) {
    at = command_line.find(kFlag, at);
    if (at == std::string_view::npos) return std::nullopt;
    const bool starts = at == 0 || util::trim_ws_end(command_line.substr(0, at)).size() < at;
    const auto after = at + kFlag.size();
    const bool ends = after < command_line.size() && util::ws_length_at(command_line, after) > 0;
    if (starts && ends) break;
  }
  auto rest = util::trim_ws_start(command_line.substr(at + kFlag.size()));
  if (const auto next = rest.find(" --"); next != std::string_view::npos) rest = rest.substr(0, next);
  rest = util::trim_ws(rest);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
  if (rest.empty()) return std::nullopt;
  const auto* spec = models::mlx_catalog::find_spec_by_relative_path("models/" + std::string(rest));
  if (spec == nullptr) return std::nullopt;
  return spec->id;
}

DrafterOutcome reclassify_drafter_outcome_from_stderr(DrafterOutcome outcome, const std::vector<std::string>& lines) {
  if (outcome.variant != DrafterOutcome::Variant::Engaged) return outcome;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("Speculative drafter is incompatible with the target model") == std::string::npos) continue;
    return {DrafterOutcome::Variant::RejectedByEngine, outcome.path, *it};
  }
  return outcome;
}

void write_json(json::Writer& w, const VoduredovaPatches& p) {
  w.begin_object();
  w.field("qwen35", p.qwen35);
  w.field("gemma4", p.gemma4);
  w.field("dflash", p.dflash);
  w.end_object();
}

void write_json(json::Writer& w, const VoduredovaLoadReport& r) {
  w.begin_object();
  w.field("path", r.path);
  w.field("off_reason", r.off_reason);
  w.field("knobs_applied", r.knobs_applied);
  w.field("knobs_withheld", r.knobs_withheld);
  w.field("patches", r.patches);
  w.field("engine_pin", r.engine_pin);
  w.field("signature", r.signature);
  w.field("dflash_metrics", r.dflash_metrics);
  w.field("dflash_draft_degraded_to_float16", r.dflash_draft_degraded_to_float16);
  w.field("dflash_runtime_engaged", r.dflash_runtime_engaged);
  w.field("mlx_vlm_witness_engaged", r.mlx_vlm_witness_engaged);
  w.end_object();
}

VoduredovaLoadReport build_voduredova_report(const VoduredovaInputs& in) {
  VoduredovaLoadReport r;
  r.path = in.intent.engages(DrafterKind::dflash2)   ? "dflash_serve"
           : in.intent.engages(DrafterKind::mlx_mtp) ? "mlx_vlm_mtp"
                                                     : "plain";
  const bool engaged = in.outcome.variant == DrafterOutcome::Variant::Engaged;
  if (!engaged) r.off_reason = std::string(in.outcome.reason());
  if (in.dflash_launch) {
    const auto block = dflash_patch_applied_from_stderr(in.lines, kBlockTokensMarker);
    const auto draft = dflash_patch_applied_from_stderr(in.lines, kDraftBf16Marker);
    const auto sanitize = dflash_patch_applied_from_stderr(in.lines, kMtpSanitizeMarker);
    if (in.tuning.mlx_dflash_block_tokens != 0) {
      auto knob = fmt::format("dflash_block={}", in.tuning.mlx_dflash_block_tokens);
      (block == true ? r.knobs_applied : r.knobs_withheld).push_back(std::move(knob));
    }
    if (in.tuning.mlx_dflash_draft_bits != 0) {
      auto knob = fmt::format("dflash_draft=w{}", in.tuning.mlx_dflash_draft_bits);
      (draft == true ? r.knobs_applied : r.knobs_withheld).push_back(std::move(knob));
    }
    r.patches.dflash = DflashPatchResult{block, draft, sanitize};
    r.engine_pin = fmt::format("dflash-mlx@{}", in.dflash_mlx_commit.substr(0, 12));
    r.dflash_runtime_engaged = false;
  } else {
    r.patches.qwen35 = extract_qwen35_patch_result_from_log_lines(in.lines);
    r.patches.gemma4 = extract_gemma4_patch_result_from_log_lines(in.lines);
    r.engine_pin = in.installed_mlx_vlm_version;
  }
  const bool declares = in.spec.drafter.has_value();
  r.signature = settings::mlx_tuning_signature_of(
      in.tuning, r.knobs_applied, declares ? std::optional<bool>(in.speculative_enabled) : std::nullopt);
  if (declares) r.signature = fmt::format("{} drafter_engaged={}", r.signature, engaged);
  r.dflash_metrics = in.metrics;
  r.dflash_draft_degraded_to_float16 = in.tuning.mlx_dflash_draft_bits != 0 && in.metrics &&
                                       in.metrics->draft_load_dtype == std::optional<std::string>("float16");
  return r;
}

std::string voduredova_load_report_live_log_message(std::string_view display_name, const VoduredovaLoadReport& r) {
  auto text = fmt::format("Voduredova: {} \u00b7 {}", display_name, r.path);
  if (r.off_reason) text += fmt::format(" \u00b7 off ({})", *r.off_reason);
  if (!r.knobs_applied.empty()) text += fmt::format(" \u00b7 {}", fmt::join(r.knobs_applied, " "));
  if (!r.knobs_withheld.empty()) text += fmt::format(" \u00b7 withheld: {}", fmt::join(r.knobs_withheld, " "));
  std::vector<std::string> parts;
  if (r.patches.dflash) {
    const auto& d = *r.patches.dflash;
    const int applied = (d.block_tokens == true) + (d.draft_bf16 == true) + (d.mtp_sanitize == true);
    parts.push_back(fmt::format("{}/{} dflash patches applied", applied, 3));
  } else {
    if (r.patches.qwen35 && r.patches.qwen35->matched) {
      parts.push_back(fmt::format("qwen3.5 {}/{} applied", r.patches.qwen35->applied, r.patches.qwen35->attempted));
    }
    if (r.patches.gemma4 && r.patches.gemma4->matched) {
      parts.push_back(fmt::format("gemma4 exact-verify {}", r.patches.gemma4->applied ? "applied" : "not applied"));
    }
  }
  if (!parts.empty()) text += fmt::format(" \u00b7 {}", fmt::join(parts, ", "));
  return text;
}

}  // namespace zv::engine::mlx
