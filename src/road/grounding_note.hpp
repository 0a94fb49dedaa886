#pragma once
// The system note every dispatched request carries (SEG-0): what the client runs inside, the serving model and
// its real context window, the tool-use conventions when tools are declared and the skills note when a "Skill"
// tool is among them. A conversation keeps the note's first bytes for its whole life: the engine's prefix cache
// depends on them.

#include <cstdint>
#include <string>
#include <string_view>

#include "context/engine_id.hpp"
#include "engine/engine_runtime.hpp"
#include "road/dispatch_log.hpp"

namespace zv::road {

extern const std::string_view kSkillsNote;

// The note text: the context note, the tool-use note when tools are declared, the skills note when a "Skill"
// tool is among them.
// `tells_of_overflow_refusal`: the context paragraph adds that a turn too large on its own is refused cleanly.
std::string seg0_note_text(std::string_view client_label, std::string_view model, std::uint64_t context_window,
                           bool declares_tools, bool has_skill_tool, bool tells_of_overflow_refusal = true);

// Anchors the conversation's note (a stale one is kept and warned about), injects it, records the request's
// invariant shape for the engine's prefix cache, and logs the skills note when it went in.
void ground_request(engine::DispatchArgs& args, context::EngineId engine, const std::string& model,
                    std::uint64_t context_window, const std::string& conversation_fingerprint, const DispatchLog& log,
                    bool tells_of_overflow_refusal = true);

}  // namespace zv::road
