/*
 * Decides whether a machine can run a model on either engine, and words the warnings shown to the
 * user. Each decide function copies the measurements into its result, then walks a chain of checks
 * from the most to the least serious, where the first match supplies the only warning. Unknown
 * measurements arrive as empty optionals and lead to a cautious warning, not a block. The
 * memory-risk message is separate: it only words a risk its caller has already found.
 */
#include "calibration/capability.hpp"

#include <fmt/format.h>

namespace zv::calibration {
namespace {

constexpr std::string_view FREE_MEMORY_UNKNOWN =
    "Couldn't determine how much memory is actually free right now — proceed with caution.";

// Decimal gigabytes, not GiB: a machine with 16 GiB (17179869184 bytes) is shown as 17GB.
double gigabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// One decimal keeps close figures apart: 8.4 needed against 7.9 free would both read 8 in whole
// gigabytes.
std::string not_enough_free(std::uint64_t required, std::uint64_t available) {
  return fmt::format(
      "This model needs ~{}GB free to load comfortably; only ~{}GB is free right now (something else may already be "
      "using the rest — e.g. another loaded model). Zorvane will still try — it may be slow, or the other model may "
      "need to be closed if this one doesn't fit after all.",
      gigabytes_1(required), gigabytes_1(available));
}

// The two engines differ only in what Zorvane goes on to do.
std::string above_gpu_ceiling(std::uint64_t needed, std::uint64_t ceiling, std::string_view goes_on_to) {
  return fmt::format(
      "This model needs ~{}GB, which exceeds this Mac's real GPU-recommended working-set ceiling of ~{}GB (macOS's "
      "own published limit before GPU memory pressure kicks in — lower than total RAM). Zorvane will still {} — it "
      "may be slower than expected under real load.",
      gigabytes_0(needed), gigabytes_0(ceiling), goes_on_to);
}

}  // namespace

// {fmt} rounds the exact binary value, a tie going to the even digit.
std::string gigabytes_0(std::uint64_t bytes) { return fmt::format("{:.0f}", gigabytes(bytes)); }
// For example, 1250000000 bytes is exactly 1.25 and prints as 1.2, not 1.3.
std::string gigabytes_1(std::uint64_t bytes) { return fmt::format("{:.1f}", gigabytes(bytes)); }

void write_json(json::Writer& w, const LlamaSystemCapability& c) {
  w.begin_object();
  w.field("total_ram_bytes", c.total_ram_bytes);
  w.field("available_ram_bytes", c.available_ram_bytes);
  w.field("required_ram_bytes", c.required_ram_bytes);
  w.field("meets_requirements", c.meets_requirements);
  w.field("hard_blocked", c.hard_blocked);
  w.field("warning", c.warning);
  w.field("engine_resolvable", c.engine_resolvable);
  w.field("metal_recommended_max_working_set_size", c.metal_recommended_max_working_set_size);
  w.end_object();
}

// `need` is the memory the model cannot do without, and `required` adds the full cache-RAM
// reservation. With need 10 GB and required 18 GB, a machine of 8 GB is blocked, one of 16 GB gets
// the smaller-reservation warning, and one of 32 GB goes on to the free-memory check. The order
// matters: testing `required` first would hide the blocking case behind the milder warning.
LlamaSystemCapability decide_llama_capability(std::optional<std::uint64_t> total,
                                              std::optional<std::uint64_t> available, std::uint64_t need,
                                              std::uint64_t required, bool engine_resolvable,
                                              std::optional<std::uint64_t> ceiling) {
  LlamaSystemCapability c;
  // Unknown amounts are reported as 0, so the checks below test the optionals instead; comparing
  // these fields would treat an unknown total as a machine without memory and block it.
  c.total_ram_bytes = total.value_or(0);
  c.available_ram_bytes = available.value_or(0);
  c.required_ram_bytes = required;
  c.engine_resolvable = engine_resolvable;
  c.metal_recommended_max_working_set_size = ceiling;
  if (!total) {
    c.warning = "Couldn't determine this machine's total memory — proceed with caution.";
  } else if (*total < need) {
    // The only case that blocks this engine; every later one leaves a warning and lets the load go
    // ahead.
    c.hard_blocked = true;
    c.warning = fmt::format(
        "This model needs ~{}GB of RAM; this machine has {}GB total. This hardware can't run it safely, regardless "
        "of what else is running.",
        gigabytes_0(need), gigabytes_0(*total));
  } else if (*total < required) {
    // Total memory lies between `need` and `required` here, so shrinking the reservation is enough
    // to make the model fit.
    c.warning = fmt::format(
        "This model needs ~{}GB of RAM; with its full cache-RAM reservation that's ~{}GB, more than this machine's "
        "{}GB total. Zorvane will load it with a smaller cache-RAM reservation instead.",
        gigabytes_0(need), gigabytes_0(required), gigabytes_0(*total));
  } else if (!available) {
    c.warning = std::string(FREE_MEMORY_UNKNOWN);
  } else if (*available < required) {
    // Free memory is held against the full `required`, while the GPU ceiling below is held against
    // `need`, without the reservation.
    c.warning = not_enough_free(required, *available);
  } else if (ceiling && *ceiling < need) {
    // Reached only when free memory is known and sufficient, so a model that fails both checks
    // reports just the shortage of free memory. An unknown ceiling skips this check without a
    // warning.
    c.warning = above_gpu_ceiling(need, *ceiling, "load it");
  }
  // Follows from the warning alone, so an unknown measurement also counts as not meeting the
  // requirements. `engine_resolvable` plays no part: a caller has to look at it separately.
  c.meets_requirements = !c.warning.has_value();
  return c;
}

void write_json(json::Writer& w, const SystemCapability& c) {
  w.begin_object();
  w.field("apple_silicon", c.apple_silicon);
  w.field("total_ram_bytes", c.total_ram_bytes);
  w.field("available_ram_bytes", c.available_ram_bytes);
  w.field("required_ram_bytes", c.required_ram_bytes);
  w.field("meets_requirements", c.meets_requirements);
  w.field("hard_blocked", c.hard_blocked);
  w.field("warning", c.warning);
  w.field("metal_recommended_max_working_set_size", c.metal_recommended_max_working_set_size);
  w.end_object();
}

// The same chain as for llama.cpp, with two differences: the processor is checked first, and a
// single figure, `required`, serves for total memory, free memory and the GPU ceiling. There is no
// smaller reservation to fall back on, so a total below `required` blocks at once.
SystemCapability decide_mlx_capability(bool apple_silicon, std::optional<std::uint64_t> total,
                                       std::optional<std::uint64_t> available, std::uint64_t required,
                                       std::optional<std::uint64_t> ceiling) {
  SystemCapability c;
  c.apple_silicon = apple_silicon;
  c.total_ram_bytes = total.value_or(0);
  c.available_ram_bytes = available.value_or(0);
  c.required_ram_bytes = required;
  c.metal_recommended_max_working_set_size = ceiling;
  // Comes before the memory checks because no amount of memory makes up for the wrong processor.
  // The memory fields are already filled in, so they are reported even for a blocked machine.
  if (!apple_silicon) {
    c.hard_blocked = true;
    c.warning =
        "This machine isn't Apple Silicon — MLX (the engine these models run on) is Mac-only and won't work "
        "here.";
  } else if (!total) {
    c.warning = "Couldn't determine this Mac's total memory — proceed with caution.";
  } else if (*total < required) {
    c.hard_blocked = true;
    c.warning = fmt::format(
        "This model needs ~{}GB of RAM; this Mac has {}GB total. This hardware can't run it safely, regardless of "
        "what else is running.",
        gigabytes_0(required), gigabytes_0(*total));
  } else if (!available) {
    c.warning = std::string(FREE_MEMORY_UNKNOWN);
  } else if (*available < required) {
    c.warning = not_enough_free(required, *available);
  } else if (ceiling && *ceiling < required) {
    // With 24 GB required, 32 GB total, 28 GB free and a ceiling of 21 GB, this is the branch that
    // matches: a warning without a block.
    c.warning = above_gpu_ceiling(required, *ceiling, "try");
  }
  c.meets_requirements = !c.warning.has_value();
  return c;
}

// Compares nothing itself, so the caller must decide beforehand that the estimate is close enough
// to the ceiling to mention. Both amounts are rounded to whole gigabytes and may read the same:
// 30.4 and 30.0 both appear as 30.
MemoryRiskMessage build_mlx_memory_risk_message(std::string_view display_name, std::uint64_t estimated_tokens,
                                                std::uint64_t estimated_bytes, std::uint64_t ceiling_bytes,
                                                const std::optional<MemoryConsumer>& top_consumer) {
  std::string consumer_sentence;
  std::optional<std::string> hint;
  // Without a known consumer the message simply ends earlier and the hint stays empty, so whoever
  // displays it must handle a missing hint.
  if (top_consumer) {
    // The leading space is needed because the sentence is appended directly after the full stop of
    // the main message.
    consumer_sentence = fmt::format(
        " The real largest other process using memory on this Mac right now is {} (~{}GB) — closing it may help free "
        "up room.",
        top_consumer->name, gigabytes_1(top_consumer->bytes));
    // The same advice in a form that stands alone, for use apart from the full message.
    hint =
        fmt::format("Closing {} (~{}GB) may help free up room.", top_consumer->name, gigabytes_1(top_consumer->bytes));
  }
  std::string message = fmt::format(
      "Memory risk: this request's estimated context (~{} tokens) could push {}'s real memory use to ~{}GB — close to "
      "this Mac's real ~{}GB GPU memory ceiling. Zorvane is proceeding (it never refuses a request over this), but a "
      "very large session may run slower or hit real memory pressure. Consider starting a new conversation if this "
      "keeps happening.{}",
      estimated_tokens, display_name, gigabytes_0(estimated_bytes), gigabytes_0(ceiling_bytes), consumer_sentence);
  return {std::move(message), std::move(hint)};
}

}  // namespace zv::calibration
