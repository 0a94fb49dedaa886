/*
 * Builds the argument vector of a llama-server launch in layers: the arguments taken from the
 * catalog spec and the per-load overrides, then the optional files and streaming flags, then the
 * tuning's flags. The same tuning function also feeds the signature, so a flag added there changes
 * both the command line and the signature. Separate helpers locate a model's companion files,
 * decide from a build tag whether a defect's mitigation applies, and read the speculative types
 * out of a props document.
 */
#include "engine/llama/llama_args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

#include "models/catalog_index.hpp"
#include "util/text.hpp"

namespace zv::engine::llama {

namespace fs = std::filesystem;

namespace {

// Splits at every comma and trims each part, keeping empty ones: "a, ,b" gives "a", "" and "b",
// and an empty list gives one empty part. The parts are views into `list`, so the text behind it
// must outlive them.
std::vector<std::string_view> spec_type_parts(std::string_view list) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    parts.push_back(util::trim_ascii_ws(
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Anything that is not empty, not "none" and does not start with "ngram" counts as drafting, so an
// unfamiliar type name does too. "ngram-simple,none" is false.
bool has_draft_type(std::string_view list) {
  for (auto part : spec_type_parts(list)) {
    if (!part.empty() && part != "none" && !part.starts_with("ngram")) return true;
  }
  return false;
}

// The first n-gram type in list order decides: "ngram-simple,ngram-map-k" gives the flag of
// ngram-simple, and no second size flag is passed. Parts are compared whole, so "ngram-map-k4v" is
// not caught by the "ngram-map-k" test.
std::optional<std::string> ngram_size_flag(std::string_view list) {
  for (auto part : spec_type_parts(list)) {
    if (part == "ngram-map-k") return "--spec-ngram-map-k-size-m";
    if (part == "ngram-simple") return "--spec-ngram-simple-size-m";
    if (part == "ngram-map-k4v") return "--spec-ngram-map-k4v-size-m";
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> llama_tuning_args(const settings::LlamaTuning& t,
                                           const std::optional<fs::path>& slot_save_dir) {
  std::vector<std::string> a;
  auto add = [&a](std::string flag, std::string value) {
    a.push_back(std::move(flag));
    a.push_back(std::move(value));
  };
  // Here and below, "auto", "f16", "none" and 0 mean that no flag is passed, which leaves the
  // choice to llama-server.
  if (t.llama_flash_attn != "auto") add("-fa", t.llama_flash_attn);
  if (t.llama_cache_type_k != "f16") add("-ctk", t.llama_cache_type_k);
  if (t.llama_cache_type_v != "f16") add("-ctv", t.llama_cache_type_v);
  if (t.llama_spec_type != "none") {
    add("--spec-type", t.llama_spec_type);
    // A draft limit set alongside n-gram types alone is dropped, as no type in the list would use
    // it.
    if (t.llama_spec_draft_n_max != 0 && has_draft_type(t.llama_spec_type)) {
      add("--spec-draft-n-max", std::to_string(t.llama_spec_draft_n_max));
    }
    if (auto flag = ngram_size_flag(t.llama_spec_type); flag && t.llama_spec_ngram_size_m != 0) {
      add(*flag, std::to_string(t.llama_spec_ngram_size_m));
    }
  }
  if (t.swa_full) a.push_back("--swa-full");
  if (t.llama_ubatch_size != 0) add("-ub", std::to_string(t.llama_ubatch_size));
  if (t.llama_batch_size != 0) add("-b", std::to_string(t.llama_batch_size));
  // One load mode at most is passed: the explicit mode wins over mlock, and mlock wins over
  // no-mmap.
  if (!t.llama_load_mode.empty()) {
    add("-lm", t.llama_load_mode);
  } else if (t.llama_mlock) {
    add("-lm", "mlock");
  } else if (t.llama_no_mmap) {
    add("-lm", "none");
  }
  if (t.llama_kv_unified) a.push_back("--kv-unified");
  if (t.llama_threads != 0) add("-t", std::to_string(t.llama_threads));
  if (slot_save_dir && t.llama_slot_save) add("--slot-save-path", slot_save_dir->string());
  if (t.llama_cache_reuse != 0) add("--cache-reuse", std::to_string(t.llama_cache_reuse));
  // Disabling needs its own switch because a size of 0 means "pass no flag"; with the switch on, a
  // configured size such as 4096 is ignored and "0" is sent.
  if (t.llama_cache_ram_disabled) {
    add("--cache-ram", "0");
  } else if (t.llama_cache_ram_mib != 0) {
    add("--cache-ram", std::to_string(t.llama_cache_ram_mib));
  }
  if (!t.llama_cache_idle_slots) a.push_back("--no-cache-idle-slots");
  return a;
}

// Leaving out the slot directory keeps a machine-specific path from making two equal tunings look
// different.
std::string llama_tuning_signature(const settings::LlamaTuning& tuning) {
  return fmt::format("{}", fmt::join(llama_tuning_args(tuning, std::nullopt), " "));
}

std::vector<std::string> llama_server_args(const models::LlamaModelSpec& spec, const LaunchFiles& files,
                                           const settings::LlamaTuning& tuning,
                                           const std::optional<fs::path>& slot_save_dir, std::uint16_t port,
                                           std::optional<std::uint64_t> context_override,
                                           std::optional<std::uint32_t> ngl_override) {
  // One value serves both the model and, under "-ngld", the drafter, so an override changes the
  // two together.
  const std::string ngl = std::to_string(ngl_override.value_or(99));
  std::vector<std::string> a = {"-m",      files.model.string(),
                                "-c",      std::to_string(context_override.value_or(spec.context_length)),
                                "-np",     std::to_string(spec.n_slots),
                                "--port",  std::to_string(port),
                                "--host",  "127.0.0.1",
                                "-ngl",    ngl,
                                "--jinja", "--no-webui"};
  if (files.mmproj) {
    a.push_back("--mmproj");
    a.push_back(files.mmproj->string());
  }
  if (files.drafter) {
    a.push_back("--spec-draft-model");
    a.push_back(files.drafter->string());
  }
  // This follows the tuning's type and not the presence of a drafter file, so the flag can appear
  // without "--spec-draft-model".
  if (tuning.llama_spec_type != "none") {
    a.push_back("-ngld");
    a.push_back(ngl);
  }
  if (spec.moe_stream) {
    a.push_back("--moe-stream");
    a.push_back("--moe-stream-cache");
    a.push_back(fmt::format("{}G", spec.moe_stream->cache_gib));
    a.push_back("--moe-stream-io-threads");
    a.push_back(std::to_string(spec.moe_stream->io_threads));
  }
  for (auto& flag : llama_tuning_args(tuning, slot_save_dir)) a.push_back(std::move(flag));
  return a;
}

// Without a digest the file belongs to the model's own directory. With one, the shared copy is
// preferred, then a non-empty own copy, and when neither is there the shared path is returned as
// the expected place, so a result does not prove that the file exists.
std::optional<fs::path> mmproj_path(const fs::path& data_dir, const models::LlamaModelSpec& spec) {
  if (!spec.mmproj_filename) return std::nullopt;
  const auto& name = *spec.mmproj_filename;
  if (!spec.mmproj_sha256) return data_dir / "models" / spec.id / name;
  auto shared = models::shared_asset_path(data_dir, *spec.mmproj_sha256, name);
  std::error_code ec;
  if (fs::exists(shared, ec)) return shared;
  // An older copy in the model's own directory; another model's file of the same name may hold other content,
  // so it is adopted only through the set-up's digest-checked migration into the shared copy.
  auto own = data_dir / "models" / spec.id / name;
  // On failure file_size returns the largest value, which would pass the size test, so `ec` has to
  // be checked as well. An empty file counts as absent.
  if (const auto size = fs::file_size(own, ec); !ec && size > 0) return own;
  return shared;
}

// Only composes the path; whether the file is on disk is left to the caller.
std::optional<fs::path> spec_draft_model_path(const fs::path& data_dir, const models::LlamaModelSpec& spec) {
  if (!spec.drafter || !spec.drafter->filename) return std::nullopt;
  return data_dir / "models" / spec.id / *spec.drafter->filename;
}

// Accepts "b10276" and "b+10276" as build 10276. An unreadable tag, such as "b12x" or a number too
// large for 32 bits, leaves the build unknown, and an unknown build keeps the mitigation on unless
// the defect is retired. With `fixed_in` at 10300, build 10299 is affected and 10300 is not.
bool mitigation_engaged_for_tag(const UpstreamDefect& defect, std::string_view tag) {
  std::optional<std::uint32_t> build;
  if (tag.size() > 1 && tag.front() == 'b') {
    auto digits = tag.substr(1);
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) build = value;
  }
  if (defect.retired) return false;
  if (!build) return true;
  return !defect.fixed_in || *build < *defect.fixed_in;
}

std::optional<std::string> real_props_spec_types(const json::Value& props) {
  if (!props.is_object()) return std::nullopt;
  auto settings = props.find("default_generation_settings");
  if (settings == props.end() || !settings->is_object()) return std::nullopt;
  auto params = settings->find("params");
  if (params == settings->end() || !params->is_object()) return std::nullopt;
  // The dot is part of a single key, not a step into a nested object.
  auto types = params->find("speculative.types");
  if (types == params->end() || !types->is_string()) return std::nullopt;
  return types->get<std::string>();
}

}  // namespace zv::engine::llama
