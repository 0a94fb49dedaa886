#pragma once
// Finalization: what turns a dispatched engine reply (read whole, or a stream still to be read) and a request
// aborted before the engine answered into the reply the client receives, in its own protocol.

#include <cstdint>
#include <optional>
#include <string>

#include "context/engine_id.hpp"
#include "engine/pipeline_outcome.hpp"
#include "http/http_server.hpp"
#include "protocol/client_protocol.hpp"
#include "protocol/raw_tool_inputs.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::finalize {

// What the endpoint knows of the request besides the outcome.
struct ReplyInputs {
  protocol::ClientProtocol protocol = protocol::ClientProtocol::Anthropic;
  std::optional<std::string> session_id;  // the client's session header, as sent
  std::string client_label;
  std::uint64_t invariant_fingerprint = 0;
  protocol::RequestContext context;  // what the conversion of the request left for its reply
};

class ReplyFinalizer {
 public:
  virtual ~ReplyFinalizer() = default;
  virtual http::Response finalize_non_streaming(context::AppCtx& ctx, context::EngineId engine,
                                                engine::EngineReply reply, const ReplyInputs& inputs) = 0;
  // Returns at once; the stream runs inside the response body and holds the request's admission permit until it
  // ends.
  virtual http::Response finalize_streaming(context::AppCtx& ctx, context::EngineId engine, engine::EngineStream reply,
                                            const ReplyInputs& inputs) = 0;
  // The reply of a request whose abort signal fired before the engine answered.
  virtual http::Response aborted_before_response(const engine::AbortedBeforeResponse& aborted,
                                                 protocol::ClientProtocol protocol) = 0;
};

}  // namespace zv::finalize
