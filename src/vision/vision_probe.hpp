#pragma once
// The vision probe: a fixed 2x2 red PNG and a one-line question sent straight to a running model's engine
// under the model's own admission; a short answer without a refusal phrase counts as seeing the image.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/anthropic_request.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::vision {

inline constexpr std::string_view kTestImagePngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==";
inline constexpr std::string_view kQuestion =
    "What is the dominant color in this image? Reply with exactly one color word, nothing else.";

protocol::AnthropicRequest probe_request();
bool is_coherent_answer(std::string_view answer);

// Which engine and model a probe talks to.
struct LlamaTarget {
  std::string model_id;
};
struct MlxTarget {
  std::string model_id;
  std::string relative_path;  // "models/<dir>": the engine's model name
};
using VisionProbeTarget = std::variant<LlamaTarget, MlxTarget>;

// A running engine's address for one model.
struct EngineEndpoint {
  std::uint16_t port = 0;
  std::string bearer_key;
};

// How the probe finds the running instance of a model; the error is the failure sentence.
class VisionEngines {
 public:
  virtual ~VisionEngines() = default;
  virtual boost::asio::awaitable<Result<EngineEndpoint>> llama_endpoint(std::string model_id) = 0;
  virtual boost::asio::awaitable<Result<EngineEndpoint>> mlx_endpoint(std::string model_id) = 0;
};

inline constexpr std::string_view kNotRunning =
    "this model isn't currently running \u2014 load it from the Local Models panel, then verify";
inline constexpr std::string_view kNoPort =
    "model reports Running but has no real port on record \u2014 try again in a moment";

// A completed check (coherent or not), or the failure sentence.
struct ProbeOutcome {
  std::optional<bool> coherent;
  std::string failure;
};

boost::asio::awaitable<ProbeOutcome> probe(context::AppCtx& ctx, VisionEngines& engines, VisionProbeTarget target);

}  // namespace zv::vision
