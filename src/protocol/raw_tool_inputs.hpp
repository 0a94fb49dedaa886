#pragma once
// The raw text of every tool call's input in a POST /v1/messages body, exactly as the client wrote it. When
// a call is replayed to the engine, this text keeps the argument order the model produced (a re-serialised
// value would list keys in byte order), so the engine's prompt cache still matches.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/tool_namespaces.hpp"
#include "util/result.hpp"

namespace zv::protocol {

// tool-use id -> the exact text of that "tool_use" block's "input" as the client wrote it.
using RawToolInputs = std::unordered_map<std::string, std::string>;

// Second, narrow reading of a /v1/messages body collecting the raw tool inputs. Fails only when the body
// itself cannot be read as {"messages": [...]} (e.g. the array form); messages whose content is not a list of
// blocks contribute nothing.
Result<RawToolInputs> shadow_parse_raw_tool_use_inputs(std::string_view body);

// Request-scoped data passed down the conversion chain (never a global). Requests converted from the OpenAI
// protocols leave `raw_tool_inputs` empty; only the Responses protocol groups tools into namespaces.
struct RequestContext {
  std::shared_ptr<const RawToolInputs> raw_tool_inputs;
  // The engine-side names of the request's namespaced tools, from the conversion to the reply; null when none.
  std::shared_ptr<const ToolNamespaces> tool_namespaces;
};

// The raw input text for a tool-use id when the context holds one.
std::optional<std::string_view> lookup_raw_tool_input(const RequestContext& context, std::string_view tool_use_id);

}  // namespace zv::protocol
