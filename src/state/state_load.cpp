#include "state/state_load.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "state/state_file.hpp"

namespace zv::state {
namespace {

// The start-up report: every line is printed at once, and all but the cache clamp are kept for the Live Log.
struct StartupReport {
  const std::function<void(const std::string&)>& print;
  std::optional<std::string> text;

  void add(const std::string& line) {
    print(line);
    text = text ? *text + "\n" + line : line;
  }
};

constexpr std::string_view RESET_TEXT =
    " — falling back to defaults. EVERY previously persisted setting (disabled models, guard settings, etc.) "
    "has been reset.";

// Reads the document from the file; a file that exists but cannot be read or parsed is set aside and reported.
// True when the document came from the file.
bool read_or_set_aside(const std::filesystem::path& path, const Clock& clock, StartupReport& report,
                       LoadedState& loaded) {
  const FileRead file = read_whole_file(path);
  std::optional<std::string> bad_file_text;  // the report's opening, without its ending
  if (file.text) {
    auto read = read_state_document(*file.text, clock.now_unix_ms());
    if (read) {
      loaded.document = std::move(read).value();
      return true;
    }
    bad_file_text = fmt::format("Zorvane: state file {} exists but failed to parse ({}){}", path.string(), read.error(),
                                RESET_TEXT);
  } else if (!file.missing()) {
    bad_file_text = fmt::format("Zorvane: state file {} exists but could not be read ({}){}", path.string(),
                                file.error_text(), RESET_TEXT);
  }
  if (!bad_file_text) return false;
  if (const auto aside = set_aside_unreadable_file(path, clock.now_unix_ms())) {
    report.add(*bad_file_text +
               fmt::format(" The unreadable file was preserved at {} for manual recovery.", aside->string()));
  } else {
    report.add(*bad_file_text + " The unreadable file could NOT be preserved for recovery (rename failed).");
    loaded.refuse_saves_reason = fmt::format(
        "Refusing to save: the state file {} could not be read and could not be set aside, so saving "
        "would destroy it. Move it away and restart Zorvane.",
        path.string());
  }
  return false;
}

// Values read from the file that no longer fit are repaired in memory only.
void repair_values_out_of_range(const std::filesystem::path& path, StartupReport& report, PersistedState& state) {
  const std::uint32_t ceiling = settings::llama_cache_ram_mib_max();
  if (state.llama_tuning.llama_cache_ram_mib > ceiling) {
    report.print(fmt::format(
        "Zorvane: persisted llama_cache_ram_mib ({}) exceeds the current catalog-derived ceiling ({}) — "
        "clamping. This happens when a large catalog entry is removed; every other tuning value is unaffected.",
        state.llama_tuning.llama_cache_ram_mib, ceiling));
    state.llama_tuning.llama_cache_ram_mib = ceiling;
  }
  const auto guard_errors = state.guard_settings.validate();
  if (!guard_errors.empty()) {
    report.add(fmt::format(
        "Zorvane: state file {} has invalid guard settings ({}) — resetting guard settings to defaults. Every "
        "other persisted setting (disabled models, etc.) is unaffected.",
        path.string(), fmt::join(guard_errors, "; ")));
    state.guard_settings = settings::GuardSettings{};
  }
}

// Guard values still at an older default move to the current one; a value the user chose stays.
bool migrate_guard_defaults(StartupReport& report, settings::GuardSettings& g) {
  std::vector<std::string> notes;
  if (!g.vadud1_auto_load_enabled) {
    g.vadud1_auto_load_enabled = true;
    notes.emplace_back("the default-model slot now starts on demand instead of refusing");
  }
  if (g.autoload_wait_secs == 45) {
    g.autoload_wait_secs = 180;
    notes.emplace_back("Zorvane waits longer for a model to finish loading before giving up");
  }
  if (g.local_failure_escalation_threshold == 3) {
    g.local_failure_escalation_threshold = 10;
    notes.emplace_back("a model is switched off automatically after more repeated failures than before");
  }
  if (notes.empty()) return false;
  report.add(fmt::format("Zorvane updated {} setting(s) to new recommended defaults: {}.", notes.size(),
                         fmt::join(notes, "; ")));
  return true;
}

bool migrate_llama_defaults(StartupReport& report, settings::LlamaTuning& tuning) {
  if (tuning.llama_spec_type != "none") return false;
  tuning.llama_spec_type = "ngram-map-k4v";
  report.add(
      "Zorvane updated 1 local-model setting(s) to new recommended defaults: your local GGUF models now use a "
      "faster prompt-lookup drafting technique by default.");
  return true;
}

void report_failed_save_marker(const std::filesystem::path& path, StartupReport& report) {
  const auto marker = take_failed_save_marker(path);
  if (!marker) return;
  // A marker written on a full disk may have kept none of its text: then there is no reason to show.
  const bool has_reason = marker->find_first_not_of(" \t\r\n") != std::string::npos;
  report.add(fmt::format(
      "Zorvane: the previous run's last save attempt failed and never landed on disk{} — a change made just "
      "before the app last closed or crashed may not have survived this restart. Check disabled models, guard "
      "settings, etc. against what you expect.",
      has_reason ? fmt::format(" ({})", *marker) : std::string()));
}

}  // namespace

LoadedState load_state_file(const std::filesystem::path& path, const Clock& clock,
                            const std::function<void(const std::string&)>& print) {
  LoadedState loaded;
  StartupReport report{print, std::nullopt};
  remove_abandoned_temp_files(path);
  if (read_or_set_aside(path, clock, report, loaded)) repair_values_out_of_range(path, report, loaded.document);

  // One-off migrations of older defaults. A fresh document is already at the current defaults.
  PersistedState& state = loaded.document;
  if (state.guard_defaults_version == 0 && migrate_guard_defaults(report, state.guard_settings)) {
    loaded.save_now = true;
  }
  if (state.llama_tuning_defaults_version == 0 && migrate_llama_defaults(report, state.llama_tuning)) {
    loaded.save_now = true;
  }
  state.guard_defaults_version = 1;
  state.llama_tuning_defaults_version = 1;

  report_failed_save_marker(path, report);
  loaded.startup_warning = std::move(report.text);
  return loaded;
}

}  // namespace zv::state
