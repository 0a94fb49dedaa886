/*
 * Reads what a llama-server reports in its stderr progress lines and its /props document, and
 * words the error for a start that never became healthy. The parsers are strict: a number with
 * trailing characters or an overflow is rejected rather than partly read. Progress lines that
 * don't fit give none, while a /props document without a usable context size gives an error.
 */
#include "engine/llama/llama_props.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "engine/llama/llama_args.hpp"
#include "util/text.hpp"

namespace zv::engine::llama {

namespace {

// Accepts one leading plus and then digits up to the end of the text. "+42" gives 42; "42x", "+"
// and a value beyond 64 bits give none.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The text is cut at the next "| task " marker, so digits belonging to a second one aren't picked
// up. Within the cut the first run of digits counts: "| task 12 | prompt" gives 12.
std::optional<std::uint64_t> task_id_of(std::string_view line) {
  constexpr std::string_view kMarker = "| task ";
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find(kMarker));
  auto digit = std::find_if(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digit == rest.end()) return std::nullopt;
  auto run_end = std::find_if(digit, rest.end(), [](char c) { return c < '0' || c > '9'; });
  return parse_u64(std::string_view(&*digit, static_cast<std::size_t>(run_end - digit)));
}

}  // namespace

std::optional<PromptProgress> parse_prompt_processing_line(std::string_view line) {
  constexpr std::string_view kTokens = "prompt processing, n_tokens =";
  constexpr std::string_view kProgress = "progress =";
  auto at = line.find(kTokens);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + kTokens.size());
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto tokens = parse_u64(util::trim_ascii_ws(rest.substr(0, comma)));
  if (!tokens) return std::nullopt;
  auto after = rest.substr(comma + 1);
  auto p = after.find(kProgress);
  if (p == std::string_view::npos) return std::nullopt;
  auto value = util::trim_ascii_ws(after.substr(p + kProgress.size()));
  // With no whitespace or comma after the number, `cut` is npos and substr keeps the whole
  // remainder.
  auto cut = value.find_first_of(" \t\r\n\f\v,");
  value = value.substr(0, cut);
  double progress = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), progress);
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  // A line without a task number still counts as progress; only its task_id stays empty. "n_tokens
  // = 2048, progress = 0.50" gives 2048 tokens, not finished.
  return PromptProgress{task_id_of(line), *tokens, progress >= 0.995};
}

Result<PropsFacts> read_props_facts(const json::Value& props) {
  const json::Value* n_ctx = nullptr;
  if (props.is_object()) {
    auto settings = props.find("default_generation_settings");
    if (settings != props.end() && settings->is_object()) {
      auto found = settings->find("n_ctx");
      if (found != settings->end()) n_ctx = &*found;
    }
  }
  // Unsigned values also count as integers here, so the sign is tested only for the signed form:
  // -1 is refused, 0 passes.
  if (n_ctx == nullptr || !n_ctx->is_number_integer() ||
      (n_ctx->is_number_integer() && !n_ctx->is_number_unsigned() && n_ctx->get<std::int64_t>() < 0)) {
    return fail(fmt::format("props response was missing default_generation_settings.n_ctx: {}", json::dump(props)));
  }
  PropsFacts facts;
  facts.n_ctx_per_slot = n_ctx->is_number_unsigned() ? n_ctx->get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(n_ctx->get<std::int64_t>());
  auto modalities = props.find("modalities");
  if (modalities != props.end() && modalities->is_object()) {
    auto vision = modalities->find("vision");
    if (vision != modalities->end() && vision->is_boolean()) facts.vision = vision->get<bool>();
  }
  return facts;
}

std::string format_health_timeout_error(std::string_view cause, const settings::LlamaTuning& tuning,
                                        const std::optional<std::filesystem::path>& slot_save_dir) {
  // The flags are derived again from the tuning and slot directory, so the caller must pass the
  // same two values the launch used.
  auto flags = llama_tuning_args(tuning, slot_save_dir);
  std::string joined = flags.empty() ? std::string("(none \u2014 every field was at its default)")
                                     : fmt::format("{}", fmt::join(flags, " "));
  return fmt::format("the RIZE Viraro didn't become healthy: {}. Real tuning flags on this attempt: {}", cause, joined);
}

}  // namespace zv::engine::llama
