/*
 * Builds the outcome of a dispatch for the right engine and reads it back without the caller
 * having to know which engine answered.
 */
#include "engine/pipeline_outcome.hpp"

#include <utility>

namespace zv::engine {

const EngineReply* PipelineOutcome::reply() const {
  // The MLX and llama.cpp cases both derive from EngineReply, so either pointer converts to the
  // base; get_if gives null for another case.
  if (auto* r = std::get_if<MlxReply>(&value)) return r;
  return std::get_if<LlamaReply>(&value);
}

const EngineStream* PipelineOutcome::stream() const {
  if (auto* s = std::get_if<MlxStream>(&value)) return s;
  return std::get_if<LlamaStream>(&value);
}

// as_const picks the const overload; without it this would call itself forever. Casting const away
// is fine as *this isn't const here.
EngineReply* PipelineOutcome::reply() { return const_cast<EngineReply*>(std::as_const(*this).reply()); }

EngineStream* PipelineOutcome::stream() { return const_cast<EngineStream*>(std::as_const(*this).stream()); }

const ReplyContext* PipelineOutcome::reply_context() const {
  if (const EngineReply* r = reply()) return &r->context;
  if (const EngineStream* s = stream()) return &s->context;
  return nullptr;
}

PipelineOutcome refused(protocol::ApiErrorKind kind, std::uint16_t status, std::string message) {
  return PipelineOutcome{Refused{kind, status, std::move(message)}};
}

PipelineOutcome reply_outcome(context::EngineId engine, EngineReply reply) {
  // The engine decides the tag: a whole reply is 4 for MLX and otherwise 6.
  if (engine == context::EngineId::Mlx) return PipelineOutcome{MlxReply{std::move(reply)}};
  return PipelineOutcome{LlamaReply{std::move(reply)}};
}

PipelineOutcome stream_outcome(context::EngineId engine, EngineStream stream) {
  if (engine == context::EngineId::Mlx) return PipelineOutcome{MlxStream{std::move(stream)}};
  return PipelineOutcome{LlamaStream{std::move(stream)}};
}

}  // namespace zv::engine
