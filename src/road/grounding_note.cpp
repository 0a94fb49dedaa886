/*
 * Composes the system note for a request, settles which wording the conversation uses and puts it
 * into the request in place. The composer works from its arguments alone, so equal inputs give
 * equal bytes and a freshly made note can be set against the one anchored for the conversation.
 * The anchored text wins over the fresh one. The shape of system and tools is recorded only after
 * the note went in, so that order has to stay.
 */
#include "road/grounding_note.hpp"

#include <fmt/format.h>

#include <span>

#include "context/app_ctx.hpp"
#include "context/compaction_services.hpp"
#include "prompt/engine_body.hpp"
#include "prompt/fingerprint.hpp"

namespace zv::road {

// These words are both a paragraph of the note and the detail of the log line below. Editing them
// changes the fresh text of each request with a Skill tool, which can then differ from notes
// already anchored.
const std::string_view kSkillsNote =
    "[SKILLS NOTE: Your tool list includes a \"Skill\" tool. Available skills and their trigger conditions are listed "
    "in your system context \u2014 treat that listing as instructions to act on autonomously, the same way you would "
    "decide to call any other tool, not as reference documentation to consult only if asked.]";

// Every argument shapes the bytes: another label, model, window or flag yields a different note.
// Paragraphs are joined by a blank line, and the last one has no trailing newline.
std::string seg0_note_text(std::string_view client_label, std::string_view model, std::uint64_t context_window,
                           bool declares_tools, bool has_skill_tool, bool tells_of_overflow_refusal) {
  // The last placeholder sits directly before the closing bracket, so both of its texts bring
  // their own full stop.
  std::string note = fmt::format(
      "[ZORVANE CONTEXT: You are running inside {}, routed through Zorvane to {}. This model's real context window is "
      "{} tokens. Zorvane proactively compacts older conversation history well before that ceiling is reached, so you "
      "do not need to self-limit, hedge, or hold back on tool use out of uncertainty about running out of room{}]",
      client_label, model, context_window,
      tells_of_overflow_refusal ? " \u2014 a single turn large enough to exceed the real context window on its own is "
                                  "still refused cleanly with a context-overflow error rather than silently truncated."
                                : ".");
  if (declares_tools) {
    note += fmt::format(
        "\n\n[ZORVANE TOOL-USE CONVENTIONS: You are operating inside {}. Follow its conventions strictly: always use "
        "the provided tools (e.g. Read/Edit/Bash) instead of guessing file contents or writing freeform code blocks; "
        "if a Read-then-Edit tool pair is available, you MUST call Read on a file before calling Edit on it; keep "
        "prose responses terse (1-2 sentences max) and prefer taking action directly over describing what you would "
        "do or asking for confirmation on routine steps.]",
        client_label);
  }
  if (has_skill_tool) {
    note += "\n\n";
    note += kSkillsNote;
  }
  return note;
}

void ground_request(engine::DispatchArgs& args, context::EngineId engine, const std::string& model,
                    std::uint64_t context_window, const std::string& conversation_fingerprint, const DispatchLog& log,
                    bool tells_of_overflow_refusal) {
  context::CompactionServices& compaction = *args.ctx.services.compaction;
  protocol::AnthropicRequest& request = args.request;
  const bool skill = prompt::request_has_skill_tool(request.tools);
  // Missing tools, a value that is not an array and an empty array all count as declaring none.
  const bool declares_tools = request.tools && request.tools->is_array() && !request.tools->empty();
  const std::string fresh =
      seg0_note_text(args.facts.client_label, model, context_window, declares_tools, skill, tells_of_overflow_refusal);
  // At most three messages are hashed: one message gives 1, ten give 3, none gives an empty span.
  // Once three exist, later turns appended after them leave the hash unchanged.
  const std::size_t head = std::min<std::size_t>(3, request.messages.size());
  const std::span<const protocol::AnthropicMessage> first(request.messages.data(), head);
  // From here on `note` is the text to use; `fresh` only serves the comparison.
  auto [note, stale] = compaction.anchor_note(conversation_fingerprint, prompt::content_hash(first), fresh);
  if (stale) {
    // The MLX line also says what changed.
    const std::string_view why = engine == context::EngineId::Mlx
                                     ? " (its wording or format_version changed, likely from a same-session update)"
                                     : "";
    log.line(log::LogCategory::Grounding, "warn",
             fmt::format("{} \u2192 {}: this conversation's SEG-0 system note no longer matches what Zorvane would "
                         "generate fresh today{} \u2014 kept the ORIGINAL anchored bytes for this conversation's "
                         "remaining life to preserve real prefix-cache validity, rather than silently invalidating it",
                         args.name, model, why));
  }
  prompt::inject_grounding_note(request, note);
  // Messages are not passed in, so a turn that merely adds messages leaves these inputs alone.
  compaction.observe_shape(engine, model, prompt::invariant_prefix_fingerprint(request.system, request.tools),
                           request.system, request.tools);
  if (skill) {
    log.line(log::LogCategory::Grounding, "ok",
             "Skills-awareness note injected via SEG-0 (request's tools included a Skill entry)", std::nullopt,
             std::string(kSkillsNote));
  }
}

}  // namespace zv::road
