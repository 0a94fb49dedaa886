#pragma once
// Vision engines of a gateway that runs no model: every probe fails with the not-running sentence.

#include <string>

#include "util/result.hpp"
#include "vision/vision_probe.hpp"

namespace zv::testing {

class NoVisionEngines final : public vision::VisionEngines {
 public:
  boost::asio::awaitable<Result<vision::EngineEndpoint>> llama_endpoint(std::string) override {
    co_return fail(std::string(vision::kNotRunning));
  }
  boost::asio::awaitable<Result<vision::EngineEndpoint>> mlx_endpoint(std::string) override {
    co_return fail(std::string(vision::kNotRunning));
  }
};

}  // namespace zv::testing
