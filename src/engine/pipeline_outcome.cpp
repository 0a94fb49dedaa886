#include "engine/pipeline_outcome.hpp"

namespace zv::engine {

const ReplyContext* PipelineOutcome::reply_context() const {
  if (auto* r = std::get_if<MlxReply>(&value)) return &r->context;
  if (auto* r = std::get_if<LlamaReply>(&value)) return &r->context;
  if (auto* s = std::get_if<MlxStream>(&value)) return &s->context;
  if (auto* s = std::get_if<LlamaStream>(&value)) return &s->context;
  return nullptr;
}

PipelineOutcome refused(protocol::ApiErrorKind kind, std::uint16_t status, std::string message) {
  return PipelineOutcome{Refused{kind, status, std::move(message)}};
}

}  // namespace zv::engine
