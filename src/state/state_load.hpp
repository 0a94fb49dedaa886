#pragma once
// What the state store starts from: the document on disk, or the fresh one, after recovery and the one-off
// migrations of older defaults, with everything the start had to tell the user.
//
// Only a missing file starts fresh in silence. A file that exists but cannot be read or parsed is set aside
// and reported (never overwritten); when it cannot be set aside, saves are refused for the whole run. Values
// that no longer fit are repaired in memory; a migration asks for one save as soon as the store is up.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "state/state_document.hpp"
#include "util/clock.hpp"

namespace zv::state {

struct LoadedState {
  PersistedState document;
  // What had to be reported, one message per line (the gateway puts it in the Live Log).
  std::optional<std::string> startup_warning;
  // Set when an unreadable file could not be set aside: saving would destroy it.
  std::optional<std::string> refuse_saves_reason;
  // A migration changed the document: it is saved once, right after start-up.
  bool save_now = false;
};

// Reads, recovers and migrates the state file at `path`. Every line is printed through `print` (one line
// without its newline) as soon as it is known; the clamp of an oversized cache is printed but not kept in
// the start-up warning.
LoadedState load_state_file(const std::filesystem::path& path, const Clock& clock,
                            const std::function<void(const std::string&)>& print);

}  // namespace zv::state
